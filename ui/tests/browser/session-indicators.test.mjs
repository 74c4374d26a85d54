// The recording mark, the clipboard bar and the file drop of a session window, over the fake shell bridge with a
// loopback relay double for the video socket.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TOKEN, openPage, relaySession, withRelayDouble } from './harness.mjs';
import { picture, showKeyFrame } from './picture.mjs';

const PLAY = 21;

const suite = withRelayDouble(TOKEN);

function payload(over = {}) {
  return { session: relaySession(suite, { hostFeatures: ['drop'], ...over }) };
}

async function openSession(answers = {}, options = {}) {
  const p = await openPage(suite.env, `/?session=${PLAY}`, {
    ...options,
    bridge: { answers: { detached_session: { ok: payload() }, ...answers } }
  });
  await p.page.locator('[data-session-bar]').waitFor();
  return p;
}

async function waitForCall(p, cmd, match = () => true) {
  for (;;) {
    const hit = (await p.calls()).find((c) => c.cmd === cmd && match(c.args));
    if (hit) return hit;
    await p.page.waitForTimeout(25);
  }
}

const emit = (p, event, data) => p.page.evaluate(([e, d]) => window.__fake.emit(e, d), [event, data]);
const listening = (p, event) => p.page.waitForFunction((e) => window.__fake.listeners(e) > 0, event);

function rec(over = {}) {
  return { id: PLAY, on: false, since_ms: 0, file: '', files: [], duration_ms: 0, error: '', ...over };
}

test('recording from the menu: busy stop button, three parts saved, Show in folder reveals the last', async () => {
  const p = await openSession({ record_start: { defer: true }, record_stop: { defer: true } });
  await p.page.locator('[data-session-gear]').click();
  const toggle = p.page.locator('[data-menu-item="record"] [role="switch"]');
  assert.equal(await toggle.isDisabled(), false);
  await toggle.click();
  const start = await waitForCall(p, 'record_start', (a) => a.id === PLAY);
  assert.deepEqual(start.args, { id: PLAY, peerName: 'Office PC', peerId: '123456789' });
  await p.page.evaluate(([r]) => window.__fake.settle('record_start', { ok: r }), [rec({ on: true, since_ms: Date.now() - 3000 })]);
  const stop = p.page.locator('[data-rec-stop]');
  await stop.waitFor();
  assert.equal(await stop.getAttribute('aria-label'), 'Stop the recording');
  // begun 3 s before the answer: at least that much shows at once
  const [mm, ss] = (await p.page.locator('[data-rec-time]').textContent()).split(':').map(Number);
  assert.ok(mm * 60 + ss >= 3);
  assert.equal(await toggle.getAttribute('aria-checked'), 'true');
  await p.page.keyboard.press('Escape');
  await p.shot('session-rec-on');

  await stop.click();
  await waitForCall(p, 'record_stop', (a) => a.id === PLAY);
  assert.equal(await stop.isDisabled(), true, 'disabled while the stop runs');
  const files = ['/home/u/Videos/Quillory/Office PC 1.mp4', '/home/u/Videos/Quillory/Office PC 2.mp4', '/home/u/Videos/Quillory/Office PC 3.mp4'];
  await p.page.evaluate(([r]) => window.__fake.settle('record_stop', { ok: r }), [rec({ files, file: files[2] })]);
  const saved = p.page.locator('[data-rec-saved]');
  await saved.waitFor();
  assert.equal(await saved.locator('[data-rec-saved-text]').textContent(), 'Saved Office PC 1.mp4 and 3 parts in total');
  await p.shot('session-rec-saved');
  await saved.locator('[data-rec-reveal]').click();
  await waitForCall(p, 'recording_reveal', (a) => a.path === '/home/u/Videos/Quillory/Office PC 3.mp4');
  await saved.locator('[data-rec-dismiss]').click();
  await p.page.locator('[data-rec-mark]').waitFor({ state: 'detached' });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a finished recording without files shows its error until closed', async () => {
  const p = await openSession();
  await listening(p, 'rec-state');
  await emit(p, 'rec-state', rec({ on: true, since_ms: Date.now() }));
  await p.page.locator('[data-rec-stop]').waitFor();
  await emit(p, 'rec-state', rec({ error: 'No keyframe came from the host, so no file was written.' }));
  const bad = p.page.locator('[data-rec-error]');
  await bad.waitFor();
  assert.equal(await bad.locator('[data-rec-error-text]').textContent(), 'No keyframe came from the host, so no file was written.');
  await bad.locator('[data-rec-dismiss]').click();
  await bad.waitFor({ state: 'detached' });
  await p.close();
});

test('the host mark shows on the host event and goes 15 s after the last one', async () => {
  const p = await openSession({}, { clock: true });
  await listening(p, 'play-recording');
  await emit(p, 'play-recording', [PLAY, true]);
  const host = p.page.locator('[data-rec-host]');
  await host.waitFor();
  assert.equal((await host.textContent()).trim(), 'Recorded by the host');
  assert.equal(await host.getAttribute('title'), 'The host records this session (its setting "Record incoming sessions").');
  await p.shot('session-rec-host');
  await p.page.clock.runFor(10_000);
  await emit(p, 'play-recording', [-1, true]);
  await p.page.clock.runFor(14_000);
  assert.equal(await host.count(), 1, 'a later event keeps the mark');
  await p.page.clock.runFor(2_000);
  await host.waitFor({ state: 'detached' });
  await p.close();
});

const offer = (over = {}) => ({ id: PLAY, clip: 1, kind: 'files', count: 1, total: 1536, names: ['report.pdf'], ...over });

test('clipboard bar: a files offer, Paste here, progress with Cancel, and the end note', async () => {
  const p = await openSession({ clip_take: { defer: true } });
  await listening(p, 'clip-offer');
  // hostClipboard is on by default: a text offer is taken at once and shows no bar
  await emit(p, 'clip-offer', offer({ clip: 7, kind: 'text', names: [], total: 20_000 }));
  await waitForCall(p, 'clip_take', (a) => a.clip === 7 && a.mode === 'clipboard');
  await p.page.locator('[data-clip-bar="busy"]').waitFor();
  await p.page.evaluate(() => window.__fake.settle('clip_take', { ok: [] }));
  await p.page.locator('[data-clip-bar]').waitFor({ state: 'detached' });

  await emit(p, 'clip-offer', offer({ clip: 8, names: ['photos'], count: 3 }));
  const bar = p.page.locator('[data-clip-bar="offer"]');
  await bar.waitFor();
  assert.equal(await bar.locator('[data-clip-text]').textContent(), 'The remote computer copied 3 items (1.5 KB)');
  assert.equal(await bar.locator('[data-clip-text]').getAttribute('title'), 'photos');
  assert.deepEqual(await bar.locator('button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label') ?? e.textContent.trim())), [
    'Paste here',
    'Download',
    'Dismiss'
  ]);
  await p.shot('session-clip-offer');
  await bar.locator('[data-clip-take="clipboard"]').click();
  await waitForCall(p, 'clip_take', (a) => a.id === PLAY && a.clip === 8 && a.mode === 'clipboard');

  const busy = p.page.locator('[data-clip-bar="busy"]');
  await emit(p, 'clip-progress', { id: PLAY, phase: 'prepare', done: 0, total: 0 });
  await busy.locator('[data-clip-text]', { hasText: 'Preparing the clipboard…' }).waitFor();
  assert.equal(await busy.locator('[data-clip-cancel]').count(), 0, 'no Cancel while preparing');
  await emit(p, 'clip-progress', { id: PLAY, phase: 'receive', done: 0, total: 0 });
  await busy.locator('[data-clip-text]', { hasText: 'Getting the clipboard: 0 % of 0 B' }).waitFor();
  await emit(p, 'clip-progress', { id: PLAY, phase: 'receive', done: 512, total: 1536 });
  await busy.locator('[data-clip-text]', { hasText: 'Getting the clipboard: 33 % of 1.5 KB' }).waitFor();
  await p.shot('session-clip-progress');
  await busy.locator('[data-clip-cancel]').click();
  await waitForCall(p, 'clip_cancel', (a) => a.id === PLAY);
  await emit(p, 'clip-done', { id: PLAY, phase: 'receive', ok: false, error: 'cancelled', kind: 'files', paths: [], clipboard: false });
  await busy.waitFor({ state: 'detached' });
  await p.page.locator('[data-bar-note]', { hasText: 'The clipboard transfer stopped' }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('clipboard bar: an image offer with hostClipboard off is copied on demand, and dismissed', async () => {
  const p = await openSession({}, {
    init: () => localStorage.setItem('quillory.ui.v1', JSON.stringify({ hostClipboard: false }))
  });
  await listening(p, 'clip-offer');
  await emit(p, 'clip-offer', offer({ clip: 3, kind: 'image', names: [], total: 10_240 }));
  const bar = p.page.locator('[data-clip-bar="offer"]');
  await bar.waitFor();
  assert.equal(await bar.locator('[data-clip-text]').textContent(), 'The remote computer copied an image (10 KB)');
  assert.equal((await bar.locator('[data-clip-take]').textContent()).trim(), 'Copy image');
  await bar.locator('[data-clip-dismiss]').click();
  await bar.waitFor({ state: 'detached' });
  assert.ok(!(await p.calls()).some((c) => c.cmd === 'clip_take'));
  await p.close();
});

test('files dropped onto the letterbox send nothing; onto the picture drop_files with the relative point', async () => {
  const p = await openSession();
  await showKeyFrame(p.page, suite.relay);
  await listening(p, 'drag-drop');
  const { pic } = await picture(p.page);
  const at = (x, y) => ({ x: Math.round(pic.x + x * pic.w), y: Math.round(pic.y + y * pic.h) });
  const paths = ['/home/u/a.txt', '/home/u/b.txt'];
  await emit(p, 'drag-drop', { type: 'enter', paths, position: at(0.5, 0.5) });
  const hint = p.page.locator('[data-drop-hint]');
  await hint.waitFor();
  assert.equal((await hint.textContent()).trim(), 'Drop to send to Office PC');
  await p.page.locator('canvas[data-video][data-drop-target]').waitFor();
  await p.shot('session-drop');
  const border = { x: Math.round(pic.x / 2), y: Math.round(pic.y + pic.h / 2) };
  await emit(p, 'drag-drop', { type: 'over', paths: [], position: border });
  await hint.waitFor({ state: 'detached' });
  await emit(p, 'drag-drop', { type: 'drop', paths, position: border });
  const point = at(0.25, 0.75);
  await emit(p, 'drag-drop', { type: 'enter', paths, position: point });
  await hint.waitFor();
  await emit(p, 'drag-drop', { type: 'drop', paths, position: point });
  await hint.waitFor({ state: 'detached' });
  const sent = (await waitForCall(p, 'drop_files')).args;
  assert.deepEqual(sent.paths, paths);
  assert.equal(sent.id, PLAY);
  assert.ok(Math.abs(sent.x - (point.x - pic.x) / pic.w) < 1e-9 && Math.abs(sent.y - (point.y - pic.y) / pic.h) < 1e-9, JSON.stringify(sent));
  assert.equal((await p.calls()).filter((c) => c.cmd === 'drop_files').length, 1, 'the letterbox drop sent nothing');
  // the host took them: the bar says how many went, and to whom
  await emit(p, 'clip-done', { id: PLAY, phase: 'drop', ok: true, error: '', kind: 'files', paths: [], clipboard: false });
  const note = p.page.locator('[data-bar-note]');
  await note.waitFor();
  assert.equal((await note.textContent()).trim(), 'Sent 2 files to Office PC');
  await p.close();
});
