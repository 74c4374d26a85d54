// The sign-in form in the gate over the fake shell bridge: a two-step sign-in with a wrong code,
// the sign-up length check, and the single sign-on wait with its cancel. With the server field left
// empty every command goes to the server the gate names; a typed plain-http server refused by the
// app reads the app's refusal.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { SIGNED_IN } from './frame-fixtures.mjs';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const GATE = { ...SIGNED_IN, signed_in: false, user: null, server: 'https://account.test' };
const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function atGate(answers = {}) {
  const p = await openPage(env, '/', { bridge: { answers: { account_status: { ok: GATE }, ...answers } } });
  await bootDone(p.page);
  const gate = p.page.locator('[data-gate]');
  await gate.waitFor();
  return { p, page: p.page, gate };
}

test('a two-step sign-in: the code step, a wrong code, then the right one leaves the gate', async () => {
  const { p, page, gate } = await atGate({
    account_login: { err: { status: 401, detail: 'code needed', error: 'mfa_required', mfa_token: 'mfa-1' } },
    account_login_code: { err: { status: 401, detail: 'wrong', error: 'mfa_code' } }
  });
  const submit = gate.getByRole('button', { name: 'Sign in', exact: true }).last();
  assert.equal(await submit.isDisabled(), true);
  await gate.getByLabel('Email').fill('ann@corp.test');
  await gate.getByLabel('Password').fill('pw-typed');
  await gate.getByRole('button', { name: 'Advanced' }).click();
  assert.equal(await gate.getByLabel('Account server').getAttribute('placeholder'), 'https://account.test');
  await p.shot('gate-signin');
  await gate.getByLabel('Password').press('Enter');
  const code = gate.getByLabel('Code');
  await code.waitFor();
  await page.waitForFunction(() => document.activeElement?.hasAttribute('data-code'));
  assert.match(await gate.innerText(), /enter the code for Quillory \(ann@corp\.test\)/);
  assert.deepEqual(await callsOf(p, 'account_login'), [{ server: 'https://account.test', email: 'ann@corp.test', password: 'pw-typed' }]);
  await code.fill('123 456');
  await code.press('Enter');
  await gate.getByRole('alert').filter({ hasText: 'The code is not correct.' }).waitFor();
  await p.shot('gate-code');
  await page.evaluate((s) => window.__fake.answer('account_login_code', { ok: s }), { ...SIGNED_IN, server: 'https://account.test' });
  await gate.getByRole('button', { name: 'Sign in' }).click();
  await gate.waitFor({ state: 'detached' });
  assert.deepEqual((await callsOf(p, 'account_login_code')).at(-1), { server: 'https://account.test', mfaToken: 'mfa-1', code: '123 456', password: 'pw-typed' });
  assert.equal(await page.locator('[data-window="main"]').getAttribute('data-account-mode'), 'account');
  await p.close();
});

test('a sign-up needs 10 characters; a taken e-mail reads its text', async () => {
  const { p, gate } = await atGate({ account_signup: { err: { status: 409, detail: 'exists' } } });
  await gate.getByRole('button', { name: 'Create account' }).first().click();
  assert.equal(await gate.getByRole('button', { name: 'Create account' }).first().getAttribute('aria-pressed'), 'true');
  await gate.getByLabel('Name').fill('Ann');
  await gate.getByLabel('Email').fill('ann@corp.test');
  await gate.getByLabel('Password').fill('123456789');
  assert.match(await gate.innerText(), /10 characters or more\./);
  await gate.getByLabel('Password').press('Enter');
  await gate.getByRole('alert').filter({ hasText: 'The password must have 10 characters or more.' }).waitFor();
  assert.deepEqual(await callsOf(p, 'account_signup'), []);
  await gate.getByLabel('Password').fill('1234567890');
  await gate.getByLabel('Password').press('Enter');
  await gate.getByRole('alert').filter({ hasText: 'An account with this email exists. Sign in.' }).waitFor();
  assert.deepEqual(await callsOf(p, 'account_signup'), [{ server: 'https://account.test', email: 'ann@corp.test', password: '1234567890', name: 'Ann' }]);
  await p.close();
});

test('single sign-on: a bare name focuses the e-mail; the wait screen cancels back to the form', async () => {
  const { p, page, gate } = await atGate({ account_sso_login: { defer: true } });
  await gate.getByLabel('Email').fill('ann');
  await gate.getByRole('button', { name: 'Sign in with SSO' }).click();
  await gate.getByRole('alert').filter({ hasText: 'Type your work email first.' }).waitFor();
  await page.waitForFunction(() => document.activeElement?.hasAttribute('data-email'));
  await gate.getByLabel('Email').fill('ann@corp.test');
  await gate.getByRole('button', { name: 'Sign in with SSO' }).click();
  const wait = gate.getByRole('status');
  await wait.waitFor();
  assert.match(await wait.innerText(), /organization for ann@corp\.test/);
  await p.shot('gate-sso');
  await wait.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'account_sso_cancel'));
  await page.evaluate(() => window.__fake.settle('account_sso_login', { err: { status: null, detail: 'Cancelled.', error: 'sso_cancelled' } }));
  await gate.locator('[data-signin-form]').waitFor();
  assert.equal(await gate.getByRole('alert').count(), 0);
  assert.equal(await gate.getByLabel('Email').inputValue(), 'ann@corp.test');
  await p.close();
});

test('an sso_required answer to a password sign-in goes to the SSO wait without a click', async () => {
  const { p, page, gate } = await atGate({
    account_login: { err: { status: 403, detail: 'Use single sign-on.', error: 'sso_required' } },
    account_sso_discover: { ok: { sso: true } },
    account_sso_login: { defer: true }
  });
  await gate.getByLabel('Email').fill('ann@corp.test');
  await gate.getByLabel('Password').fill('pw-typed');
  await gate.getByLabel('Password').press('Enter');
  const wait = gate.getByRole('status');
  await wait.waitFor();
  assert.match(await wait.innerText(), /organization for ann@corp\.test/);
  assert.deepEqual(await callsOf(p, 'account_sso_login'), [{ server: 'https://account.test', email: 'ann@corp.test' }]);
  await page.evaluate((s) => window.__fake.settle('account_sso_login', { ok: s }), { ...SIGNED_IN, server: 'https://account.test' });
  await gate.waitFor({ state: 'detached' });
  await p.close();
});

test('a plain-http server beyond this computer reads the refusal; emptied, the field means the named server', async () => {
  const refusal = 'Cannot reach the account server (the account server must use https).';
  const { p, page, gate } = await atGate({ account_login: { err: { status: null, detail: refusal, error: 'https_required' } } });
  await gate.getByLabel('Email').fill('ann@corp.test');
  await gate.getByLabel('Password').fill('pw-typed');
  await gate.getByRole('button', { name: 'Advanced' }).click();
  await gate.getByLabel('Account server').fill('http://10.0.0.5');
  await gate.getByLabel('Password').press('Enter');
  await gate.getByRole('alert').filter({ hasText: refusal }).waitFor();
  assert.equal(await gate.getByRole('alert').innerText(), refusal);
  await gate.getByLabel('Account server').fill('');
  await page.evaluate((s) => window.__fake.answer('account_login', { ok: s }), { ...SIGNED_IN, server: 'https://account.test' });
  await gate.getByLabel('Password').press('Enter');
  await gate.waitFor({ state: 'detached' });
  assert.deepEqual(
    (await callsOf(p, 'account_login')).map((c) => c.server),
    ['http://10.0.0.5', 'https://account.test']
  );
  await p.close();
});
