// The terminal window with the real terminal widget in Chromium: the preview shell, and the fake
// shell bridge with scripted terminal events (numbers known late, credit, paste, keys, the tab
// limit, reasons) and a terminal-only session's password form and reconnect.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const emit = (p, event, payload) => p.page.evaluate(([e, x]) => window.__fake.emit(e, x), [event, payload]);
const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const waitCalls = (p, cmd, n) => p.page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
const b64 = (text) => Buffer.from(text).toString('base64');
const screenText = (p, tab) => p.page.locator(`[data-term-host="${tab}"] .xterm-rows`).innerText();
const waitScreen = (p, tab, text) =>
  p.page.waitForFunction(([k, s]) => document.querySelector(`[data-term-host="${k}"] .xterm-rows`)?.textContent.includes(s), [tab, text]);

function openTerminal(answers = {}, { standalone = false } = {}) {
  return openPage(env, '/', {
    bridge: { globals: { __TERMINAL__: { id: 5, peer: 'Build box', standalone } }, answers: { terminal_open: { ok: 1 }, ...answers } }
  });
}

test('preview shell: help, colors and exit, light and dark', async () => {
  const p = await openPage(env, '/?terminal=4');
  await p.page.locator('[data-tab="1"][data-state="open"]').waitFor();
  await waitScreen(p, 1, '$');
  await p.page.locator('[data-term-host="1"] .xterm-helper-textarea').focus();
  await p.page.keyboard.type('help');
  await p.page.keyboard.press('Enter');
  await waitScreen(p, 1, 'Commands: help, colors, exit.');
  await p.page.keyboard.type('colors');
  await p.page.keyboard.press('Enter');
  await p.page.waitForFunction(() => document.querySelectorAll('[data-term-host="1"] .xterm-rows span[class*="xterm-bg-"]').length >= 8);
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`terminal-preview-${theme}`);
  }
  await p.page.keyboard.type('exit');
  await p.page.keyboard.press('Enter');
  await p.page.locator('[data-tab="1"][data-state="closed"]').waitFor();
  assert.match(await p.page.locator('[data-tab-closed]').innerText(), /The shell ended \(exit code 0\)\./);
  await waitScreen(p, 1, 'The shell ended (exit code 0).');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('data before the terminal number shows once it arrives; drawn bytes come back as credit', async () => {
  const p = await openTerminal({ terminal_open: { defer: true } });
  await p.page.waitForFunction(() => window.__fake.waiting('terminal_open') === 1);
  await p.page.waitForFunction(() => window.__fake.listeners('terminal-data') > 0);
  const first = 'early bytes\r\n';
  await emit(p, 'terminal-data', { id: 5, term: 9, data: b64(first) });
  await emit(p, 'terminal-data', { id: 6, term: 9, data: b64('another session\r\n') });
  assert.equal(await callsOf(p, 'terminal_consumed').then((c) => c.length), 0);
  await p.page.evaluate(() => window.__fake.settle('terminal_open', { ok: 9 }));
  await waitScreen(p, 1, 'early bytes');
  await p.page.locator('[data-tab="1"][data-state="open"]').waitFor();
  const more = 'and more\r\n';
  await emit(p, 'terminal-data', { id: 5, term: 9, data: b64(more) });
  await waitScreen(p, 1, 'and more');
  const total = first.length + more.length;
  await p.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'terminal_consumed').reduce((a, c) => a + c.args.n, 0) === n, total);
  for (const c of await callsOf(p, 'terminal_consumed')) assert.deepEqual([c.id, c.term], [5, 9]);
  assert.equal((await screenText(p, 1)).includes('another session'), false);
  await p.close();
});

test('a fifth tab is refused until one closes; the close reasons show in the tab and the status line', async () => {
  const p = await openTerminal();
  await waitCalls(p, 'terminal_open', 1);
  for (let i = 2; i <= 4; i++) {
    await p.page.locator('[data-new-tab]').click();
    await waitCalls(p, 'terminal_open', i);
  }
  assert.equal(await p.page.locator('[data-new-tab]').isDisabled(), true);
  assert.equal(await p.page.locator('[data-new-tab]').getAttribute('title'), 'This session has 4 terminals open. Close one first.');
  await p.page.locator('[data-tab="2"] [data-close-tab]').click();
  await p.page.locator('[data-new-tab]:not([disabled])').waitFor();
  assert.equal((await callsOf(p, 'terminal_close')).length, 1);
  assert.deepEqual(await p.page.locator('[role="tab"]').allInnerTexts(), ['Shell 1', 'Shell 2', 'Shell 3']);

  for (const key of ['1', '3', '4']) await p.page.locator(`[data-tab="${key}"] [data-close-tab]`).click();
  await p.page.locator('[data-no-tabs]').waitFor();

  // every answer of this bridge is terminal 1, so one tab at a time
  for (const [reason, text] of [
    ['exit:0', 'The shell ended (exit code 0).'],
    ['other', 'The terminal closed (other).']
  ]) {
    const opened = (await callsOf(p, 'terminal_open')).length;
    await p.page.locator('[data-first-terminal]').click();
    await waitCalls(p, 'terminal_open', opened + 1);
    await p.page.locator('[data-tab]').last().waitFor();
    const key = await p.page.locator('[data-tab]').last().getAttribute('data-tab');
    await p.page.waitForFunction((k) => document.querySelector(`[data-term-host="${k}"] .xterm-rows`) !== null, key);
    await emit(p, 'terminal-closed', { id: 5, term: 1, reason });
    await p.page.locator('[data-tab-closed]').filter({ hasText: text }).waitFor();
    await waitScreen(p, key, text);
    await p.page.locator(`[data-tab="${key}"] [data-close-tab]`).click();
    await p.page.locator('[data-no-tabs]').waitFor();
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Ctrl+Shift+C without a selection reaches the shell; Ctrl+Shift+V pastes 100 KB in slices', async () => {
  const paste = 'a'.repeat(100_000);
  const p = await openTerminal({ read_clipboard_text: { ok: paste } });
  await p.page.locator('[data-tab="1"]').waitFor();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'terminal_open'));
  await emit(p, 'terminal-opened', { id: 5, term: 1 });
  await p.page.locator('[data-tab="1"][data-state="open"]').waitFor();
  await p.page.locator('[data-term-host="1"] .xterm-helper-textarea').focus();
  // without a selection the keys go to the widget, not to the clipboard
  await p.page.keyboard.press('Control+Shift+C');
  await p.page.keyboard.type('x');
  await waitCalls(p, 'terminal_input', 1);
  assert.deepEqual((await callsOf(p, 'terminal_input')).map((c) => Buffer.from(c.data, 'base64').toString()), ['x']);
  assert.equal((await callsOf(p, 'write_clipboard_text')).length, 0);
  // with one, they copy it
  await emit(p, 'terminal-data', { id: 5, term: 1, data: b64('hello world\r\n') });
  await waitScreen(p, 1, 'hello world');
  const row = await p.page.locator('[data-term-host="1"] .xterm-rows > div').first().boundingBox();
  await p.page.mouse.dblclick(row.x + 12, row.y + row.height / 2);
  await p.page.keyboard.press('Control+Shift+C');
  await waitCalls(p, 'write_clipboard_text', 1);
  assert.deepEqual(await callsOf(p, 'write_clipboard_text'), [{ text: 'hello' }]);
  assert.equal((await callsOf(p, 'terminal_input')).length, 1);

  await p.page.keyboard.press('Control+Shift+V');
  await waitCalls(p, 'terminal_input', 5);
  const slices = (await callsOf(p, 'terminal_input')).slice(1).map((c) => Buffer.from(c.data, 'base64'));
  assert.deepEqual(
    slices.map((s) => s.length),
    [32_768, 32_768, 32_768, 100_000 - 3 * 32_768]
  );
  assert.equal(Buffer.concat(slices).toString(), paste);
  await p.close();
});

test('terminal-only: the password form retries, a reconnect with no tab open opens exactly one', async () => {
  const password = { state: 'password', error: '', transport: '', viewOnly: false, noScreen: false };
  const p = await openTerminal({ terminal_session_state: { ok: password } }, { standalone: true });
  await p.page.locator('[data-password-form]').waitFor();
  assert.match(await p.page.locator('[data-password-form]').innerText(), /This computer asks for a password\./);
  assert.equal(await p.page.locator('[data-footer]').innerText(), 'Waiting for the password');
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`terminal-password-${theme}`);
  }
  await p.page.locator('[data-password]').fill('s3cret');
  await p.page.locator('[data-connect]').click();
  await waitCalls(p, 'terminal_session_retry', 1);
  assert.deepEqual((await callsOf(p, 'terminal_session_retry'))[0], { id: 5, password: 's3cret' });

  await p.page.waitForFunction(() => window.__fake.listeners('terminal-session') > 0);
  const connected = { ...password, state: 'connected', transport: 'relay' };
  await emit(p, 'terminal-session', { id: 5, conn: connected });
  await p.page.locator('[data-tab="1"]').waitFor();
  assert.equal(await p.page.locator('[data-footer]').innerText(), 'Connected · Relay · End-to-end encrypted');
  await emit(p, 'terminal-session', { id: 5, conn: { ...password, state: 'closed', error: '' } });
  await p.page.locator('[data-tab="1"][data-state="closed"]').waitFor();
  assert.match(await p.page.locator('[data-closed]').innerText(), /The terminal is disconnected\./);
  await p.page.locator('[data-retry]').click();
  await waitCalls(p, 'terminal_session_retry', 2);
  await emit(p, 'terminal-session', { id: 5, conn: connected });
  await p.page.locator('[data-tab="2"]').waitFor();
  // The tab shows before its terminal is asked for: wait for the open itself.
  await waitCalls(p, 'terminal_open', 2);
  await emit(p, 'terminal-session', { id: 5, conn: connected });
  assert.equal((await callsOf(p, 'terminal_open')).length, 2);
  assert.equal(await p.page.locator('[data-tab]').count(), 2);
  await p.page.locator('[data-open-screen]:not([disabled])').click();
  await waitCalls(p, 'terminal_session_open_screen', 1);
  assert.deepEqual(p.problems, []);
  await p.close();
});
