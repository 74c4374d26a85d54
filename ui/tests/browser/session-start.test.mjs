// A connect through the main window's frame over the fake shell bridge: the connecting overlay,
// the host password prompt, the transport step, the active tab, the connection error flash and
// the sign-in gate.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { PLAY, SIGNED_IN } from './frame-fixtures.mjs';
import { bootDone, emit, listening, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function signedIn(answers = {}, options = {}) {
  const p = await openPage(env, '/', {
    bridge: { answers: { account_status: { ok: SIGNED_IN }, go_online: { ok: '111 222 333' }, ...answers } },
    ...options
  });
  await bootDone(p.page);
  await listening(p.page, 'auth-prompt');
  return p;
}

test('open-screen runs a connect: overlay, password prompt, relay step, active tab', async () => {
  const p = await signedIn({ start_remote_play: { defer: true } });
  const { page } = p;
  assert.ok(await emit(page, 'open-screen', { id: '123456789', name: 'Office' }));
  const overlay = page.locator('[data-connecting="123456789"]');
  await overlay.waitFor();
  assert.equal(await overlay.locator('h2').innerText(), 'Office');
  assert.match(await overlay.innerText(), /123456789 · Remote desktop/);
  await page.waitForFunction(() => window.__fake.waiting('start_remote_play') === 1);
  const [start] = await callsOf(p, 'start_remote_play');
  assert.deepEqual(start, {
    target: '123456789',
    port: 9000,
    codec: 'auto',
    encoder: 'auto',
    gamepad: true,
    gameMode: false,
    quality: 'auto',
    touchpadAsMouse: true,
    displayIdx: null,
    windowHwnd: null,
    password: null,
    linkId: null
  });

  // another target's phase changes nothing; this one's says relay
  await emit(page, 'conn-phase', { target: '987654321', transport: 'relay' });
  await page.waitForTimeout(50);
  assert.equal(await overlay.locator('[data-step="1"]').getAttribute('data-state'), 'active');
  assert.equal(await overlay.locator('[data-step="1"] .label').innerText(), 'Connecting…');
  await emit(page, 'conn-phase', { target: '123456789', transport: 'relay' });
  await overlay.locator('[data-step="1"][data-state="done"]').waitFor();
  assert.equal(await overlay.locator('[data-step="1"] .label').innerText(), 'Connected via relay');

  // the host asks for a password
  await emit(page, 'auth-prompt', { req: 4, peer: '123456789' });
  const dialog = page.getByRole('dialog', { name: 'Host password' });
  await dialog.waitFor();
  await overlay.locator('[data-step="2"] .label', { hasText: 'Waiting for host approval…' }).waitFor();
  const field = dialog.getByLabel('Host password');
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Host password');
  assert.equal(await field.getAttribute('type'), 'password');
  await dialog.getByRole('button', { name: 'Show the password' }).click();
  assert.equal(await field.getAttribute('type'), 'text');
  await field.fill('abcd-efgh');
  await field.press('Enter');
  await dialog.getByRole('button', { name: 'Checking…' }).waitFor();
  assert.ok(await field.isDisabled());
  assert.deepEqual(await callsOf(p, 'submit_password'), [{ req: 4, password: 'abcd-efgh' }]);
  await p.shot('connect-prompt-checking');

  // the host asks again: wrong password, the text stays
  await emit(page, 'auth-prompt', { req: 5, peer: '123456789' });
  await dialog.getByRole('alert').filter({ hasText: 'Wrong password, try again.' }).waitFor();
  assert.equal(await field.inputValue(), 'abcd-efgh');
  // the kept text is selected, so that a retyped password replaces it instead of joining it
  await page.waitForFunction(() => {
    const f = document.querySelector('[data-password-prompt] input');
    return f === document.activeElement && f.selectionStart === 0 && f.selectionEnd === f.value.length;
  });
  await page.keyboard.type('right-pass');
  assert.equal(await field.inputValue(), 'right-pass');
  await dialog.getByRole('button', { name: 'Send' }).click();
  assert.deepEqual((await callsOf(p, 'submit_password')).at(-1), { req: 5, password: 'right-pass' });

  // the start returns: the prompt closes and the tab is active
  await page.evaluate((info) => window.__fake.settle('start_remote_play', { ok: info }), PLAY);
  await dialog.waitFor({ state: 'detached' });
  const layer = page.locator('[data-layer][data-phase="active"]');
  await layer.waitFor();
  assert.equal(await page.locator('[data-tab="0"]').getAttribute('class').then((c) => c.includes('active')), true);
  assert.equal(await layer.locator('[data-session-view]').getAttribute('data-active'), 'true');
  assert.deepEqual(p.problems, []);
  await p.close();
});

// A connect to 123456789 that the backend never answers, on the page's controlled clock.
async function hangingConnect() {
  const p = await signedIn({ start_remote_play: { hang: true } });
  await p.page.clock.install();
  await emit(p.page, 'open-screen', { id: '123456789' });
  const overlay = p.page.locator('[data-connecting="123456789"]');
  await overlay.waitFor();
  return { p, page: p.page, overlay };
}

test('the slow hint shows after 12 s without an answer', async () => {
  const { p, page, overlay } = await hangingConnect();
  assert.equal(await overlay.locator('h2').innerText(), 'Remote device');
  await page.clock.runFor(11_000);
  assert.equal(await page.locator('.slow-hint').count(), 0);
  await page.clock.runFor(1_500);
  await page.locator('.slow-hint', { hasText: 'Taking longer than expected' }).waitFor();
  await p.shot('connect-overlay-slow');
  // cancel ends the tab
  await overlay.getByRole('button', { name: 'Cancel' }).click();
  await overlay.waitFor({ state: 'detached' });
  await p.close();
});

test('while the host asks its user the overlay waits for approval without the slow hint', async () => {
  const { p, page, overlay } = await hangingConnect();
  await emit(page, 'conn-phase', { target: '123456789', transport: 'direct' });
  await emit(page, 'auth-prompt', { req: 8, peer: '123 456 789' });
  await page.getByRole('dialog', { name: 'Host password' }).waitFor();
  await page.clock.runFor(13_000);
  assert.equal(await overlay.getAttribute('data-slow'), 'true');
  assert.equal(await overlay.locator('[data-step="2"] .label').innerText(), 'Waiting for host approval…');
  assert.equal(await overlay.locator('[data-step="2"]').getAttribute('data-state'), 'active');
  assert.equal(await page.locator('.slow-hint').count(), 0);
  await p.shot('connect-overlay-awaiting');
  await p.close();
});

test('a failed start flashes the mapped text until it is closed', async () => {
  const p = await signedIn({ start_remote_play: { err: 'relay did not respond (is it reachable?)' } });
  const { page } = p;
  await emit(page, 'open-screen', { id: '123456789', name: 'Office' });
  const flash = page.locator('[data-flash]');
  await flash.waitFor();
  assert.equal(
    await flash.locator('.flash-text').innerText(),
    'Could not reach the relay server — check your internet connection and the relay setting.'
  );
  assert.equal(await page.locator('[data-layer="0"]').count(), 0);
  await flash.getByRole('button', { name: 'Close' }).click();
  await flash.waitFor({ state: 'detached' });
  await p.close();
});

test('the sign-in gate: the guest button starts guest mode; a 429 shows the too-many text', async () => {
  const gateStatus = { ...SIGNED_IN, signed_in: false, user: null, server: 'https://account.test' };
  const p = await openPage(env, '/', {
    bridge: { answers: { account_status: { ok: gateStatus }, account_guest_start: { err: { status: 429, detail: 'slow down' } } } }
  });
  const { page } = p;
  await bootDone(page);
  const gate = page.locator('[data-gate]');
  await gate.waitFor();
  assert.match(await gate.innerText(), /Your computers, from any place\./);
  assert.match(await gate.innerText(), /account\.test/);
  await p.shot('gate');
  await gate.getByRole('button', { name: 'Get help without an account' }).click();
  await gate.getByRole('alert').filter({ hasText: 'Too many attempts. Wait a moment, then try again.' }).waitFor();
  assert.deepEqual(await callsOf(p, 'account_guest_start'), [{ server: 'https://account.test' }]);
  await page.evaluate((s) => window.__fake.answer('account_guest_start', { ok: s }), { ...gateStatus, guest: true });
  await gate.getByRole('button', { name: 'Get help without an account' }).click();
  await gate.waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-window="main"]').getAttribute('data-account-mode'), 'guest');
  assert.equal(await page.locator('[data-title]').innerText(), 'Get help');
  assert.equal(await page.locator('[data-split-button]').count(), 0);
  await p.close();
});

test('cancel sends null and the next prompt opens empty; a finished connect closes its prompt', async () => {
  const p = await signedIn({ start_remote_play: { defer: true } });
  const { page } = p;
  await emit(page, 'open-screen', { id: '192.168.1.5:50311', name: 'Lab' });
  await emit(page, 'open-screen', { id: '987654321', name: 'Den' });
  await page.waitForFunction(() => window.__fake.waiting('start_remote_play') === 2);
  await emit(page, 'auth-prompt', { req: 1, peer: '987654321' });
  await emit(page, 'auth-prompt', { req: 2, peer: '192.168.1.5' });
  const dialog = page.getByRole('dialog', { name: 'Host password' });
  const field = dialog.getByLabel('Host password');
  await field.fill('typed');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await callsOf(p, 'submit_password'), [{ req: 1, password: null }]);
  await page.waitForFunction(() => document.querySelector('[aria-label="Host password"]')?.value === '');
  assert.equal(await field.inputValue(), '');
  // the connect to the address with a port fails: its prompt for the bare address goes away
  await page.evaluate(() => window.__fake.settle('start_remote_play', { err: 'Connection denied.' }));
  await dialog.waitFor({ state: 'detached' });
  // the flash waits on the Home tab while another tab is active
  const flash = page.locator('[data-flash] .flash-text', { hasText: 'Connection denied.' });
  await flash.waitFor({ state: 'attached' });
  assert.equal(await page.locator('[data-layer="1"]').isVisible(), true);
  await page.locator('[data-tab="home"]').click();
  await flash.waitFor();
  await p.close();
});
