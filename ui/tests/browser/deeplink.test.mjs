// Links opened from outside, over the fake shell bridge: the dialog's armed second, the join of
// a session link, links that wait behind the sign-in gate, guest mode, and closing the dialog.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { HOST, PLAY, SIGNED_IN } from './frame-fixtures.mjs';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const LINK_ID = 'AbCdEfGhIjKlMnOpQr_-12';
const SECRET = 'sEcReT_0123456789';
const CONNECT = { kind: 'connect', id: '123456789' };
const JOIN = { kind: 'join', id: LINK_ID, secret: SECRET };
const LIVE = { id: LINK_ID, state: 'live', host_name: 'Studio', relay_id: '731604295' };
const GATE = { ...SIGNED_IN, signed_in: false, user: null };
const GUEST = { ...GATE, guest: true };

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function main(status = SIGNED_IN, answers = {}, clock = false) {
  const p = await openPage(env, '/', {
    clock,
    bridge: { answers: { account_status: { ok: status }, ...HOST, start_remote_play: { ok: PLAY }, session_link_resolve: { ok: LIVE }, ...answers } }
  });
  await bootDone(p.page);
  await p.page.waitForFunction(() => window.__fake.listeners('deep-link') > 0);
  // the take at start has run once the subscription is in place
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'deep_link_take'));
  if (clock) await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 1_000));
  return { p, page: p.page, dialog: p.page.getByTestId('deeplink') };
}

/** The shell stores `link` as pending and signals it; it hands it out once. */
async function arrive(page, link) {
  const before = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'deep_link_take').length);
  await page.evaluate((l) => {
    window.__fake.answer('deep_link_take', { ok: l });
    window.__fake.emit('deep-link', null);
  }, link);
  await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'deep_link_take').length > n, before);
  await page.evaluate(() => window.__fake.answer('deep_link_take', { ok: null }));
}

test('a device link prefills the field and can be confirmed only after a second', async () => {
  const { p, page, dialog } = await main(SIGNED_IN, {}, true);
  await arrive(page, CONNECT);
  await dialog.waitFor();
  assert.equal(await dialog.getByRole('heading').innerText(), 'Connect to 123 456 789?');
  assert.equal(await page.locator('#home-target').inputValue(), '123 456 789');
  const connect = dialog.locator('[data-deeplink-connect]');
  assert.equal(await connect.isDisabled(), true);
  await page.clock.runFor(999);
  assert.equal(await connect.isDisabled(), true);
  await page.clock.runFor(1);
  assert.equal(await connect.isDisabled(), false);
  await p.shot('deeplink-connect');
  await connect.click();
  await dialog.waitFor({ state: 'detached' });
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start_remote_play'));
  const [start] = await callsOf(p, 'start_remote_play');
  assert.equal(start.target, '123 456 789');
  assert.equal(start.linkId, null);
  await p.close();
});

test('a session link is resolved and joins its host with the secret and the link id', async () => {
  const { p, page, dialog } = await main();
  await arrive(page, JOIN);
  await dialog.getByRole('heading', { name: 'Connect to Studio?' }).waitFor();
  assert.equal(await dialog.locator('[data-deeplink-id]').innerText(), '731 604 295');
  assert.equal(await page.locator('#home-target').inputValue(), '', 'a session link prefills nothing');
  await dialog.locator('[data-deeplink-connect]:not([disabled])').click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start_remote_play'));
  const [start] = await callsOf(p, 'start_remote_play');
  assert.deepEqual([start.target, start.password, start.linkId], ['731 604 295', SECRET, LINK_ID]);
  assert.deepEqual(await callsOf(p, 'session_link_resolve'), [{ id: LINK_ID }]);
  await p.close();
});

test('an expired session link shows its text and Connect stays disabled', async () => {
  const { p, page, dialog } = await main(SIGNED_IN, { session_link_resolve: { ok: { ...LIVE, state: 'expired' } } }, true);
  await arrive(page, JOIN);
  await dialog.getByRole('alert').filter({ hasText: 'This link expired. Ask for a new link.' }).waitFor();
  await page.clock.runFor(1_500);
  assert.equal(await dialog.locator('[data-deeplink-connect]').isDisabled(), true);
  await p.shot('deeplink-expired');
  await p.close();
});

test('a newer link drops the answer for the older one', async () => {
  const { page, p, dialog } = await main(SIGNED_IN, { session_link_resolve: { defer: true } });
  await arrive(page, JOIN);
  await dialog.getByRole('heading', { name: 'Reading the link…' }).waitFor();
  const newer = { ...JOIN, id: 'ZyXwVuTsRqPoNmLkJiHg-_' };
  await arrive(page, newer);
  await page.waitForFunction(() => window.__fake.waiting('session_link_resolve') === 2);
  await page.evaluate((old) => window.__fake.settle('session_link_resolve', { ok: old }), { ...LIVE, state: 'used', host_name: 'Old' });
  await page.evaluate((rec) => window.__fake.settle('session_link_resolve', { ok: rec }), { ...LIVE, id: newer.id, host_name: 'New' });
  await dialog.getByRole('heading', { name: 'Connect to New?' }).waitFor();
  assert.equal(await dialog.getByRole('alert').count(), 0);
  assert.deepEqual(await callsOf(p, 'session_link_resolve'), [{ id: LINK_ID }, { id: newer.id }]);
  await p.close();
});

test('a link that arrives under the sign-in gate opens right after signing in', async () => {
  const { p, page, dialog } = await main(GATE, { account_login: { ok: SIGNED_IN } });
  await arrive(page, CONNECT);
  const gate = page.locator('[data-gate]');
  await gate.getByLabel('Email').fill('ann@example.test');
  await gate.getByLabel('Password').fill('pw');
  assert.equal(await dialog.count(), 0, 'the link waits behind the gate');
  await gate.getByLabel('Password').press('Enter');
  await dialog.getByRole('heading', { name: 'Connect to 123 456 789?' }).waitFor();
  await p.close();
});

test('in guest mode only the guest dialog shows and nothing is prefilled or resolved', async () => {
  const { p, page, dialog } = await main(GUEST, { session_link_list: { ok: [] } });
  await arrive(page, CONNECT);
  await dialog.getByRole('heading', { name: 'Open a Quillory link' }).waitFor();
  assert.match(await dialog.innerText(), /Sign in to connect to other computers\./);
  await p.shot('deeplink-guest');
  await dialog.getByRole('button', { name: 'Close' }).last().click();
  await dialog.waitFor({ state: 'detached' });
  await arrive(page, JOIN);
  await dialog.getByRole('heading', { name: 'Open a Quillory link' }).waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await callsOf(p, 'session_link_resolve'), []);
  assert.equal(await page.locator('#home-target').count(), 0);
  await p.close();
});

test('Escape and the backdrop end the link and keep the prefilled id', async () => {
  const { p, page, dialog } = await main();
  await arrive(page, CONNECT);
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('#home-target').inputValue(), '123 456 789');
  await arrive(page, { kind: 'connect', id: '555666777' });
  await dialog.getByRole('heading', { name: 'Connect to 555 666 777?' }).waitFor();
  await page.locator('.qy-modal-backdrop').click({ position: { x: 5, y: 5 } });
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('#home-target').inputValue(), '555 666 777');
  // a signal without a pending link brings nothing back
  await arrive(page, null);
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(await callsOf(p, 'start_remote_play'), []);
  await p.close();
});

test('preview: a deeplink parameter waits behind the gate and opens after a mock sign-in', async () => {
  const p = await openPage(env, '/?deeplink=' + encodeURIComponent('quillory://connect/123456789'));
  await bootDone(p.page);
  const gate = p.page.locator('[data-gate]');
  await gate.getByLabel('Email').fill('ann@example.com');
  await gate.getByLabel('Password').fill('preview-pw');
  const dialog = p.page.getByTestId('deeplink');
  assert.equal(await dialog.count(), 0);
  await gate.getByLabel('Password').press('Enter');
  await dialog.getByRole('heading', { name: 'Connect to 123 456 789?' }).waitFor();
  assert.equal(await p.page.locator('#home-target').inputValue(), '123 456 789');
  assert.deepEqual(p.problems, []);
  await p.close();
});
