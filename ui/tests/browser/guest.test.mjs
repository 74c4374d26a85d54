// The guest panel over the fake shell bridge and in preview mode: the offline state, the local
// address, the default password, the consent switches, signing in again, and its session links.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { SIGNED_IN } from './frame-fixtures.mjs';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const GUEST = {
  ...SIGNED_IN,
  signed_in: false,
  guest: true,
  user: null,
  allow_agent: false,
  allow_shell: false,
  guest_agent: { allow_agent: false, allow_shell: false, accounts: [] }
};
const ONLINE = {
  account_status: { ok: GUEST },
  get_config: { ok: { unattended_access: false, connect_password: '', guest_terminal: false } },
  go_online: { ok: '418 270 936' },
  session_password: { ok: 'k7Qm-x2' },
  new_password: { ok: 'p4Zr-8w' },
  session_link_list: { ok: [] },
  local_ip: { ok: '192.168.1.10' },
  node_port: { ok: 21118 }
};
const MIN = 60_000;
const HOUR = 60 * MIN;

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function guestPanel(answers = {}, options = {}) {
  const p = await openPage(env, '/', { ...options, bridge: { answers: { ...ONLINE, ...answers } } });
  await bootDone(p.page);
  const panel = p.page.locator('[data-guest-panel]');
  await panel.waitFor();
  return { p, page: p.page, panel };
}

test('offline: dashes for the id and password, nothing to copy, no sharing', async () => {
  const { p, panel } = await guestPanel({ go_online: { err: 'The relay did not answer.' } });
  await panel.locator('[data-guest-offline]').waitFor();
  assert.equal(await panel.locator('[data-guest-id]').innerText(), '— — —');
  assert.equal(await panel.locator('[data-guest-pw]').innerText(), '—');
  for (const control of ['[data-copy="id"]', '[data-copy="password"]', '[data-guest-newpw]', '[data-link-share]']) {
    assert.equal(await panel.locator(control).isDisabled(), true, control);
  }
  assert.equal(await panel.locator('[data-copy="address"]').count(), 0, 'no address while offline');
  assert.equal(await panel.locator('[data-link-help]').innerText(), 'Go online to share a link.');
  assert.match(await panel.locator('[data-guest-offline]').innerText(), /This computer is not online\. Your helper cannot connect now\./);
  assert.equal(await panel.locator('[data-host-status]').getAttribute('data-host-status'), 'offline');
  await p.shot('guest-offline');
  await p.close();
});

test('online: the grouped id, the password and a new one', async () => {
  const { p, panel } = await guestPanel();
  await panel.locator('[data-host-status="online"]').waitFor();
  assert.equal(await panel.locator('[data-guest-id]').innerText(), '418 270 936');
  await panel.locator('[data-guest-pw]', { hasText: 'k7Qm-x2' }).waitFor();
  await panel.locator('[data-copy="id"]').click();
  await panel.locator('[data-guest-newpw]').click();
  await panel.locator('[data-guest-pw]', { hasText: 'p4Zr-8w' }).waitFor();
  assert.deepEqual((await callsOf(p, 'write_clipboard_text'))[0], { text: '418270936' });
  await p.shot('guest-online');
  await p.close();
});

test('online: the local address for a helper on the same network, as the Connect view shows it, copied', async () => {
  const { p, page, panel } = await guestPanel();
  await panel.locator('[data-host-status="online"]').waitFor();
  const address = panel.locator('[data-copy="address"]');
  assert.equal(await address.locator('[data-address]').innerText(), '192.168.1.10:21118');
  assert.equal(await address.getAttribute('aria-label'), 'Copy address');
  await address.click();
  await address.locator('[data-icon="check"]').waitFor();
  assert.deepEqual(await callsOf(p, 'write_clipboard_text'), [{ text: '192.168.1.10:21118' }]);
  // a new node port shows at once
  await page.waitForFunction(() => window.__fake.listeners('node-port') > 0);
  await page.evaluate(() => window.__fake.emit('node-port', 40000));
  await address.locator('[data-address]', { hasText: '192.168.1.10:40000' }).waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the default password: 7 characters refused, 8 sent, trimmed, blank removes', async () => {
  const { p, panel } = await guestPanel();
  const section = panel.locator('[data-default-pw]');
  assert.equal(await section.locator('[data-default-pw-none]').innerText(), 'Not set');
  await section.getByRole('button', { name: 'Set a password' }).click();
  const input = section.getByLabel('New default password');
  await p.page.waitForFunction(() => document.activeElement?.hasAttribute('data-default-pw-input'));
  await input.fill('1234567');
  await input.press('Enter');
  await section.getByRole('alert').filter({ hasText: 'The default password must have 8 characters or more.' }).waitFor();
  assert.deepEqual(await callsOf(p, 'account_guest_set_password'), []);
  await input.fill('  12345678  ');
  await input.press('Enter');
  await section.locator('[data-default-pw-value]').waitFor();
  assert.equal(await section.locator('[data-default-pw-value]').innerText(), '••••••••');
  await section.getByRole('button', { name: 'Show the password' }).click();
  assert.equal(await section.locator('[data-default-pw-value]').innerText(), '12345678');
  await section.getByRole('button', { name: 'Remove' }).click();
  await section.locator('[data-default-pw-none]').waitFor();
  assert.deepEqual(await callsOf(p, 'account_guest_set_password'), [{ password: '12345678' }, { password: '' }]);
  await p.close();
});

test('two quick presses of the AI switch send one command; the answer shows the second switch', async () => {
  const { p, page, panel } = await guestPanel({ account_set_allow_agent: { defer: true } });
  const ai = panel.getByRole('switch', { name: 'Allow AI agents to control this computer' });
  await ai.waitFor();
  await ai.evaluate((el) => {
    el.click();
    el.click();
  });
  await page.waitForFunction(() => window.__fake.waiting('account_set_allow_agent') === 1);
  const on = { ...GUEST, allow_agent: true, guest_agent: { allow_agent: true, allow_shell: false, accounts: [{ id: 'h1', name: 'Sam', email: 'sam@help.test' }] } };
  await page.evaluate((s) => window.__fake.settle('account_set_allow_agent', { ok: s }), on);
  await panel.getByRole('switch', { name: 'Also allow commands and files' }).waitFor();
  assert.deepEqual(await callsOf(p, 'account_set_allow_agent'), [{ allow: true }]);
  assert.match(await panel.locator('[data-guest-account="h1"]').innerText(), /Sam\s+sam@help\.test/);
  await p.close();
});

test('"Sign in" leaves at once without incoming connections', async () => {
  const { p, page, panel } = await guestPanel({ account_guest_leave: { ok: { ...GUEST, guest: false } } });
  await panel.locator('[data-guest-signin]').click();
  await page.locator('[data-gate]').waitFor();
  assert.equal((await callsOf(p, 'account_guest_leave')).length, 1);
  await p.close();
});

test('"Sign in" asks first while a helper is connected', async () => {
  const { p, page, panel } = await guestPanel({ account_guest_leave: { ok: { ...GUEST, guest: false } } });
  await page.waitForFunction(() => window.__fake.listeners('session') > 0);
  await page.evaluate(() => window.__fake.emit('session', { kind: 'connected', sid: 4, peer: '111222333' }));
  await panel.locator('[data-guest-signin]').click();
  const confirm = panel.locator('[data-guest-leave-confirm]');
  assert.equal(await confirm.innerText(), 'Sign in ends the connections to this computer.');
  await panel.getByRole('button', { name: 'Cancel' }).last().click();
  await panel.locator('[data-guest-signin]').click();
  assert.deepEqual(await callsOf(p, 'account_guest_leave'), []);
  await panel.getByRole('button', { name: 'End them and sign in' }).click();
  await page.locator('[data-gate]').waitFor();
  await p.close();
});

test('session links: time left, a new link copied at once, a link without address, a failed revoke', async () => {
  const { p, page, panel } = await guestPanel(
    {
      session_link_create: { ok: { id: 'new', url: 'https://links.test/j/new#secret', expires_at: 0, created_at: 0, ask: false } },
      session_link_revoke: { err: { status: null, detail: 'offline' } }
    }
  );
  const now = await page.evaluate(() => Date.now());
  const link = (id, left, url = `https://links.test/j/${id}#s`) => ({ id, url, expires_at: now + left, created_at: now, ask: true });
  const listed = [link('a', 59.5 * MIN), link('b', 47.4 * HOUR), link('c', 47.6 * HOUR), link('d', 7 * 24 * HOUR, null)];
  await page.evaluate((list) => {
    window.__fake.answer('session_link_list', { ok: list });
    window.__fake.emit('session-links', null);
  }, listed);
  const left = panel.locator('[data-link-left]');
  await panel.locator('[data-link="d"]').waitFor();
  assert.deepEqual(
    (await left.allInnerTexts()).map((s) => s.trim()),
    ['1 h left · Asks you first', '47 h left · Asks you first', '2 days left · Asks you first', '7 days left · Asks you first']
  );
  assert.equal(await panel.locator('[data-link="d"] [data-link-nocopy]').innerText(), 'Make a new link to copy it again');
  assert.equal(await panel.locator('[data-link="d"] [data-link-copy]').count(), 0);

  await panel.locator('[data-link-share]').click();
  await panel.locator('[data-link-expiry]').selectOption({ label: '1 hour' });
  await panel.locator('[data-link-ask]').uncheck();
  await panel.locator('[data-link-create]').click();
  await panel.locator('[data-link="new"] [data-copied="true"]').waitFor();
  assert.deepEqual(await callsOf(p, 'session_link_create'), [{ expiresIn: 3600, ask: false }]);
  assert.deepEqual((await callsOf(p, 'write_clipboard_text')).at(-1), { text: 'https://links.test/j/new#secret' });
  assert.equal(await panel.locator('[data-link]').first().getAttribute('data-link'), 'new');
  await p.shot('guest-links');

  await panel.locator('[data-link="a"] [data-link-revoke]').click();
  await panel.getByRole('alert').filter({ hasText: 'Cannot connect to the account server.' }).waitFor();
  await panel.locator('[data-link="a"]').waitFor();
  assert.deepEqual(await callsOf(p, 'session_link_revoke'), [{ id: 'a' }]);
  await p.close();
});

test('preview: guest mode with AI agents and a link made in the mock', async () => {
  const p = await openPage(env, '/?guest&ai');
  await bootDone(p.page);
  const panel = p.page.locator('[data-guest-panel]');
  await panel.locator('[data-host-status="online"]').waitFor();
  assert.equal(await panel.locator('[data-guest-id]').innerText(), '418 270 936');
  await panel.locator('[data-guest-account="helper-1"]').waitFor();
  await panel.locator('[data-link-share]').click();
  await panel.locator('[data-link-create]').click();
  await panel.locator('[data-link-url]').waitFor();
  assert.match(await panel.locator('[data-link-left]').innerText(), /^24 h left · Asks you first/);
  await p.shot('guest-preview');
  assert.deepEqual(p.problems, []);
  await p.close();
});
