// The session window frame over the fake shell bridge with a loopback relay double for the
// video socket: header and window buttons, "Return to main" and its refusals, the end of the
// session closing the window.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TOKEN, openPage, relaySession, withRelayDouble } from './harness.mjs';

const PLAY = 12;

const suite = withRelayDouble(TOKEN);

const payload = () => ({
  session: relaySession(suite, { playId: PLAY, label: 'Lab PC', target: { id: '123 456 789', name: 'Office PC' } }),
  view: null,
  selfId: '111222333'
});

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function openWindow(answers = {}) {
  const p = await openPage(suite.env, `/?session=${PLAY}`, {
    bridge: { answers: { detached_session: { ok: payload() }, window_button_layout: { ok: 'close:minimize,maximize' }, ...answers } }
  });
  await p.page.locator('[data-session-bar]').waitFor();
  return p;
}

test('the header: left and right window buttons, the title, the active session on start, a failed window operation', async () => {
  const p = await openWindow({ 'plugin:window|minimize': { err: 'The window manager refused.' } });
  const { page } = p;
  await page.locator('[data-session-header] [data-winbtn="close"]').waitFor();
  const order = await page.locator('[data-session-header]').evaluate((h) =>
    [...h.querySelectorAll('[data-winbtn], [data-session-title], [data-return-main]')].map((e) => e.dataset.winbtn ?? (e.hasAttribute('data-return-main') ? 'return' : 'title'))
  );
  assert.deepEqual(order, ['close', 'title', 'return', 'minimize', 'maximize']);
  assert.equal(await page.locator('[data-session-title]').innerText(), 'Lab PC');
  assert.deepEqual((await callsOf(p, 'set_active_session'))[0], { playId: PLAY });
  await p.shot('session-window');
  await page.locator('[data-session-header] [data-winbtn="minimize"]').click();
  await page.locator('[data-session-window-error]', { hasText: 'The window manager refused.' }).waitFor();
  await p.close();
});

test('Return to main waits for the camera to start, then hands the view back; a refusal shows the session again', async () => {
  const p = await openWindow({ camera_start: { defer: true }, reattach_session: { err: 'Main window is unavailable' } });
  const { page } = p;
  await page.locator('[data-session-bar] [data-bar="camera"]').click();
  await page.waitForFunction(() => window.__fake.waiting('camera_start') === 1);
  await page.locator('[data-return-main]').click();
  const error = page.locator('[data-session-window-error]');
  await error.waitFor();
  assert.equal(await error.innerText(), 'Wait for the current changes to finish before moving this session.');
  assert.deepEqual(await callsOf(p, 'reattach_session'), []);

  await page.evaluate(() => window.__fake.settle('camera_start', { ok: null }));
  await page.waitForFunction(() => !document.querySelector('[data-session-bar] [data-bar="camera"]')?.getAttribute('aria-busy'));
  await page.locator('[data-return-main]').click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'reattach_session'));
  const [sent] = await callsOf(p, 'reattach_session');
  assert.equal(sent.id, PLAY);
  assert.equal(sent.payload.selfId, '111222333');
  assert.equal(sent.payload.session.label, 'Lab PC');
  assert.deepEqual(Object.keys(sent.payload.view).sort(), ['controls', 'fit', 'hostAudioSilent', 'sidechannels']);
  await page.locator('[data-session-window-error]', { hasText: 'Main window is unavailable' }).waitFor();
  await page.locator('[data-session-view]').waitFor();
  assert.equal(await page.locator('[data-return-main]').isEnabled(), true);
  await p.close();
});

test('the end of its session closes the window', async () => {
  const p = await openWindow();
  const { page } = p;
  await page.waitForFunction(() => window.__fake.listeners('play-ended') > 0);
  await page.evaluate((id) => window.__fake.emit('play-ended', id), PLAY);
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'plugin:window|close'));
  await p.close();
});
