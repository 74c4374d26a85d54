// Session tabs of the main window over the fake shell bridge: rename, detach by button and by
// drag, showing a detached session, the split picker and the return of a session window.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bootDone, emit, listening, openPage, withRelayDouble } from './harness.mjs';
import { HOST, PLAY, SIGNED_IN } from './frame-fixtures.mjs';

const TOKEN = 'dGFicy1mb3ItdGhlLXRlc3Q';

const suite = withRelayDouble(TOKEN);

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function main(answers = {}) {
  const p = await openPage(suite.env, '/', {
    bridge: { answers: { account_status: { ok: SIGNED_IN }, ...HOST, start_remote_play: { ok: PLAY }, ...answers } }
  });
  await bootDone(p.page);
  await listening(p.page, 'auth-prompt');
  return p;
}

async function activeTab(p) {
  await emit(p.page, 'open-screen', { id: '123456789', name: 'Office' });
  await p.page.locator('[data-layer="0"][data-phase="active"]').waitFor();
  return p.page.locator('[data-tab="0"]');
}

const labelOf = (tab) => tab.locator('[data-tab-label] .tab-label').innerText();

test('rename: Enter commits, Escape cancels, blanks bring back the host name; keys stay in the field', async () => {
  const p = await main();
  const { page } = p;
  const tab = await activeTab(p);
  await page.evaluate(() => {
    window.__keys = 0;
    window.addEventListener('keydown', () => window.__keys++);
  });
  const rename = async () => {
    await tab.locator('[data-tab-rename]').click();
    await tab.locator('[data-tab-rename-field]').waitFor();
  };

  await rename();
  const selected = await page.evaluate(() => {
    const el = document.activeElement;
    return [el?.hasAttribute('data-tab-rename-field'), el?.value, el?.selectionStart, el?.selectionEnd];
  });
  assert.deepEqual(selected, [true, 'Office', 0, 6]);
  await page.keyboard.type('Lab');
  await page.keyboard.press('F11');
  await page.keyboard.press('Escape');
  assert.equal(await labelOf(tab), 'Office');
  assert.equal(await page.evaluate(() => window.__keys), 0);
  assert.equal(await page.locator('[data-window="main"].fullscreen').count(), 0);

  await rename();
  await page.keyboard.type('  Lab PC ');
  await page.keyboard.press('Enter');
  assert.equal(await labelOf(tab), 'Lab PC');

  await rename();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('   ');
  // leaving the field commits too
  await page.locator('[data-tab="home"]').focus();
  assert.equal(await labelOf(tab), 'Office');
  assert.equal(await page.evaluate(() => window.__keys), 0);
  await p.close();
});

test('detach: not while connecting; the drag rule; the payload; failure texts as the alert note', async () => {
  const p = await main({ start_remote_play: { defer: true }, detach_session: { err: 'Session already has a window' } });
  const { page } = p;
  await emit(page, 'open-screen', { id: '123456789', name: 'Office' });
  const tab = page.locator('[data-tab="0"][data-phase="connecting"]');
  await tab.waitFor();
  assert.equal(await tab.locator('[data-tab-detach]').count(), 0);
  const label = page.locator('[data-tab="0"] [data-tab-label]');
  const strip = await page.locator('[data-tabstrip]').boundingBox();
  const drag = async (dy) => {
    const b = await label.boundingBox();
    const x = b.x + b.width / 2;
    const y = b.y + b.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y + dy / 2);
    await page.mouse.move(x, y + dy);
    await page.mouse.up();
    return y;
  };
  await drag(200);
  assert.deepEqual(await callsOf(p, 'detach_session'), []);

  await page.waitForFunction(() => window.__fake.waiting('start_remote_play') === 1);
  await page.evaluate((play) => window.__fake.settle('start_remote_play', { ok: play }), PLAY);
  await page.locator('[data-layer="0"][data-phase="active"]').waitFor();

  const b = await label.boundingBox();
  const centre = b.y + b.height / 2;
  const bottom = strip.y + strip.height;
  // 30 px down stays within the strip's rectangle plus 24 px, and so does its edge itself
  assert.ok(centre + 30 <= bottom + 24);
  await drag(30);
  await drag(bottom + 24 - centre);
  assert.deepEqual(await callsOf(p, 'detach_session'), []);

  // 25 px below: detach, refused by the backend
  await drag(bottom + 25 - centre);
  const note = page.locator('[data-detach-error][role="alert"]');
  await note.waitFor();
  assert.equal(await note.innerText(), 'Session already has a window');
  assert.equal(await page.locator('[data-tab="0"][data-detached]').count(), 0);
  const [first] = await callsOf(p, 'detach_session');
  assert.equal(first.id, PLAY.id);
  assert.deepEqual(Object.keys(first.payload).sort(), ['selfId', 'session', 'view']);
  assert.equal(first.payload.selfId, '418 270 936');
  assert.equal(first.payload.session.playId, PLAY.id);
  assert.deepEqual(first.payload.session.target, { name: 'Office', id: '123456789' });
  await p.shot('tabs-detach-error');

  // the button, accepted: the note goes, the tab is marked and Home is active
  await page.evaluate(() => window.__fake.answer('detach_session', { ok: null }));
  await page.locator('[data-tab="0"] [data-tab-detach]').click();
  await page.locator('[data-tab="0"][data-detached]').waitFor();
  assert.equal(await note.count(), 0);
  assert.equal(await page.locator('[data-tab="home"]').getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('[data-tab="0"] [data-tab-detach]').count(), 0);
  assert.equal(await page.locator('[data-layer="0"]').count(), 0);

  // clicking the detached tab shows its window and leaves the active tab
  await label.click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'plugin:window|show_window'));
  assert.deepEqual(await callsOf(p, 'plugin:window|show_window'), [{ label: 'session-7' }]);
  assert.equal(await page.locator('[data-tab="home"]').getAttribute('aria-selected'), 'true');
  await p.shot('tabs-detached');
  await p.close();
});

test('detach while the camera starts: tab.waitChanges as the alert note, then the move once it has started', async () => {
  // a stream to the page's relay double, so that the session bar shows
  const p = await main({ camera_start: { defer: true }, start_remote_play: { ok: { ...PLAY, ws_port: suite.relay.port, ws_token: TOKEN } } });
  const { page } = p;
  const tab = await activeTab(p);
  await page.locator('[data-layer="0"] [data-session-bar]').waitFor();
  await page.locator('[data-layer="0"] [data-session-bar] [data-bar="camera"]').click();
  await page.waitForFunction(() => window.__fake.waiting('camera_start') === 1);
  await tab.locator('[data-tab-detach]').click();
  const note = page.locator('[data-detach-error][role="alert"]');
  await note.waitFor();
  assert.equal(await note.innerText(), 'Wait for the current changes to finish before moving this session.');
  assert.deepEqual(await callsOf(p, 'detach_session'), []);
  assert.equal(await page.locator('[data-tab="0"][data-detached]').count(), 0);
  assert.equal(await tab.locator('[role="tab"]').getAttribute('aria-selected'), 'true');

  await page.evaluate(() => window.__fake.settle('camera_start', { ok: null }));
  await page.waitForFunction(() => !document.querySelector('[data-layer="0"] [data-session-bar] [data-bar="camera"]')?.getAttribute('aria-busy'));
  await tab.locator('[data-tab-detach]').click();
  await page.locator('[data-tab="0"][data-detached]').waitFor();
  assert.equal(await note.count(), 0);
  const [sent] = await callsOf(p, 'detach_session');
  assert.equal(sent.id, PLAY.id);
  assert.deepEqual(Object.keys(sent.payload.view).sort(), ['controls', 'fit', 'hostAudioSilent', 'sidechannels']);
  await p.close();
});

test('the split picker traps focus and has no leave button outside split; a return in split mode leaves split', async () => {
  const p = await main({ window_button_layout: { ok: 'close,minimize:maximize' } });
  const { page } = p;
  await activeTab(p);
  // the window buttons of the left side are drawn before the brand
  await page.locator('[data-titlebar] [data-winbtn="close"]').waitFor();
  const order = await page.locator('[data-titlebar]').evaluate((bar) =>
    [...bar.querySelectorAll('[data-winbtn], .brand')].map((e) => e.dataset.winbtn ?? 'brand')
  );
  assert.deepEqual(order, ['close', 'minimize', 'brand', 'maximize']);

  await page.locator('[data-tab="0"] [data-tab-detach]').click();
  await page.locator('[data-tab="0"][data-detached]').waitFor();

  await page.locator('[data-split-button]').click();
  const picker = page.getByRole('dialog', { name: 'How should the screen split?' });
  await picker.waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.dataset.layoutChoice ?? document.activeElement?.getAttribute('aria-label'));
  await page.waitForFunction(() => document.activeElement?.dataset.layoutChoice === 'h2');
  assert.equal(await picker.locator('[data-split-exit]').count(), 0);
  assert.match(await picker.innerText(), /Each pane is an independent remote-desktop session/);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'grid4');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Close');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'grid4');
  await p.shot('tabs-split-picker');
  await picker.getByRole('button', { name: '2 side by side' }).click();
  await page.locator('[data-stage][data-layout="h2"]').waitFor();

  await page.locator('[data-split-button]').click();
  await page.getByRole('dialog', { name: 'How should the screen split?' }).locator('[data-split-exit]').waitFor();
  await page.keyboard.press('Escape');

  await emit(page, 'session-reattached', { session: { playId: PLAY.id }, view: null, selfId: '' });
  await page.locator('[data-stage][data-layout="off"]').waitFor();
  await page.locator('[data-layer="0"]:not([hidden])').waitFor();
  assert.equal(await page.locator('[data-tab="0"][data-detached]').count(), 0);
  assert.equal(await page.locator('[data-tab="0"] [data-tab-main], [data-tab="0"] [role="tab"]').getAttribute('aria-selected'), 'true');
  await p.close();
});
