// The Devices view's dialogs over the fake shell bridge: the address-book dialog (ID typing,
// merging on a changed ID, passwords, pictures, agent links) and the device edit dialog (alerts,
// the KVM agent switch), the hardware-KVM setup and the reported system.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { deviceAnswers, entry, openDevices as openFixture } from './devices-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const DAY = 86_400;
const DEVICES = [
  { id: 'd1', name: 'This Mac', platform: 'macos', relay_id: '418270936', online: true, current: true },
  {
    id: 'd2', name: 'Office PC', platform: 'windows', relay_id: '552918604', online: true, current: false,
    inventory: { os: 'Ubuntu 24.04 LTS', kernel: '6.8.0', cpu: 'Ryzen 7', cores: 4, threads: 8, memory_bytes: 8 * 2 ** 30, booted_at: Math.floor(Date.now() / 1000) - 3 * DAY, disks: [{ mount: '/', total_bytes: 40e9, free_bytes: 3e9 }, { mount: '/data', total_bytes: 40e9, free_bytes: 5e9 }, { mount: '/big', total_bytes: 1e12, free_bytes: 60e9 }] },
    inventory_at: new Date().toISOString()
  },
  { id: 'd3', name: 'Rack KVM', platform: 'nanokvm', relay_id: '307441826', online: true, current: false, allow_agent: false },
  { id: 'd4', name: 'Sleeper', platform: 'linux', relay_id: '111222333', online: false, current: false, inventory: { cpu: 'Atom', booted_at: Math.floor(Date.now() / 1000) - DAY } },
  { id: 'd5', name: 'Old', platform: 'linux', relay_id: null, online: false, current: false, inventory: { disks: [] } }
];



const openDevices = ({ extra = {}, peers = [] } = {}) => openFixture(env, deviceAnswers(DEVICES, { peer_password_ids: { ok: ['123456789'] }, ...extra }), peers);

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);
const stored = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('quillory.peers.v1')).filter((e) => !e.removed));
/** Resolves once no animation of the page runs (a dialog has faded in). */
const settled = (p) => p.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
const waitCalls = (p, cmd, n) => p.page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
/** The arguments of the first `cmd` call, once there is one. */
const firstArgs = async (p, cmd) => {
  await waitCalls(p, cmd, 1);
  return (await callsOf(p, cmd))[0].args;
};
/** Opens the edit dialog of account device `id`; the dialog. */
const editDevice = async (p, id) => {
  await p.page.locator(`[data-account-device="${id}"] [data-edit]`).click();
  return p.page.locator('[data-testid="device-dialog"]');
};

test('address book: "12345" shows "123 45"; adding a saved ID updates that entry; an account device gets the note', async () => {
  const p = await openDevices({ peers: [entry('123456789', 'Garage')] });
  await p.page.locator('[data-entry="123456789"]').waitFor();
  const dialog = p.page.locator('[data-testid="entry-dialog"]');
  await p.page.locator('[data-add-device]').first().click();
  await dialog.locator('#entry-id').pressSequentially('12345');
  assert.equal(await dialog.locator('#entry-id').inputValue(), '123 45');
  await dialog.locator('#entry-id').pressSequentially('6789');
  assert.equal(await dialog.locator('#entry-id').inputValue(), '123 456 789');
  await dialog.locator('#entry-name').fill('Garage PC');
  await dialog.locator('[data-save]').click();
  await p.page.waitForFunction(() => JSON.parse(localStorage.getItem('quillory.peers.v1')).some((e) => e.name === 'Garage PC'));
  assert.deepEqual((await stored(p)).map((e) => [e.id, e.name]), [['123456789', 'Garage PC']]);
  assert.equal(await p.page.locator('[data-in-account-note]').count(), 0);
  // the ID of an account device
  await p.page.locator('[data-add-device]').first().click();
  await dialog.locator('#entry-id').fill('552 918 604');
  await dialog.locator('[data-save]').click();
  await p.page.locator('[data-in-account-note]').waitFor();
  assert.equal(
    await p.page.locator('[data-in-account-note] span').innerText(),
    '“Office PC” is a device of your account: it shows under Your account. Its password is saved.'
  );
  assert.equal(await p.page.locator('[data-entry="552918604"]').count(), 0);
  await p.close();
});

test('address book: a changed ID merges into the saved entry of that ID and moves the password', async () => {
  const p = await openDevices({ extra: { account_devices: { ok: [] } }, peers: [entry('123456789', 'Garage'), entry('987654321', 'Shed')] });
  await p.page.locator('[data-entry="123456789"] [data-edit]').click();
  const dialog = p.page.locator('[data-testid="entry-dialog"]');
  await dialog.locator('#entry-id').fill('987 654 321');
  await dialog.locator('[data-save]').click();
  assert.deepEqual(await firstArgs(p, 'peer_password_move'), { from: '123456789', to: '987654321' });
  await p.page.locator('[data-entry="123456789"]').waitFor({ state: 'detached' });
  assert.deepEqual((await stored(p)).map((e) => e.id), ['987654321']);
  await p.close();
});

test('address book: the remove box disables and empties the password and removes the saved one', async () => {
  const p = await openDevices({ extra: { account_devices: { ok: [] } }, peers: [entry('123456789', 'Garage')] });
  await p.page.locator('[data-entry="123456789"] [data-edit]').click();
  const dialog = p.page.locator('[data-testid="entry-dialog"]');
  await dialog.locator('#entry-password').fill('typed');
  await dialog.locator('[data-forget]').check();
  assert.equal(await dialog.locator('#entry-password').inputValue(), '');
  assert.equal(await dialog.locator('#entry-password').isDisabled(), true);
  await dialog.locator('[data-save]').click();
  assert.deepEqual(await firstArgs(p, 'peer_password_remove'), { id: '123456789' });
  assert.deepEqual(await callsOf(p, 'peer_password_set'), []);
  await p.close();
});

test('address book: a saved password links quietly, and a 404 of that link shows nothing', async () => {
  const p = await openDevices({
    extra: { account_devices: { ok: [] }, peer_password_ids: { ok: [] }, account_link_guest: { err: { status: 404, detail: 'No guest computer with AI agent control on has this ID.' } } },
    peers: [entry('923456789', 'Garage')]
  });
  await p.page.locator('[data-entry="923456789"] [data-edit]').click();
  const dialog = p.page.locator('[data-testid="entry-dialog"]');
  await dialog.locator('#entry-password').fill('secret-pw');
  await dialog.locator('[data-save]').click();
  await waitCalls(p, 'account_link_guest', 1);
  assert.deepEqual((await callsOf(p, 'peer_password_set'))[0].args, { id: '923456789', password: 'secret-pw' });
  await p.page.waitForFunction(() => !document.querySelector('[data-entry="923456789"] [data-chip="linking"]'));
  assert.equal(await p.page.locator('[data-entry="923456789"] [data-link-error]').count(), 0);
  await p.close();
});

test('address book: a 400×200 picture becomes the 96×96 centre', async () => {
  const p = await openDevices({ extra: { account_devices: { ok: [] } }, peers: [entry('123456789', 'Garage')] });
  // red left quarter, green middle half, blue right quarter: only green is left after the cut
  const png = await p.page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 400;
    c.height = 200;
    const g = c.getContext('2d');
    g.fillStyle = '#f00';
    g.fillRect(0, 0, 100, 200);
    g.fillStyle = '#0f0';
    g.fillRect(100, 0, 200, 200);
    g.fillStyle = '#00f';
    g.fillRect(300, 0, 100, 200);
    return c.toDataURL('image/png').split(',')[1];
  });
  await p.page.locator('[data-entry="123456789"] [data-edit]').click();
  const dialog = p.page.locator('[data-testid="entry-dialog"]');
  await dialog.locator('[data-file]').setInputFiles({ name: 'wide.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
  await dialog.locator('[data-uploaded]').waitFor();
  await dialog.locator('[data-save]').click();
  await p.page.waitForFunction(() => JSON.parse(localStorage.getItem('quillory.peers.v1'))[0].image?.startsWith('data:image/jpeg;base64,'));
  const pixels = await p.page.evaluate(async () => {
    const image = JSON.parse(localStorage.getItem('quillory.peers.v1'))[0].image;
    const bitmap = new Image();
    bitmap.src = image;
    await bitmap.decode();
    const c = document.createElement('canvas');
    c.width = bitmap.width;
    c.height = bitmap.height;
    const g = c.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    const at = (x, y) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
    return { size: [bitmap.width, bitmap.height], samples: [at(1, 1), at(94, 1), at(48, 48), at(1, 94), at(94, 94)] };
  });
  assert.deepEqual(pixels.size, [96, 96]);
  for (const [r, g, b] of pixels.samples) assert.ok(r < 40 && g > 215 && b < 40, `green, not ${[r, g, b]}`);
  await p.close();
});

test('device edit: disk alert off without alert_disk sends disk false; no change sends no alert call', async () => {
  const p = await openDevices();
  const dialog = await editDevice(p, 'd2');
  await dialog.locator('[data-save]').click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await callsOf(p, 'account_device_alerts'), []);
  assert.deepEqual(await callsOf(p, 'account_rename_device'), []);
  await editDevice(p, 'd2');
  assert.equal(await dialog.locator('[data-switch="agent"]').count(), 0);
  await dialog.locator('[data-switch="alertDisk"]').click();
  await dialog.locator('[data-save]').click();
  assert.deepEqual(await firstArgs(p, 'account_device_alerts'), { id: 'd2', disk: false });
  await p.close();
});

test('device edit: the agent switch only for a KVM board, which has no disk switch and no system block', async () => {
  const p = await openDevices();
  const dialog = await editDevice(p, 'd3');
  assert.equal(await dialog.locator('[data-switch="alertDisk"], [data-inventory]').count(), 0);
  await dialog.locator('[data-switch="agent"]').click();
  await dialog.locator('[data-save]').click();
  assert.deepEqual(await firstArgs(p, 'account_kvm_allow_agent'), { id: 'd3', allow: true });
  await p.close();
});

test('the reported system: rows, low disks, uptime only online, and not reported', async () => {
  const p = await openDevices();
  const dialog = await editDevice(p, 'd2');
  const row = (key) => dialog.locator(`[data-row="${key}"]`).innerText();
  assert.equal(await row('os'), 'Ubuntu 24.04 LTS (kernel 6.8.0)');
  assert.equal(await row('cpu'), 'Ryzen 7 (4 cores, 8 threads)');
  assert.equal(await row('memory'), '8 GB');
  assert.equal(await row('uptime'), '3 days');
  const low = await dialog.locator('[data-disk]').evaluateAll((els) => els.map((e) => [e.dataset.disk, e.classList.contains('low')]));
  assert.deepEqual(low, [['/', true], ['/data', false], ['/big', false]]);
  assert.equal(await dialog.locator('[data-disk="/"] [data-disk-free]').innerText(), '3.0 GB free of 40 GB');
  assert.equal(await dialog.locator('[data-disk="/"] [role="meter"]').getAttribute('aria-valuenow'), '93');
  await dialog.locator('[data-cancel]').click();
  await editDevice(p, 'd4');
  await dialog.locator('[data-row="cpu"]').waitFor();
  assert.equal(await dialog.locator('[data-row="uptime"]').count(), 0);
  await dialog.locator('[data-cancel]').click();
  await editDevice(p, 'd5');
  assert.equal(
    await dialog.locator('[data-inventory-none]').innerText(),
    'This device has not reported its system yet. An older Quillory app does not report it.'
  );
  // the tile's summary
  assert.equal(await p.page.locator('[data-account-device="d2"] [data-summary]').innerText(), 'Ryzen 7 · 8 GB · 3.0 GB free');
  await p.close();
});

test('KVM setup: progress marks the steps, a failure keeps the form, a success lists the board', async () => {
  const p = await openDevices({ extra: { kvm_add: { defer: true } } });
  await p.page.locator('[data-kvm-add]').click();
  const dialog = p.page.locator('[data-testid="kvm-dialog"]');
  assert.equal(await dialog.locator('[data-kvm-install]').isDisabled(), true);
  await dialog.locator('#kvm-address').fill(' 192.168.1.20 ');
  await dialog.locator('#kvm-password').fill('board pw');
  await dialog.locator('#kvm-name').fill('Rack 2');
  await dialog.locator('[data-kvm-install]').click();
  await p.page.waitForFunction(() => window.__fake.waiting('kvm_add') === 1);
  assert.deepEqual((await callsOf(p, 'kvm_add'))[0].args, { address: '192.168.1.20', user: 'admin', password: 'board pw', name: 'Rack 2', allowAgent: false, package: null });
  await p.page.evaluate(() => window.__fake.emit('kvm-progress', { step: 'account', text: '' }));
  await p.page.evaluate(() => window.__fake.emit('kvm-progress', { step: 'start', text: '' }));
  await dialog.locator('[data-step="start"][data-state="active"]').waitFor();
  const states = () => dialog.locator('[data-step]').evaluateAll((els) => els.map((e) => e.dataset.state));
  assert.deepEqual(await states(), ['done', 'done', 'done', 'done', 'active']);
  await p.page.evaluate(() => window.__fake.settle('kvm_add', { err: { status: 0, detail: 'The NanoKVM refused the user name or the password.' } }));
  await dialog.locator('[data-kvm-error]').waitFor();
  assert.equal(await dialog.locator('[data-kvm-error]').innerText(), 'The NanoKVM refused the user name or the password.');
  assert.deepEqual(await states(), ['done', 'done', 'done', 'done', 'failed']);
  assert.deepEqual(
    [await dialog.locator('#kvm-address').inputValue(), await dialog.locator('#kvm-password').inputValue(), await dialog.locator('#kvm-name').inputValue()],
    [' 192.168.1.20 ', 'board pw', 'Rack 2']
  );
  const reloads = (await callsOf(p, 'account_devices')).length;
  await dialog.locator('[data-kvm-install]').click();
  await p.page.waitForFunction(() => window.__fake.waiting('kvm_add') === 1);
  assert.equal(await dialog.locator('[data-step="signin"]').getAttribute('data-state'), 'active');
  await p.page.evaluate(() => window.__fake.settle('kvm_add', { ok: { name: 'Rack 2', device_id: 'kvm-1', check: { screen: [1920, 1080], fps: 59.3, error: null } } }));
  await dialog.locator('[data-kvm-done]').waitFor();
  assert.equal(await dialog.locator('[data-kvm-video]').innerText(), 'Video: 1920×1080 at 59 fps.');
  await waitCalls(p, 'account_devices', reloads + 1);
  await p.close();
});

test('KVM setup: the package source is said before a run, and a changed certificate is forgotten only when confirmed', async () => {
  const pinned = 'a1b2'.repeat(16);
  const shown = '0f9e'.repeat(16);
  const p = await openDevices({
    extra: {
      kvm_package_source: { ok: { has_key: false, local_file: null, site: 'https://update.quillory.app' } },
      pick_files: { ok: ['/home/u/kvm.tgz'] },
      kvm_add: { defer: true }
    }
  });
  await p.page.locator('[data-kvm-add]').click();
  const dialog = p.page.locator('[data-testid="kvm-dialog"]');
  await dialog.locator('[data-kvm-package][data-warn="true"]').waitFor();
  assert.match(await dialog.locator('[data-kvm-package]').innerText(), /^This build has no update key, so it refuses every downloaded or picked KVM package\./);
  await dialog.locator('[data-kvm-pick]').click();
  await dialog.locator('[data-kvm-unpick]').waitFor();
  assert.match(await dialog.locator('[data-kvm-package]').innerText(), /will refuse the picked package/);
  await dialog.locator('#kvm-address').fill('192.168.1.20');
  await dialog.locator('#kvm-password').fill('board pw');
  await dialog.locator('[data-kvm-install]').click();
  await p.page.waitForFunction(() => window.__fake.waiting('kvm_add') === 1);
  assert.equal((await callsOf(p, 'kvm_add'))[0].args.package, '/home/u/kvm.tgz');
  const detail = 'The KVM at 192.168.1.20 shows another certificate than before.';
  await p.page.evaluate(
    (err) => window.__fake.settle('kvm_add', { err }),
    { status: null, detail, error: 'kvm_certificate_changed', conflict: { host: '192.168.1.20', pinned, shown } }
  );
  await dialog.locator('[data-kvm-error]').waitFor();
  assert.equal(await dialog.locator('[data-kvm-error]').innerText(), detail);
  // Nothing is forgotten without the confirmation, and a cancel forgets nothing.
  await dialog.locator('[data-kvm-forget]').click();
  const confirm = dialog.locator('[data-kvm-forget-confirm]');
  assert.match(await confirm.innerText(), /Remembered: a1b2 a1b2 .*Shown now: 0f9e 0f9e /s);
  await confirm.locator('[data-kvm-forget-cancel]').click();
  await dialog.locator('[data-kvm-forget]').click();
  assert.equal((await callsOf(p, 'kvm_forget_certificate')).length, 0);
  await dialog.locator('[data-kvm-forget-confirm] [data-kvm-forget-yes]').click();
  await dialog.locator('[data-kvm-forgotten]').waitFor();
  assert.deepEqual((await callsOf(p, 'kvm_forget_certificate')).map((c) => c.args), [{ address: '192.168.1.20', fingerprint: pinned }]);
  assert.equal(await dialog.locator('[data-kvm-error]').count(), 0);
  assert.equal(await dialog.locator('[data-kvm-forget]').count(), 0);
  // No new pin is taken here: only the next run meets the board again.
  assert.equal((await callsOf(p, 'kvm_add')).length, 1);
  await p.close();
});

test('preview: the dialogs, light and dark', async () => {
  const p = await openPage(env, '/?devices');
  await bootDone(p.page);
  await p.page.locator('[data-nav="devices"]').first().click();
  await p.page.locator('[data-account-device="dev-2"]').waitFor();
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.page.locator('[data-account-device="dev-2"] [data-edit]').click();
    await p.page.locator('[data-testid="device-dialog"] [data-inventory]').waitFor();
    await settled(p);
    await p.shot(`devices-edit-${theme}`);
    await p.page.locator('[data-testid="device-dialog"] [data-cancel]').click();
    await p.page.locator('[data-add-device]').first().click();
    await p.page.locator('[data-testid="entry-dialog"]').waitFor();
    await settled(p);
    await p.shot(`devices-add-${theme}`);
    await p.page.locator('[data-testid="entry-dialog"] [data-cancel]').click();
    await p.page.locator('[data-kvm-add]').click();
    await p.page.locator('[data-testid="kvm-dialog"]').waitFor();
    await settled(p);
    await p.shot(`devices-kvm-${theme}`);
    await p.page.locator('[data-testid="kvm-dialog"] [data-cancel]').click();
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});
