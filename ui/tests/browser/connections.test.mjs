// The Connections view and the host toasts over the fake shell bridge, on a paused page clock:
// rows from the list and from events, notes, view-only, the chat dialog and the toast stack.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDoneOnClock, emit, openPage, setUp } from './harness.mjs';
import { HOST, SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const text = (loc) => loc.innerText().then((s) => s.replace(/\s+/g, ' ').trim());

async function main(answers = {}, status = SIGNED_IN) {
  const p = await openPage(env, '/', {
    clock: 'paused',
    bridge: { answers: { account_status: { ok: status }, ...HOST, list_connections: { ok: [] }, chat_log: { ok: [] }, ...answers } }
  });
  await bootDoneOnClock(p.page);
  await p.page.waitForFunction(() => window.__fake.listeners('host-chat') > 0 && window.__fake.listeners('session') > 0);
  return p;
}

/** Rows the backend lists, with `since_ms` relative to the page clock. */
async function listRows(p, rows) {
  const now = await p.page.evaluate(() => Date.now());
  const list = rows.map((r) => ({ view_only: false, mode: 'remote', ...r, since_ms: now - (r.ago ?? 0) }));
  await p.page.evaluate((l) => window.__fake.answer('list_connections', { ok: l }), list);
}

test('the full view: empty, rows from the list and from events, notes, elapsed time, view-only', async () => {
  const p = await main({ set_view_only: { defer: true } });
  const { page } = p;
  await page.locator('[data-nav="connections"]').click();
  await page.locator('[data-connections] [data-conns-empty]').waitFor();
  assert.match(await text(page.locator('[data-connections]')), /No active connections A device shows here/);
  await p.shot('connections-empty');

  await listRows(p, [
    { sid: 3, peer: '111222333', ago: 3_660_000, name: 'Ann', client_id: '999888777' },
    { sid: 4, peer: '111222333', ago: 65_000, name: 'Ann', mode: 'game' },
    { sid: 9, peer: '10.0.0.5:4000' }
  ]);
  // a connected event before the list has it: the event's time stays
  await emit(page, 'session', { kind: 'connected', peer: '10.0.0.5:4000', sid: 9, detail: '' });
  await page.locator('[data-incoming="4"]').waitFor();
  await emit(page, 'session', { kind: 'connected', peer: '111222333', sid: 3, detail: '' });
  const row = (sid) => page.locator(`[data-incoming="${sid}"]`);
  assert.equal(await row(3).count(), 1);
  assert.equal(await text(row(3).locator('[data-row-name]')), 'Ann · session 1/2');
  assert.equal(await text(row(4).locator('[data-row-name]')), 'Ann · session 2/2 Game');
  assert.equal(await text(row(9).locator('[data-row-name]')), 'Remote device');
  assert.equal(await text(row(3).locator('[data-row-line]')), '111 222 333 · 1h 1m');
  assert.equal(await text(row(9).locator('[data-row-line]')), '10.0.0.5:4000 · 0s');
  assert.match(await text(row(3)), /Reported ID \(unverified\): 999 888 777/);
  await page.clock.runFor(61_000);
  assert.equal(await text(row(9).locator('[data-row-line]')), '10.0.0.5:4000 · 1m');
  assert.equal(await page.locator('[data-conns-kicker]').textContent(), 'Connections · 3 live');

  await emit(page, 'terminal-access', { sid: 9, kind: 'open', peer: 'x' });
  await emit(page, 'terminal-access', { sid: 3, kind: 'close', peer: 'x' });
  await emit(page, 'fs-access', { sid: 9, kind: 'denied', peer: 'x', path: '/etc/shadow' });
  await emit(page, 'host-recording', { sid: 4, client: true, host: true, file: '' });
  await emit(page, 'annot-sessions', [9]);
  await row(9).locator('[data-fs-note]').waitFor();
  assert.match(await text(row(9)), /1 terminal\(s\) open on this computer/);
  assert.equal(await text(row(9).locator('[data-fs-note]')), 'Asked for a protected file (refused): /etc/shadow');
  assert.doesNotMatch(await text(row(3)), /terminal/);
  // the viewer's recording mark sits on the first of its rows, where the viewer's rows begin
  assert.match(await text(row(3).locator('[data-row-name]')), /Records$/);
  assert.match(await text(row(4).locator('[data-row-name]')), /Game Recorded here$/);
  assert.match(await text(row(9)), /Draws on your screen Clear the drawing/);
  await p.shot('connections-filled');

  // two quick clicks on the view-only switch send one command
  const toggle = row(9).locator('[data-view-only-toggle]');
  await toggle.dispatchEvent('click');
  await toggle.dispatchEvent('click');
  await page.waitForFunction(() => window.__fake.waiting('set_view_only') === 1);
  assert.deepEqual(await callsOf(p, 'set_view_only'), [{ sid: 9, on: true }]);
  await page.evaluate(() => window.__fake.settle('set_view_only', { ok: null }));
  await page.locator('[data-incoming="9"][data-view-only] [data-view-only-toggle][aria-pressed="true"]').waitFor();
  assert.equal(await row(9).getByRole('button', { name: 'Files' }).isDisabled(), true);

  await page.evaluate(() => window.__fake.answer('set_view_only', { err: 'The peer has gone.' }));
  await toggle.click();
  const note = page.locator('[data-control-error][role="alert"]');
  await note.waitFor();
  assert.equal(await note.innerText(), 'Could not change remote control: The peer has gone.');

  await row(9).locator('[data-disconnect]').click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'disconnect_peer'));
  await emit(page, 'session', { kind: 'disconnected', peer: '10.0.0.5:4000', sid: 9, detail: '' });
  await row(9).waitFor({ state: 'detached' });
  await p.close();
});

test('a viewer known by its address, a clipboard item it took and a drop it made, told from this side', async () => {
  const p = await main();
  const { page } = p;
  await page.locator('[data-nav="connections"]').click();
  await listRows(p, [{ sid: 12, peer: '10.81.0.3:58111', name: 'vm', client_id: '123456789' }]);
  await emit(page, 'session', { kind: 'connected', peer: '10.81.0.3:58111', sid: 12, detail: '' });
  const row = page.locator('[data-incoming="12"]');
  await row.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-incoming="12"] [data-row-name]')?.textContent.includes('vm'));
  assert.equal(await text(row.locator('[data-row-name]')), 'vm · not verified');
  assert.equal(await text(row.locator('[data-row-line]')), 'Reported ID (unverified): 123 456 789 · 0s');
  assert.equal(await row.locator('[data-row-line]').getAttribute('title'), '10.81.0.3:58111');

  await emit(page, 'fs-access', { sid: 12, kind: 'get', peer: 'vm', path: 'clipboard image 120×80' });
  await row.locator('[data-fs-note]').waitFor();
  assert.equal(await text(row.locator('[data-fs-note]')), 'vm took the clipboard image 120×80');
  await emit(page, 'session', { kind: 'drop', peer: 'vm', sid: 12, detail: '2 files in /home/u/.cache/dev.quillory.app/drops/4' });
  await row.locator('[data-drop-note]').waitFor();
  assert.equal(
    await text(row.locator('[data-drop-note]')),
    'vm dropped 2 files on this screen. They are kept in /home/u/.cache/dev.quillory.app/drops/4'
  );
  await p.close();
});

test('the chat dialog: focus kept, unread only while closed, a failed line comes back, Escape closes', async () => {
  const p = await main({ host_send_chat: { err: 'Peer gone' } });
  const { page } = p;
  await listRows(p, [{ sid: 3, peer: '111222333', name: 'Ann' }]);
  await emit(page, 'session', { kind: 'stream', peer: '111222333', sid: 3, detail: '' });
  await page.locator('[data-nav="connections"]').click();
  const row = page.locator('[data-incoming="3"]');
  await row.waitFor();
  await emit(page, 'host-chat', { peer: '111222333', text: 'hello there' });
  await row.locator('[data-unread]', { hasText: '1' }).waitFor();
  const toasts = page.locator('[data-host-toasts] [data-toast]');
  assert.equal(await toasts.count(), 1);

  await row.locator('[data-chat-open]').click();
  const dialog = page.locator('[data-chat-dialog]');
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-chat-input')), true);
  assert.equal(await row.locator('[data-unread]').count(), 0);
  assert.match(await text(dialog.locator('[data-chat-log]')), /hello there/);

  // a line while the dialog is open: no unread count, no toast
  await emit(page, 'host-chat', { peer: '111222333', text: 'second line' });
  await dialog.locator('[data-chat-log]', { hasText: 'second line' }).waitFor();
  assert.equal(await toasts.count(), 1);

  await page.keyboard.type('are you there?');
  await page.keyboard.press('Enter');
  await dialog.locator('[data-chat-error]', { hasText: 'Peer gone' }).waitFor();
  assert.equal(await dialog.locator('[data-chat-input]').inputValue(), 'are you there?');
  assert.deepEqual(await callsOf(p, 'host_send_chat'), [{ sid: 3, text: 'are you there?' }]);

  for (let i = 0; i < 6; i++) await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[data-chat-dialog]')), true);
  await p.shot('connections-chat');

  await page.evaluate(() => window.__fake.answer('host_send_chat', { ok: null }));
  await dialog.locator('[data-chat-input]').focus();
  await page.keyboard.press('Enter');
  await dialog.locator('.msg.me', { hasText: 'are you there?' }).waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await emit(page, 'host-chat', { peer: '111222333', text: 'after' });
  await row.locator('[data-unread]', { hasText: '1' }).waitFor();
  await p.close();
});

test('host toasts: at most four, gone after 9 s, no file toast for a bare session number', async () => {
  const p = await main();
  const { page } = p;
  await listRows(p, [{ sid: 3, peer: '111222333', name: 'Ann' }]);
  await emit(page, 'session', { kind: 'stream', peer: '111222333', sid: 3, detail: '' });
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'list_connections').length >= 2);
  const toasts = page.locator('[data-host-toasts] [data-toast]');

  await emit(page, 'file-recv', { peer: '7', name: 'from-a-session.txt', bytes: 3, ok: true, xferId: 1 });
  await emit(page, 'file-recv', { peer: '111222333', name: 'plan.pdf', bytes: 3, ok: true, xferId: 2 });
  await emit(page, 'file-recv', { peer: '10.0.0.5:4000', name: 'broken.bin', bytes: 3, ok: false, xferId: 3 });
  await emit(page, 'clipboard', { peer: '111222333', text: 'copied text '.repeat(10) });
  await toasts.nth(2).waitFor();
  assert.deepEqual(await toasts.evaluateAll((els) => els.map((e) => e.dataset.toast)), ['file', 'fileFail', 'clip']);
  assert.equal(await text(toasts.nth(0).locator('[data-toast-title]')), 'Ann sent a file: plan.pdf');
  assert.equal(await text(toasts.nth(1).locator('[data-toast-title]')), '10.0.0.5:4000 file transfer failed: broken.bin');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'write_clipboard_text'));

  await page.clock.runFor(5_000);
  await emit(page, 'host-chat', { peer: '111222333', text: 'one' });
  await emit(page, 'host-chat', { peer: '111222333', text: 'two' });
  await toasts.nth(3).waitFor();
  assert.deepEqual(await toasts.evaluateAll((els) => els.map((e) => e.dataset.toast)), ['fileFail', 'clip', 'chat', 'chat']);
  await p.shot('host-toasts');

  await page.clock.runFor(4_000);
  assert.deepEqual(await toasts.evaluateAll((els) => els.map((e) => e.dataset.toast)), ['chat', 'chat']);
  await toasts.nth(0).locator('[data-toast-act]').click();
  await page.locator('[data-connections]').waitFor();
  assert.equal(await toasts.count(), 1);
  await page.clock.runFor(5_000);
  assert.equal(await toasts.count(), 0);
  await p.close();
});

test('the compact form in the guest panel', async () => {
  const p = await main({}, { ...SIGNED_IN, signed_in: false, guest: true, user: null });
  const { page } = p;
  const view = page.locator('[data-connections][data-compact]');
  await view.waitFor();
  assert.match(await text(view), /Connected to this computer No active connections/);
  await p.shot('connections-compact-empty');
  await listRows(p, [
    { sid: 3, peer: '111222333', name: 'Ann' },
    { sid: 5, peer: '444555666', view_only: true }
  ]);
  await emit(page, 'session', { kind: 'stream', peer: '111222333', sid: 3, detail: '' });
  await view.locator('[data-incoming="5"]').waitFor();
  assert.equal(await view.locator('[data-incoming="5"]').getByRole('button', { name: 'Shared box' }).isDisabled(), true);
  assert.match(await text(view.locator('[data-incoming="5"]')), /File sharing is unavailable while this client has view-only access/);
  await p.shot('connections-compact-filled');
  await p.close();
});
