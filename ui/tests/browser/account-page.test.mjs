// The Settings view's account page and the Devices view's vault note over the fake shell bridge:
// the SSO-only account, this device without a record, the device rows, the password checks, the
// saved notice, and the vault's 409 with "Start again".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, openSettingsTab, setUp } from './harness.mjs';
import { HOST, SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const DEVICES = [
  { id: 'd1', name: 'This Mac', platform: 'macos', relay_id: '418270936', online: true, current: true },
  { id: 'd2', name: 'Office PC', platform: 'windows', relay_id: '552918604', online: false, current: false, allow_agent: true }
];

function answers(status, extra = {}) {
  return {
    account_status: { ok: status },
    ...HOST,
    account_devices: { ok: DEVICES },
    ...extra
  };
}

async function openAccount(status, extra = {}) {
  const p = await openPage(env, '/', { bridge: { answers: answers(status, extra) } });
  await bootDone(p.page);
  await openSettingsTab(p.page, 'account');
  await p.page.locator('[data-account-page]').waitFor();
  return p;
}

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);

test('an SSO-only account shows the no-password row, no password change and no two-step row', async () => {
  const p = await openAccount({ ...SIGNED_IN, user: { ...SIGNED_IN.user, password: false } });
  await p.page.locator('[data-no-password]').waitFor();
  assert.equal(await p.page.locator('[data-no-password]').innerText(), 'Your organization signs you in with SSO. This account has no password.');
  assert.equal(await p.page.locator('[data-change-password], [data-row="mfa"]').count(), 0);
  await p.close();
});

test('no device in the status shows "—"; the current device has no remove button, the others have one', async () => {
  const p = await openAccount({ ...SIGNED_IN, device: null, user: { ...SIGNED_IN.user, password: true } });
  await p.page.locator('[data-device="d2"]').waitFor();
  assert.equal((await p.page.locator('[data-this-device]').innerText()).trim(), '—');
  assert.equal(await p.page.locator('[data-device="d1"] [data-remove]').count(), 0);
  assert.equal(await p.page.locator('[data-device="d2"] [data-remove]').count(), 1);
  assert.equal(await p.page.locator('[data-row="mfa"] .mono').innerText(), 'https://account.test/#/profile');
  // a rename to the same name sends nothing
  await p.page.locator('[data-device="d2"] [data-rename]').click();
  await p.page.locator('[data-rename-field]').press('Enter');
  assert.equal(await p.page.locator('[data-rename-field]').count(), 0);
  // the remove dialog says which device and sends its id
  await p.page.locator('[data-device="d2"] [data-remove]').click();
  assert.match(await p.page.locator('[data-testid="remove-device-dialog"]').innerText(), /Remove “Office PC” from the account\?/);
  await p.page.locator('[data-confirm-remove]').click();
  await p.page.locator('[data-testid="remove-device-dialog"]').waitFor({ state: 'detached' });
  assert.deepEqual((await callsOf(p, 'account_remove_device')).map((c) => c.args.id), ['d2']);
  assert.deepEqual(await callsOf(p, 'account_rename_device'), []);
  await p.close();
});

test('password checks come in their order and send nothing; the saved notice goes when typing', async () => {
  const status = { ...SIGNED_IN, user: { ...SIGNED_IN.user, password: true } };
  const p = await openAccount(status, { account_set_name: { ok: { ...status, user: { ...status.user, name: 'Ann B' } } } });
  await p.page.locator('[data-change-password]').click();
  const cases = [
    ['', '1234567890', '1234567890', 'Type your current password.'],
    ['old password', '123456789', '123456789', 'The new password must have 10 characters or more.'],
    ['old password', '1234567890', '1234567899', 'The two new passwords are not the same.'],
    ['old password', 'old password', 'old password', 'The new password is the same as the current password.']
  ];
  for (const [current, next, repeat, want] of cases) {
    await p.page.locator('[data-pw="current"]').fill(current);
    await p.page.locator('[data-pw="new"]').fill(next);
    await p.page.locator('[data-pw="repeat"]').fill(repeat);
    await p.page.locator('[data-pw-submit]').click();
    await p.page.waitForFunction((w) => document.querySelector('[data-pw-error]')?.textContent === w, want);
  }
  assert.deepEqual(await callsOf(p, 'account_change_password'), []);
  const name = p.page.locator('[data-name-field]');
  await name.fill('Ann B');
  await p.page.locator('[data-save-name]').click();
  await p.page.locator('[data-name-saved]').waitFor();
  await name.fill('Ann BC');
  await p.page.locator('[data-name-saved]').waitFor({ state: 'detached' });
  await p.close();
});

test('vault note: a 409 offers "Start again", another status hides it; an open vault ends the note', async () => {
  const locked = { ...SIGNED_IN, vault: 'locked' };
  const p = await openPage(env, '/', {
    bridge: {
      answers: {
        ...answers(locked, { account_devices: { ok: [] } }),
        account_vault_unlock: { err: { status: 409, detail: 'Your saved passwords were locked with an older account password.' } }
      }
    }
  });
  await bootDone(p.page);
  await p.page.locator('[data-nav="devices"]').first().click();
  await p.page.locator('[data-vault-note]').waitFor();
  await p.page.locator('[data-vault-password]').fill('older');
  await p.page.locator('[data-vault-open]').click();
  await p.page.locator('[data-vault-reset-row]').waitFor();
  assert.equal(await p.page.locator('[data-vault-error]').innerText(), 'Your saved passwords were locked with an older account password.');
  await p.page.evaluate(() => window.__fake.answer('account_vault_unlock', { err: { status: 403, detail: 'The account password is not correct.' } }));
  await p.page.locator('[data-vault-open]').click();
  await p.page.locator('[data-vault-reset-row]').waitFor({ state: 'detached' });
  assert.equal(await p.page.locator('[data-vault-error]').innerText(), 'The account password is not correct.');
  await p.page.evaluate((s) => window.__fake.answer('account_vault_unlock', { ok: s }), { ...SIGNED_IN, vault: 'open' });
  const before = (await callsOf(p, 'peer_password_ids')).length;
  await p.page.locator('[data-vault-open]').click();
  await p.page.locator('[data-vault-note]').waitFor({ state: 'detached' });
  await p.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'peer_password_ids').length > n, before);
  assert.deepEqual(p.problems, []);
  await p.close();
});
