// The session bar, the session menu and the chat panel of a session window, over the fake shell
// bridge with a loopback relay double for the video socket.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installFakeBridge } from '../fake-bridge.js';
import { TOKEN, openPage, relaySession, waitForCall, withRelayDouble } from './harness.mjs';

const PLAY = 12;

const suite = withRelayDouble(TOKEN);

const DISPLAYS = [
  { idx: 0, name: 'DP-1', width: 2560, height: 1440, primary: true },
  { idx: 1, name: 'HDMI-1', width: 1920, height: 1080, primary: false }
];

function payload(over = {}) {
  return {
    session: relaySession(suite, {
      target: { id: '123 456 789', name: 'Office PC' },
      hostCodecs: ['h264', 'h265'],
      hostDisplays: DISPLAYS,
      ...over
    })
  };
}

async function openSession(over = {}, answers = {}) {
  const p = await openPage(suite.env, `/?session=${PLAY}`, {
    bridge: { answers: { detached_session: { ok: payload(over) }, ...answers } }
  });
  await p.page.locator('[data-session-bar]').waitFor();
  return p;
}

const barActions = (p) => p.page.locator('[data-session-bar] [data-bar]').evaluateAll((els) => els.map((e) => e.dataset.bar));

test('button sets per mode and host', async () => {
  const table = [
    [{}, ['sound', 'mic', 'camera', 'box', 'draw', 'screen', 'screen', 'chat', 'menu']],
    [{ mode: 'game', hostDisplays: [DISPLAYS[0]] }, ['sound', 'chat', 'menu']],
    [{ mode: 'game' }, ['sound', 'screen', 'screen', 'chat', 'menu']],
    [{ hostFeatures: ['kvm'], hostDisplays: [] }, ['menu']],
    [{ hostFeatures: ['kvm', 'kvm-audio'], hostDisplays: [] }, ['sound', 'mic', 'menu']]
  ];
  for (const [over, want] of table) {
    const p = await openSession(over);
    assert.deepEqual(await barActions(p), want, JSON.stringify(over));
    if (over.mode === 'game' && over.hostDisplays === undefined) {
      await p.page.waitForFunction(() => window.__fake.listeners('play-privacy') > 0);
      await p.page.evaluate((id) => window.__fake.emit('play-privacy', [id, false]), PLAY);
      await p.page.locator('[data-bar="privacy"]').waitFor();
      assert.deepEqual(await barActions(p), ['sound', 'screen', 'screen', 'privacy', 'chat', 'menu']);
      await p.shot('session-bar-game');
    }
    if (over.hostFeatures === undefined && over.mode === undefined) await p.shot('session-bar-remote');
    await p.close();
  }
});

test('sound toggles transmit; a screen button switches the host display', async () => {
  const p = await openSession();
  await p.page.locator('[data-bar="sound"]').click();
  await waitForCall(p, 'set_play_audio', (a) => a.id === PLAY && a.transmit === false && a.mute === false);
  assert.equal(await p.page.locator('[data-bar="sound"]').getAttribute('aria-pressed'), 'false');
  await p.page.locator('[data-bar="screen"][data-index="1"]').click();
  await waitForCall(p, 'set_play_monitor', (a) => a.id === PLAY && a.displayIdx === 1);
  assert.equal(await p.page.locator('[data-bar="screen"][data-index="1"]').getAttribute('aria-pressed'), 'true');
  await p.close();
});

test('hiding the bar keeps it hidden on reload; the show button is marked while a message is unread', async () => {
  const p = await openSession();
  await p.page.locator('[data-bar-hide]').click();
  await p.page.locator('[data-session-bar="hidden"]').waitFor();
  const stored = await p.page.evaluate(() => JSON.parse(localStorage.getItem('quillory.ui.v1')).sessionBarHidden);
  assert.equal(stored, true);
  await p.page.waitForFunction(() => window.__fake.listeners('chat-msg') > 0);
  await p.page.evaluate((id) => window.__fake.emit('chat-msg', { peer: String(id), text: 'hello' }), PLAY);
  await p.page.locator('[data-bar-show][data-ask="true"]').waitFor();
  await p.shot('session-bar-hidden');
  await p.page.reload();
  await p.page.locator('[data-session-bar="hidden"]').waitFor();
  await p.page.locator('[data-bar-show]').click();
  await p.page.locator('[data-session-bar="shown"]').waitFor();
  await p.close();
});

test('hiding the bar in one of two session windows hides it in both', async () => {
  const a = await openSession();
  // a second session window of the same page origin (same local storage)
  const page = await a.page.context().newPage();
  await page.addInitScript(installFakeBridge, {
    answers: { local_caps: { ok: { platform: 'linux', encoders: [], decoders: [] } }, detached_session: { ok: payload({ target: { id: '5', name: 'Lab' } }) } }
  });
  await page.goto(suite.env.server.url + '/?session=13');
  await page.locator('[data-session-bar="shown"]').waitFor();
  await a.page.locator('[data-bar-hide]').click();
  await a.page.locator('[data-session-bar="hidden"]').waitFor();
  await page.locator('[data-session-bar="hidden"]').waitFor();
  await page.locator('[data-bar-show]').click();
  await a.page.locator('[data-session-bar="shown"]').waitFor();
  await a.close();
});

test('chat: empty text, You lines, Enter sends, a failure puts the line back, unread', async () => {
  const p = await openSession({}, { send_chat: { defer: true } });
  await p.page.locator('[data-bar="chat"]').click();
  await p.page.locator('[data-testid="chat-panel"] [data-chat-empty]').waitFor();
  assert.equal(await p.page.locator('[data-chat-empty]').textContent(), 'No messages yet. Say hi first.');
  await p.page.keyboard.press('Escape');
  await p.page.locator('[data-testid="chat-panel"]').waitFor({ state: 'detached' });
  await p.page.waitForFunction(() => window.__fake.listeners('chat-msg') > 0);
  await p.page.evaluate((id) => window.__fake.emit('chat-msg', { peer: String(id), text: 'hi there' }), PLAY);
  await p.page.locator('[data-bar="chat"] [data-badge]').waitFor();
  await p.page.locator('[data-bar="chat"]').click();
  const panel = p.page.locator('[data-testid="chat-panel"]');
  await panel.waitFor();
  assert.equal(await p.page.locator('[data-bar="chat"] [data-badge]').count(), 0, 'opening clears unread');
  assert.match(await panel.locator('h2').textContent(), /^Chat · Office PC$/);
  assert.equal(await p.page.evaluate(() => document.activeElement?.hasAttribute('data-chat-input')), true);
  assert.ok(await panel.locator('[data-chat-send]').isDisabled());
  await p.page.keyboard.type('how are you');
  await p.page.keyboard.press('Enter');
  await waitForCall(p, 'send_chat', (a) => a.id === PLAY && a.text === 'how are you');
  await p.page.evaluate(() => window.__fake.settle('send_chat', { ok: null }));
  await panel.locator('[data-chat-line][data-me="true"]').waitFor();
  assert.deepEqual(
    await panel.locator('[data-chat-line]').evaluateAll((els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim())),
    ['Office PC hi there', 'You how are you']
  );
  // a line arriving while the panel is open is not unread
  await p.page.evaluate((id) => window.__fake.emit('chat-msg', { peer: String(id), text: 'fine' }), PLAY);
  await panel.locator('[data-chat-line]').nth(2).waitFor();
  await p.shot('session-chat');
  // a refused line shows the alert and comes back to the input
  await p.page.keyboard.type('lost line');
  await p.page.keyboard.press('Enter');
  await waitForCall(p, 'send_chat', (a) => a.text === 'lost line');
  await p.page.evaluate(() => window.__fake.settle('send_chat', { err: 'The host is not connected.' }));
  await panel.locator('[data-chat-error]').waitFor();
  assert.equal(await panel.locator('[data-chat-error]').textContent(), 'The host is not connected.');
  assert.equal(await panel.locator('[data-chat-input]').inputValue(), 'lost line');
  await p.page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  assert.equal(await p.page.locator('[data-bar="chat"] [data-badge]').count(), 0);
  await p.close();
});

test('menu: opening, pills, keyboard, refusal, Escape and outside presses', async () => {
  const p = await openSession({}, { set_play_resolution: { defer: true } });
  await p.page.waitForFunction(() => window.__fake.listeners('host-stats') > 0);
  await p.page.evaluate((id) => window.__fake.emit('host-stats', { id, label: 'h265 · software · 1920x1080 · 60' }), PLAY);
  const gear = p.page.locator('[data-session-gear]');
  await gear.click();
  const menu = p.page.locator('[data-session-menu]');
  await menu.waitFor();
  // without video the status line holds the host's codec and encoder; Auto names the current codec
  assert.equal(await menu.locator('[data-menu-now]').textContent(), 'Now: h265 · software');
  assert.equal(await gear.getAttribute('aria-expanded'), 'true');
  const pills = (id) =>
    menu.locator(`[data-menu-item="${id}"] button`).evaluateAll((els) => els.map((e) => [e.textContent.trim(), e.dataset.value]));
  assert.deepEqual(await pills('resolution'), [
    ['Auto', 'auto'],
    ['720p', '1280x720'],
    ['1080p', '1920x1080'],
    ['1440p', '2560x1440']
  ]);
  assert.deepEqual((await pills('codec')).map(([l]) => l), ['Auto · H.265', 'H.264', 'H.265']);
  assert.equal(await menu.locator('[data-menu-item="encoder"]').count(), 0);
  await p.shot('session-menu');

  // bitrate from the keyboard: no veil
  await menu.locator('[data-menu-item="bitrate"] button[data-value="20"]').focus();
  await p.page.keyboard.press('Enter');
  await waitForCall(p, 'set_play_bitrate', (a) => a.id === PLAY && a.kbps === 20000);
  assert.equal(await p.page.locator('[data-switching]').count(), 0);

  // the stats switch from the keyboard
  await menu.locator('[data-menu-item="stats"] [role="switch"]').focus();
  await p.page.keyboard.press('Space');
  await p.page.waitForFunction(() => JSON.parse(localStorage.getItem('quillory.ui.v1')).statsHud === true);

  // a refused resolution change: the error line with the backend's text, the pill goes back
  await menu.locator('[data-menu-item="resolution"] button[data-value="1920x1080"]').click();
  await waitForCall(p, 'set_play_resolution', (a) => a.width === 1920 && a.height === 1080);
  await menu.locator('[data-menu-applying]').waitFor();
  await p.page.locator('[data-switching]').waitFor();
  await p.page.evaluate(() => window.__fake.settle('set_play_resolution', { err: 'The host refused the size.' }));
  await menu.locator('[data-menu-error]').waitFor();
  assert.equal(
    await menu.locator('[data-menu-error]').textContent(),
    'The change could not be applied. Try again. The host refused the size.'
  );
  assert.equal(await menu.locator('[data-menu-item="resolution"] button[aria-pressed="true"]').getAttribute('data-value'), 'auto');
  assert.equal(await p.page.locator('[data-switching]').count(), 0);

  // Escape closes and gives focus back to the gear
  await p.page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.equal(await p.page.evaluate(() => document.activeElement?.hasAttribute('data-session-gear')), true);

  // a press on the canvas closes the menu without taking control
  await gear.click();
  await menu.waitFor();
  const box = await p.page.locator('canvas[data-video]').boundingBox();
  await p.page.mouse.click(box.x + 40, box.y + box.height - 40);
  await menu.waitFor({ state: 'detached' });
  assert.equal(await p.page.locator('[data-session-view]').getAttribute('data-controlling'), 'false');
  assert.ok(!(await p.calls()).some((c) => c.cmd === 'kbd_capture_start'), 'no control taken');
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the native path has no bar and sends frame pacing once', async () => {
  const p = await openPage(suite.env, `/?session=${PLAY}`, {
    bridge: { answers: { detached_session: { ok: payload({ native: true, wsPort: 0 }) } } }
  });
  await p.page.locator('[data-session-view][data-path="native"]').waitFor();
  await waitForCall(p, 'set_frame_pacing', (a) => a.id === PLAY && a.on === true);
  // the view's later placement passes (at 120 and 450 ms) have run: a second send would show by now
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'native_view_rect').length >= 3);
  assert.equal((await p.calls()).filter((c) => c.cmd === 'set_frame_pacing').length, 1);
  assert.equal(await p.page.locator('[data-session-bar]').count(), 0);
  await p.close();
});
