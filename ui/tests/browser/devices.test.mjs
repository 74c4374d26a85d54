// The Devices view over the preview mock and the fake shell bridge: the reload and its account
// key, the three sections, search, LAN matching, phones, alerts, wake, the address-book removal,
// the account page's dialogs, and screenshots light and dark.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { deviceAnswers, entry, openDevices as openFixture, peersInit } from './devices-fixtures.mjs';
import { SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const SIGNED_OUT = { ...SIGNED_IN, signed_in: false, user: null };
const now = Date.now();
const iso = (msAgo) => new Date(now - msAgo).toISOString();

const DEVICES = [
  { id: 'd1', name: 'This Mac', platform: 'macos', relay_id: '418270936', online: true, current: true },
  { id: 'd2', name: 'Office PC', platform: 'windows', relay_id: '552 918 604', online: true, current: false, app_version: '1.2.0' },
  { id: 'd3', name: 'Board', platform: 'linux', relay_id: null, online: false, current: false, can_wake: true },
  { id: 'd4', name: 'Pixel', platform: 'android', relay_id: '111222333', online: true, current: false },
  { id: 'd5', name: 'Tablet', platform: 'android', relay_id: '444555666', online: true, current: false },
  { id: 'd6', name: 'iPhone', platform: 'ios', relay_id: '777888999', online: true, current: false }
];



const openDevices = ({ extra = {}, peers = [] } = {}) => openFixture(env, deviceAnswers(DEVICES, { account_presence: { ok: ['111222333'] }, ...extra }), peers);

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);
const waitCalls = (p, cmd, n) =>
  p.page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
const oneTurn = (p) => p.page.waitForFunction(() => new Promise((resolve) => setTimeout(() => resolve(true), 0)));
const texts = (p, sel) => p.page.locator(sel).allInnerTexts();

test('an address-book entry of an account device shows only under Your account, with the account name', async () => {
  const p = await openDevices({ peers: [entry('552918604', 'old name'), entry('192.168.1.42', 'Printer')] });
  await p.page.locator('[data-account-device="d2"]').waitFor();
  await p.page.locator('[data-entry="192.168.1.42"]').waitFor();
  assert.equal(await p.page.locator('[data-entry="552918604"]').count(), 0);
  await p.page.waitForFunction(() => JSON.parse(localStorage.getItem('quillory.peers.v1')).find((e) => e.id === '552918604')?.name === 'Office PC');
  assert.equal(await p.page.locator('[data-section="saved"] h2').textContent(), 'Saved devices');
  assert.equal(await p.page.locator('[data-account-device="d2"] [data-name]').textContent(), 'Office PC');
  // a computer of the account asks its user unless its Unattended access is on; this device says nothing
  assert.equal(
    (await p.page.locator('[data-account-device="d2"] [data-asks-user]').textContent()).trim(),
    'Office PC will ask its user; turn on Unattended access on Office PC to connect without asking'
  );
  assert.equal(await p.page.locator('[data-account-device="d1"] [data-asks-user]').count(), 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('phones: an online Android device in presence has Terminal and Connect, others connect out only', async () => {
  const p = await openDevices();
  await p.page.locator('[data-account-device="d4"]').waitFor();
  const tile = (id) => p.page.locator(`[data-account-device="${id}"]`);
  await tile('d4').locator('[data-connect]').waitFor();
  assert.equal(await tile('d4').locator('[data-terminal]').count(), 1);
  for (const id of ['d5', 'd6']) {
    assert.equal(await tile(id).locator('[data-client-only]').innerText(), 'Connects to computers');
    assert.equal(await tile(id).locator('[data-connect], [data-terminal]').count(), 0);
  }
  // this device has neither connect nor remove
  assert.equal(await tile('d1').locator('[data-connect], [data-remove-device]').count(), 0);
  const presence = await callsOf(p, 'account_presence');
  assert.deepEqual(presence.at(-1).args.ids.sort(), ['111222333', '444555666']);
  await p.close();
});

test('search: "123 45" finds 123456789, a name word ignores case', async () => {
  const p = await openDevices({
    extra: { account_devices: { ok: [] } },
    peers: [entry('123456789', 'Garage'), entry('987654321', 'Living Room PC')]
  });
  await p.page.locator('[data-entry="123456789"]').waitFor();
  const shown = () => p.page.locator('[data-entry]').evaluateAll((els) => els.map((e) => e.dataset.entry));
  for (const [query, want] of [
    ['123 45', ['123456789']],
    ['living ROOM', ['987654321']],
    ['nothing', []],
    ['', ['123456789', '987654321']]
  ]) {
    await p.page.locator('[data-search]').fill(query);
    await p.page.waitForFunction((n) => document.querySelectorAll('[data-entry]').length === n, want.length);
    assert.deepEqual((await shown()).sort(), want, query);
  }
  await p.close();
});

test('an entry given as 192.168.1.42 is online by a LAN device with any port; a bracketed IPv6 keeps its colons', async () => {
  const p = await openDevices({
    extra: {
      account_devices: { ok: [] },
      lan_devices: { ok: [{ id: '', has_id: false, name: 'x', addr: '192.168.1.42:40111', platform: 'linux' }, { id: '', has_id: false, name: 'y', addr: '[fd00::5]:21118', platform: 'linux' }] }
    },
    peers: [entry('192.168.1.42', 'Printer'), entry('[fd00::5]:9', 'Six'), entry('[fd00::6]', 'Other')]
  });
  await p.page.locator('[data-entry="192.168.1.42"][data-online="true"]').waitFor();
  await p.page.locator('[data-entry="[fd00::5]:9"][data-online="true"]').waitFor();
  assert.equal(await p.page.locator('[data-entry="[fd00::6]"]').getAttribute('data-online'), 'false');
  await p.close();
});

test('alerts: older than 7 days, unknown kinds and beyond five are left out; online without offline_since has no body', async () => {
  const alerts = [
    { id: 1, kind: 'offline', created_at: iso(8 * 86_400_000), detail: { name: 'Old' } },
    { id: 2, kind: 'reboot', created_at: iso(60_000), detail: { name: 'X' } },
    ...[3, 4, 5, 6].map((id) => ({ id, kind: 'offline', created_at: iso(id * 60_000), detail: { name: `Box ${id}` } })),
    { id: 7, kind: 'online', created_at: iso(30_000), detail: { name: 'Board' } },
    { id: 8, kind: 'disk_low', created_at: iso(25 * 60_000), detail: { name: 'Office PC', mount: 'C:', free_bytes: 6_442_450_944, total_bytes: 511_101_108_224 } }
  ];
  const p = await openDevices({ extra: { account_alerts: { ok: alerts } } });
  await p.page.locator('[data-alert]').first().waitFor();
  const ids = await p.page.locator('[data-alert]').evaluateAll((els) => els.map((e) => Number(e.dataset.alert)));
  assert.deepEqual(ids, [8, 7, 6, 5, 4]);
  assert.equal(await p.page.locator('[data-alert="7"] [data-alert-body]').count(), 0);
  assert.equal(await p.page.locator('[data-alert="8"] [data-alert-body]').innerText(), 'C: has 6.4 GB free of 511 GB.');
  assert.equal(await p.page.locator('[data-alert="7"] time').innerText(), 'now');
  assert.equal(await p.page.locator('[data-alert="8"] time').innerText(), '25 minutes ago');
  await p.close();
});

test('wake: helpers 0 gives the alone text, which goes once the device is online', async () => {
  const p = await openDevices({ extra: { account_wake_device: { ok: { helpers: 0, sent: 1 } } } });
  const board = p.page.locator('[data-account-device="d3"]');
  await board.locator('[data-wake]').click();
  await board.locator('[data-wake-note]').waitFor();
  assert.equal(
    await board.locator('[data-wake-note]').innerText(),
    'Wake request sent from this computer only: no other online device of your account is on its network.'
  );
  assert.equal((await callsOf(p, 'account_wake_device'))[0].args.id, 'd3');
  const woken = DEVICES.map((d) => (d.id === 'd3' ? { ...d, online: true } : d));
  await p.page.evaluate((list) => window.__fake.answer('account_devices', { ok: list }), woken);
  await p.page.evaluate(() => window.__fake.emit('account-alert', { id: 9 }));
  await p.page.locator('[data-account-device="d3"][data-online="true"]').waitFor();
  assert.equal(await board.locator('[data-wake-note]').count(), 0);
  await p.close();
});

test('signing out during a reload clears the lists and drops the late answers', async () => {
  const p = await openDevices({ extra: { account_devices: { ok: DEVICES }, account_alerts: { ok: [{ id: 1, kind: 'offline', created_at: iso(60_000), detail: {} }] } } });
  await p.page.locator('[data-account-device="d2"]').waitFor();
  await p.page.evaluate(() => {
    window.__fake.answer('account_devices', { defer: true });
    window.__fake.answer('account_alerts', { defer: true });
  });
  await p.page.evaluate(() => window.__fake.emit('account-alert', { id: 2 }));
  await p.page.waitForFunction(() => window.__fake.waiting('account_devices') === 1);
  await p.page.evaluate((s) => window.__fake.emit('account', s), SIGNED_OUT);
  await p.page.locator('[data-empty]').waitFor();
  await p.page.evaluate((list) => window.__fake.settle('account_devices', { ok: list }), DEVICES);
  await oneTurn(p);
  await oneTurn(p);
  assert.equal(await p.page.locator('[data-account-device]').count(), 0);
  assert.equal(await p.page.locator('[data-alert]').count(), 0);
  await p.close();
});

test('a removal whose password step fails shows the error; the next press repeats every step', async () => {
  const p = await openDevices({
    extra: { account_devices: { ok: [] }, peer_password_remove: { err: { status: null, detail: 'store busy' } } },
    peers: [entry('123456789', 'Garage')]
  });
  const tile = p.page.locator('[data-entry="123456789"]');
  await tile.locator('[data-remove-entry]').click();
  await tile.locator('[data-remove-error]').waitFor();
  assert.match(await tile.locator('[data-remove-error]').innerText(), /^Removal incomplete\. Retry to finish revoking access and removing the saved password\. /);
  await p.page.evaluate(() => window.__fake.answer('peer_password_remove', { ok: null }));
  await tile.locator('[data-remove-entry]').click();
  await tile.waitFor({ state: 'detached' });
  const steps = (await p.calls()).filter((c) => c.cmd === 'account_unlink_guest' || c.cmd === 'peer_password_remove').map((c) => c.cmd);
  assert.deepEqual(steps, ['account_unlink_guest', 'peer_password_remove', 'account_unlink_guest', 'peer_password_remove']);
  await p.close();
});

test('the empty state', async () => {
  const p = await openDevices({ extra: { account_devices: { ok: [] } } });
  await p.page.locator('[data-empty]').waitFor();
  assert.equal(await p.page.locator('[data-empty] .qy-empty-title').textContent(), 'No devices yet');
  assert.equal(await p.page.locator('[data-section]').count(), 0);
  await p.close();
});

test('preview: the three sections, light and dark', async () => {
  const p = await openPage(env, '/?devices&shared', {
    init: peersInit([entry('123456789', 'Garage PC', { lastConnected: Date.now() - 3 * 3_600_000 }), entry('192.168.1.20', 'Office PC by address')])
  });
  await bootDone(p.page);
  await p.page.locator('[data-nav="devices"]').first().click();
  for (const section of ['account', 'shared', 'saved']) await p.page.locator(`[data-section="${section}"]`).waitFor();
  await p.page.locator('[data-alert]').first().waitFor();
  // the LAN sees the office PC's address
  await p.page.locator('[data-entry="192.168.1.20"][data-online="true"]').waitFor();
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    for (const section of ['account', 'shared', 'saved']) {
      await p.page.locator(`[data-section="${section}"]`).scrollIntoViewIfNeeded();
      await p.shot(`devices-${section}-${theme}`);
    }
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});
