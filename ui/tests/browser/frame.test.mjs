// The main window's frame over the fake shell bridge: the title bar's figures, notices, dialogs
// and their focus, global keys, the theme across windows, the host stream push and failures.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, emit, listening, openPage, setUp } from './harness.mjs';
import { HOST, PLAY, SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function main(answers = {}, status = SIGNED_IN) {
  const p = await openPage(env, '/', { bridge: { answers: { account_status: { ok: status }, ...HOST, ...answers } } });
  await bootDone(p.page);
  await listening(p.page, 'auth-prompt');
  return p;
}

test('the memory figure, the version and the title', async () => {
  for (const [bytes, text] of [
    [Math.round(1023.6 * 1024 * 1024), '1024 MB'],
    [1024 * 1024 * 1024, '1.0 GB'],
    [0, null]
  ]) {
    const p = await main({ app_memory: { ok: bytes }, 'plugin:app|version': { ok: '0.9.3' } });
    await p.page.locator('[data-version]', { hasText: 'v0.9.3' }).waitFor();
    if (text) assert.equal(await p.page.locator('[data-memory]').innerText(), text);
    else assert.equal(await p.page.locator('[data-memory]').count(), 0);
    assert.equal(await p.page.locator('[data-title]').innerText(), 'Connect');
    await p.close();
  }
});

test('the pad toast shows only without session tabs; a reverse request opens the connect-back dialog', async () => {
  const p = await main({ start_remote_play: { ok: PLAY } });
  const { page } = p;
  await emit(page, 'controller-connected', { name: 'DualSense', battery: 80 });
  const toast = page.locator('[data-pad-toast]');
  await toast.waitFor();
  assert.equal((await toast.innerText()).replace(/\s+/g, ' ').trim(), 'DualSense controller connected · 80%');

  await page.locator('[data-theme-button]').focus();
  await emit(page, 'reverse-request', { id: '555666777', peer: '' });
  const dialog = page.getByRole('dialog', { name: 'Connect back?' });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Remote device asks this computer to connect to 555666777/);
  // focus: the first control that is not the close button, Tab wraps both ways
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() || document.activeElement?.getAttribute('aria-label'));
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Ignore');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Connect');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Close');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'Connect');
  await p.shot('frame-reverse-dialog');
  await dialog.getByRole('button', { name: 'Connect' }).click();
  await dialog.waitFor({ state: 'detached' });
  // focus went back to the control that had it
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-theme-button')), true);
  await page.locator('[data-layer="0"][data-phase="active"]').waitFor();
  assert.deepEqual((await callsOf(p, 'start_remote_play')).map((a) => a.target), ['555666777']);
  await p.shot('frame-tabs');

  // with a session tab, no toast
  await toast.waitFor({ state: 'detached', timeout: 6000 });
  await emit(page, 'controller-connected', { name: 'Pad' });
  await page.waitForTimeout(100);
  assert.equal(await toast.count(), 0);
  await p.close();
});

test('a reverse request in guest mode is ignored', async () => {
  const p = await main({}, { ...SIGNED_IN, signed_in: false, guest: true, user: null });
  await emit(p.page, 'reverse-request', { id: '555666777', peer: 'Bob' });
  await p.page.waitForTimeout(100);
  assert.equal(await p.page.getByRole('dialog').count(), 0);
  await p.close();
});

test('F11 toggles full screen except in a text field; Escape closes a dialog and leaves full screen', async () => {
  const p = await main();
  const { page } = p;
  const win = page.locator('[data-window="main"]');
  await page.keyboard.press('F11');
  await page.waitForFunction(() => document.querySelector('[data-window="main"]').classList.contains('fullscreen'));
  assert.deepEqual(await callsOf(p, 'set_window_fullscreen'), [{ on: true }]);
  await page.keyboard.press('F11');
  await page.waitForFunction(() => !document.querySelector('[data-window="main"]').classList.contains('fullscreen'));
  // in a text field F11 does nothing
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'probe';
    document.body.appendChild(input);
  });
  await page.locator('#probe').focus();
  await page.keyboard.press('F11');
  await page.waitForTimeout(100);
  assert.equal((await callsOf(p, 'set_window_fullscreen')).length, 2);
  await page.locator('#probe').evaluate((el) => el.blur());
  await page.keyboard.press('Control+Shift+F12');
  await page.waitForFunction(() => document.querySelector('[data-window="main"]').classList.contains('fullscreen'));
  await emit(page, 'reverse-request', { id: '555666777', peer: 'Bob' });
  const dialog = page.getByRole('dialog', { name: 'Connect back?' });
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await win.evaluate((el) => el.classList.contains('fullscreen')), false);
  assert.deepEqual((await callsOf(p, 'set_window_fullscreen')).map((a) => a.on), [true, false, true, false]);
  await p.close();
});

test('the theme button emits theme-changed and a second window follows', async () => {
  const a = await main();
  const b = await main();
  const theme = (p) => p.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.style.colorScheme]);
  assert.deepEqual(await theme(b), ['light', 'light']);
  await a.page.locator('[data-theme-button]').click();
  assert.deepEqual(await theme(a), ['dark', 'dark']);
  assert.deepEqual(
    (await a.calls()).filter((c) => c.cmd === 'plugin:event|emit').map((c) => c.args),
    [{ event: 'theme-changed', payload: true }]
  );
  await b.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await a.page.evaluate(() => localStorage.getItem('quillory.theme.v1')), 'dark');
  await a.shot('frame-dark');
  await a.close();
  await b.close();
});

test('the host stream settings are pushed as sizes; the Home tab takes the input back', async () => {
  const p = await main();
  const { page } = p;
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_stream_settings'));
  assert.deepEqual(await callsOf(p, 'set_stream_settings'), [
    { cfg: { width: 2560, height: 1440, fps: 60, bitrate_kbps: 40000, encoder: 'auto', hdr: false } }
  ]);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_active_session'));
  assert.deepEqual((await callsOf(p, 'set_active_session')).at(-1), { playId: 0 });
  await p.close();
});

test('with every frame command failing the frame still renders', async () => {
  const fail = { err: 'backend gone' };
  const p = await main({
    app_memory: fail,
    'plugin:app|version': fail,
    'plugin:window|is_maximized': fail,
    window_button_layout: fail,
    self_avatar: fail,
    device_user_name: fail,
    set_active_session: fail,
    set_stream_settings: fail,
    set_pane_count: fail,
    set_window_fullscreen: fail,
    get_config: fail,
    go_online: fail,
    session_password: fail
  });
  const { page } = p;
  await page.locator('[data-titlebar]').waitFor();
  await page.locator('[data-sidebar]').waitFor();
  assert.equal(await page.locator('[data-me] .name').innerText(), 'Ann');
  // going online failed: the sidebar offers it again with the network error
  await page.locator('[data-me] [data-go-online] + .neterr').waitFor();
  await page.keyboard.press('F11');
  await page.waitForFunction(() => document.querySelector('[data-window="main"]').classList.contains('fullscreen'));
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('split layouts: h2 and grid4 with the split bar in full screen', async () => {
  const p = await main({ start_remote_play: { ok: PLAY } });
  const { page } = p;
  await emit(page, 'open-screen', { id: '123456789', name: 'Office' });
  await page.locator('[data-layer="0"][data-phase="active"]').waitFor();
  await page.locator('[data-split-button]').click();
  const picker = page.getByRole('dialog', { name: 'How should the screen split?' });
  await picker.getByRole('button', { name: '2 side by side' }).click();
  await page.locator('[data-stage][data-layout="h2"]').waitFor();
  assert.equal(await page.locator('[data-pane="1"]').count(), 1);
  assert.deepEqual((await callsOf(p, 'set_pane_count')).at(-1), { count: 1 });
  await p.shot('frame-split-h2');
  await page.locator('[data-fullscreen-button]').click();
  await page.locator('[data-split-bar]').waitFor();
  assert.equal(await page.locator('[data-titlebar]').count(), 0);
  await page.locator('[data-split-bar]').getByRole('button', { name: 'Split screen' }).click();
  await page.getByRole('dialog', { name: 'How should the screen split?' }).getByRole('button', { name: '2×2 (four)' }).click();
  await page.locator('[data-stage][data-layout="grid4"]').waitFor();
  assert.equal(await page.locator('[data-pane]').count(), 3);
  await p.shot('frame-split-grid4');
  await page.locator('[data-split-bar]').getByRole('button', { name: 'Leave split mode' }).click();
  await page.locator('[data-stage][data-layout="off"]').waitFor();
  assert.equal(await page.locator('[data-layer="0"]').isVisible(), true);
  await p.close();
});

test('preview screenshots: the gate in light and dark', async () => {
  const p = await openPage(env, '/');
  await bootDone(p.page);
  await p.page.locator('[data-gate]').waitFor();
  await p.shot('preview-gate-light');
  await p.page.locator('[data-theme-button]').click();
  await p.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await p.shot('preview-gate-dark');
  assert.deepEqual(p.problems, []);
  await p.close();
  const signed = await openPage(env, '/?tunnels');
  await bootDone(signed.page);
  await signed.page.locator('[data-sidebar]').waitFor();
  await signed.shot('preview-frame-light');
  await signed.close();
});
