// The host's annotation overlay and agent badge windows, read back as pixels in Chromium, over the
// fake shell bridge and on Playwright's paused clock.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const emit = (p, event, data) => p.page.evaluate(([e, d]) => window.__fake.emit(e, d), [event, data]);
const listening = (p, event) => p.page.waitForFunction((e) => window.__fake.listeners(e) > 0, event);

/** The overlay canvas's pixel at a window point. */
const pixel = (p, x, y) =>
  p.page.evaluate(([px, py]) => {
    const c = document.querySelector('canvas[data-window="annot-overlay"]');
    const k = c.width / window.innerWidth;
    return [...c.getContext('2d').getImageData(Math.round(px * k), Math.round(py * k), 1, 1).data];
  }, [x, y]);

/** A horizontal pen line across the middle of the window, 30 thousandths thick. */
const line = (fade_ms, y = 32768) => ({ id: 1, color: 0x34c759, width: 30, tool: 0, runs: [[6553, y, 58982, y]], fade_ms });

async function openOverlay() {
  const p = await openPage(env, '/', { clock: 'paused', bridge: { globals: { __ANNOT_OVERLAY__: true } } });
  await p.page.locator('canvas[data-window="annot-overlay"][data-preview="false"]').waitFor();
  await listening(p, 'annot-ink');
  return p;
}

test('overlay: fade_ms 1000 stays full for 400 ms and is gone at 1000 ms; 300 starts at half strength', async () => {
  const p = await openOverlay();
  const { w, h } = await p.page.evaluate(() => ({ w: window.innerWidth, h: window.innerHeight }));
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
  await emit(p, 'annot-ink', { inks: [{ sid: 1, label: 'Dana', tip: null, strokes: [line(1000)] }] });
  await p.page.clock.runFor(20);
  assert.deepEqual(await pixel(p, w / 2, h / 2), [52, 199, 89, 255]);
  await p.page.clock.runFor(380);
  assert.deepEqual(await pixel(p, w / 2, h / 2), [52, 199, 89, 255], 'full at 400 ms');
  await p.page.clock.runFor(300);
  const half = await pixel(p, w / 2, h / 2);
  assert.ok(half[3] > 60 && half[3] < 200, `fading at 700 ms: ${half}`);
  await p.page.clock.runFor(320);
  assert.deepEqual(await pixel(p, w / 2, h / 2), [0, 0, 0, 0], 'gone at 1000 ms');

  await emit(p, 'annot-ink', { inks: [{ sid: 1, label: '', tip: null, strokes: [line(300)] }] });
  await p.page.clock.runFor(20);
  const start = await pixel(p, w / 2, h / 2);
  assert.ok(Math.abs(start[3] - 0.5 * 255) <= 12, `half strength at the start: ${start}`);
  await p.close();
});

test('overlay: a label shows at its tip; without a tip it is not drawn; the preview paints its demonstration', async () => {
  const p = await openOverlay();
  const { w, h } = await p.page.evaluate(() => ({ w: window.innerWidth, h: window.innerHeight }));
  const tip = [32768, 16384];
  const at = [(tip[0] / 65535) * w + 10 + 3, (tip[1] / 65535) * h + 10 + 11];
  await emit(p, 'annot-ink', { inks: [{ sid: 1, label: 'Dana', tip, strokes: [line(null, 60000)] }] });
  await p.page.clock.runFor(20);
  const pill = await pixel(p, ...at);
  assert.ok(pill[3] > 200 && pill[2] < 80, `label pill ${pill}`);
  await p.shot('annot-overlay-label');
  await emit(p, 'annot-ink', { inks: [{ sid: 1, label: 'Dana', tip: null, strokes: [line(null, 60000)] }] });
  await p.page.clock.runFor(20);
  assert.deepEqual(await pixel(p, ...at), [0, 0, 0, 0]);
  await p.close();

  const demo = await openPage(env, '/?annotOverlay');
  await demo.page.waitForFunction(() => {
    const c = document.querySelector('canvas[data-window="annot-overlay"][data-preview="true"]');
    return c && c.width > 1 && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
  });
  await demo.shot('annot-overlay-preview');
  await demo.close();
});

async function openBadge(initial, answers = {}) {
  const p = await openPage(env, '/', { viewport: { width: 380, height: 120 }, bridge: { globals: { __AGENT_BADGE__: initial }, answers } });
  await p.page.locator('[data-window="agent-badge"]').waitFor();
  await listening(p, 'agent-badge');
  return p;
}

test('badge: working and stopped, "hidden" leaves it as it was', async () => {
  const p = await openBadge('working');
  const round = p.page.locator('[data-badge-round]');
  assert.equal(await round.getAttribute('aria-label'), 'An AI agent is using this computer. Do not use the mouse or the keyboard.');
  await p.shot('agent-badge-working');
  await emit(p, 'agent-badge', 'stopped');
  await p.page.locator('[data-window="agent-badge"][data-mode="stopped"]').waitFor();
  await emit(p, 'agent-badge', 'hidden');
  await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await p.page.locator('[data-window="agent-badge"]').getAttribute('data-mode'), 'stopped');
  assert.equal(await round.getAttribute('title'), 'The AI agent stopped.');
  await p.shot('agent-badge-stopped');
  // the page polls the task status: at least two asks came
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'account_ui_task_status').length >= 2);
  await p.close();
});

test('badge: a task card with Stop; Stopping… once cancelled; a refused stop after the task ended shows nothing', async () => {
  const running = { task_id: 'T-7', goal: 'Rename the report files', stopping: false };
  const p = await openBadge('working', { account_ui_task_status: { ok: running }, account_ui_task_cancel: { defer: true } });
  const card = p.page.locator('[data-badge-task]');
  await card.waitFor();
  assert.equal(await card.locator('[data-badge-goal]').textContent(), 'Rename the report files');
  await p.shot('agent-badge-task');
  await card.locator('[data-badge-stop]').click();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'account_ui_task_cancel' && c.args.taskId === 'T-7'));
  await p.page.evaluate(() => window.__fake.settle('account_ui_task_cancel', { err: 'not allowed' }));
  await card.locator('[data-badge-error]').waitFor();
  assert.equal(await card.locator('[data-badge-error]').textContent(), 'Could not stop. Turn off AI agent control in Settings.');
  await card.locator('[data-badge-stop]').click();
  await p.page.waitForFunction(() => window.__fake.waiting('account_ui_task_cancel') === 1);
  await p.page.evaluate(() => window.__fake.settle('account_ui_task_cancel', { ok: null }));
  await card.locator('[data-badge-stop]', { hasText: 'Stopping…' }).waitFor();
  assert.equal(await card.locator('[data-badge-stop]').isDisabled(), true);
  await p.close();

  const q = await openBadge('working', { account_ui_task_status: { ok: running }, account_ui_task_cancel: { defer: true } });
  await q.page.locator('[data-badge-stop]').click();
  await q.page.waitForFunction(() => window.__fake.waiting('account_ui_task_cancel') === 1);
  // the task ends before the stop is answered
  await q.page.evaluate(() => window.__fake.answer('account_ui_task_status', { ok: null }));
  await q.page.locator('[data-badge-round]').waitFor();
  await q.page.evaluate(() => window.__fake.settle('account_ui_task_cancel', { err: 'no such task' }));
  await q.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await q.page.locator('[data-badge-error]').count(), 0);
  assert.deepEqual(q.problems, []);
  await q.close();
});
