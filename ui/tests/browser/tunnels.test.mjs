// The Tunnels view in the preview (its samples) and over the fake shell bridge: the local address
// and address-name checks before anything is sent, the routing of save errors, usage, the header
// button at the maximum, switches of other computers' tunnels, forwards and a refused one, the
// request log, removal from the keyboard, and screenshots of the empty, filled and error states.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const tunnel = (over = {}) => ({
  id: 't1', name: 'garden', url: 'https://garden.tunnels.test', label: 'Garden', host_header: null, enabled: true,
  device_id: 'dev-1', device_name: 'This computer', this_device: true, detached: false, online: true,
  created_at: '2026-01-01T00:00:00Z', last_used_at: null, month_bytes: 0, target: 'http://localhost:8123', ...over
});
const listing = (tunnels, over = {}) => ({
  available: true, domain: 'tunnels.test', max: 8, usage: null, service: { available: true, on: false, online: false },
  socket: 'online', tunnels, ...over
});

/** The view over the fake bridge with these answers. */
async function openBridged(answers, address = '/?tunnels') {
  const p = await openPage(env, address, {
    bridge: { answers: { account_status: { ok: SIGNED_IN }, forwards_list: { ok: { forwards: [] } }, ...answers } }
  });
  await bootDone(p.page);
  await p.page.locator('[data-tunnels-view]').waitFor();
  return p;
}

/** The view in the preview with its samples. */
async function openPreview(query = 'tunnels') {
  const p = await openPage(env, `/?${query}`);
  await bootDone(p.page);
  await p.page.locator('[data-tunnels-view]').waitFor();
  return p;
}

const sent = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);

test('refused local addresses send nothing, accepted ones are sent as typed', async () => {
  const p = await openBridged({ tunnels_list: { ok: listing([tunnel()]) }, tunnel_add: { ok: listing([tunnel()]) } });
  const page = p.page;
  for (const bad of ['ftp://nas.local:21', 'me@nas.local:80', '[::1:80', 'nas.local:70000']) {
    await page.locator('[data-new-tunnel]').click();
    await page.locator('[data-target-input]').fill(bad);
    await page.keyboard.press('Enter');
    await page.locator('[data-target-error]').waitFor();
    assert.match(await page.locator('[data-target-error]').innerText(), /address of the local service/);
    await page.locator('[data-cancel]').click();
  }
  assert.deepEqual(await sent(p, 'tunnel_add'), []);
  for (const good of ['3000', 'https://192.168.1.10:8006/admin/?tab=1']) {
    await page.locator('[data-new-tunnel]').click();
    await page.locator('[data-target-input]').fill(good);
    await page.locator('[data-save]').click();
    await page.locator('[data-testid="tunnel-form"]').waitFor({ state: 'detached' });
  }
  assert.deepEqual(
    (await sent(p, 'tunnel_add')).map((c) => c.args),
    [
      { label: '', target: '3000', rewriteHost: false, name: null },
      { label: '', target: 'https://192.168.1.10:8006/admin/?tab=1', rewriteHost: false, name: null }
    ]
  );
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('address names: format and reserved texts, lower case, and an unchanged name as null', async () => {
  const p = await openBridged({ tunnels_list: { ok: listing([tunnel()]) }, tunnel_edit: { ok: listing([tunnel()]) } });
  const page = p.page;
  await page.locator('[data-tunnel="t1"] [data-edit]').click();
  assert.equal(await page.locator('[data-target-input]').inputValue(), 'localhost:8123');
  const name = page.locator('[data-name-input]');
  for (const [value, text] of [
    ['ab', /3 to 40 lower-case letters/],
    ['-abc', /3 to 40 lower-case letters/],
    ['abc-', /3 to 40 lower-case letters/],
    ['a--b', /3 to 40 lower-case letters/],
    ['tunnels', /reserved/],
    ['localhost', /reserved/]
  ]) {
    await name.fill(value);
    await page.locator('[data-save]').click();
    assert.match(await page.locator('[data-name-error]').innerText(), text);
    await name.press('End');
    await name.pressSequentially('x');
    assert.equal(await page.locator('[data-name-error]').count(), 0, 'typing clears the name error');
  }
  assert.deepEqual(await sent(p, 'tunnel_edit'), []);
  await name.fill('Garden');
  await page.locator('[data-save]').click();
  await page.locator('[data-testid="tunnel-form"]').waitFor({ state: 'detached' });
  await page.locator('[data-tunnel="t1"] [data-edit]').click();
  await name.fill('My-Garden');
  await page.locator('[data-save]').click();
  await page.locator('[data-testid="tunnel-form"]').waitFor({ state: 'detached' });
  assert.deepEqual(
    (await sent(p, 'tunnel_edit')).map((c) => c.args.name),
    [null, 'my-garden']
  );
  await p.close();
});

test('a 409 goes under the name after a name change and under the target without one', async () => {
  const conflict = { status: 409, detail: 'This name is in use. Choose a different name.' };
  const p = await openBridged({ tunnels_list: { ok: listing([tunnel()]) }, tunnel_edit: { err: conflict } });
  const page = p.page;
  await page.locator('[data-tunnel="t1"] [data-edit]').click();
  await page.locator('[data-name-input]').fill('other-name');
  await page.locator('[data-save]').click();
  assert.equal(await page.locator('[data-name-error]').innerText(), conflict.detail);
  assert.equal(await page.locator('[data-target-error]').count(), 0);
  await page.locator('[data-name-input]').fill('garden');
  await page.locator('[data-save]').click();
  assert.equal(await page.locator('[data-target-error]').innerText(), conflict.detail);
  assert.equal(await page.locator('[data-name-error]').count(), 0);
  await p.shot('tunnels-form-error');
  await p.close();
});

test('usage without a cap is full, the maximum disables New tunnel, other computers switch only there', async () => {
  const mine = Array.from({ length: 2 }, (_, i) => tunnel({ id: `m${i}`, name: `mine-${i}` }));
  const off = tunnel({ id: 'o1', name: 'office', this_device: false, enabled: false, device_id: 'dev-2', device_name: 'Office PC', target: null });
  const p = await openBridged({
    tunnels_list: { ok: listing([...mine, off], { max: 2, usage: { month_bytes: 1_000_000_000, cap_bytes: 0, blocked: false } }) }
  });
  const page = p.page;
  await page.locator('[data-usage]').waitFor();
  assert.equal(await page.locator('[data-usage-of]').innerText(), '1.0 GB of 0 B');
  assert.equal(await page.locator('[data-usage] [role="meter"]').getAttribute('aria-valuenow'), '100');
  assert.match(await page.locator('[data-usage-bar]').getAttribute('class'), /\bfull\b/);
  assert.match(await page.locator('[data-usage-text]').innerText(), /reached its cap/);
  const button = page.locator('.qy-page-head [data-new-tunnel]');
  assert.equal(await button.isDisabled(), true);
  assert.equal(await button.getAttribute('title'), 'This computer has its maximum of 2 tunnels.');
  const card = page.locator('[data-tunnel="o1"]');
  assert.equal(await card.locator('[data-switch]').isDisabled(), true);
  assert.equal(await card.locator('[data-switch-wrap]').getAttribute('title'), 'Only Office PC can turn this tunnel on.');
  await p.close();
});

test('preview: samples, a new tunnel copied, a forward opened and closed, the log, removal from the keyboard', async () => {
  const p = await openPreview();
  const page = p.page;
  await page.locator('[data-tunnel="tun-1"]').waitFor();
  assert.deepEqual(await page.locator('[data-tunnel]').evaluateAll((els) => els.map((e) => e.dataset.state)), ['online', 'off', 'signedOut']);
  await p.shot('tunnels-filled');

  await page.locator('.qy-page-head [data-new-tunnel]').click();
  await page.locator('[data-target-input]').fill('nas.local:5000');
  await page.locator('[data-label-input]').fill('NAS');
  await page.locator('[data-name-input]').fill('garden-hub');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('[data-name-error]').innerText(), 'This name is in use. Choose a different name.');
  await page.locator('[data-name-input]').fill('');
  await page.keyboard.press('Enter');
  await page.locator('[data-testid="tunnel-form"]').waitFor({ state: 'detached' });
  const added = page.locator('[data-tunnel]').nth(1);
  assert.match(await added.locator('[data-url]').inputValue(), /^https:\/\/[a-hj-km-np-z2-9]{12}\.tunnels\.example\.net$/);
  assert.match(await added.locator('[data-meta]').innerText(), /http:\/\/nas\.local:5000/);

  // the other computer's tunnel is off: switched on there, then opened here
  await page.locator('[data-tunnel="tun-2"] [data-forward]').click();
  const fwd = page.locator('[data-forward-card="dev-2/tun-2"]');
  await fwd.waitFor();
  assert.equal(await fwd.locator('[data-url]').inputValue(), 'http://127.0.0.1:49152');
  assert.match(await fwd.locator('[data-meta]').innerText(), /On Office PC · 2 connections/);
  assert.equal(await page.locator('[data-tunnel="tun-2"] [data-forward]').isDisabled(), true);
  await fwd.locator('[data-stop]').click();
  await fwd.waitFor({ state: 'detached' });

  await page.locator('[data-tunnel="tun-1"] [data-log]').click();
  await page.locator('[data-log-row]').first().waitFor();
  assert.equal(await page.locator('[data-log-row]').count(), 4);
  assert.equal(await page.locator('[data-log-row] td.bad').count(), 1);
  await p.shot('tunnels-log');
  await page.keyboard.press('Escape');
  await page.locator('[data-testid="tunnel-log"]').waitFor({ state: 'detached' });

  await page.locator('[data-tunnel="tun-3"] [data-remove]').focus();
  await page.keyboard.press('Enter');
  await page.locator('[data-testid="tunnel-remove"]').waitFor();
  await page.locator('[data-confirm-remove]').focus();
  await page.keyboard.press('Enter');
  await page.locator('[data-tunnel="tun-3"]').waitFor({ state: 'detached' });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a forward the host refused shows the error and its reason until a change reports it through again', async () => {
  const view = (over) => ({
    key: 'dev-2/t2', device_id: 'dev-2', device_name: 'Office PC', service: 't2', label: 'Wiki', port: 49152,
    url: 'http://localhost:49152', status: 'direct', error: null, connections: 0, ...over
  });
  const other = tunnel({ id: 't2', device_id: 'dev-2', device_name: 'Office PC', this_device: false, target: null });
  const p = await openBridged({
    tunnels_list: { ok: listing([other]) },
    forwards_list: { ok: { forwards: [view({ status: 'error', error: 'refused' })] } }
  });
  const card = p.page.locator('[data-forward-card="dev-2/t2"]');
  await card.waitFor();
  assert.equal(await card.getAttribute('data-state'), 'error');
  assert.equal(await card.locator('[data-badge]').innerText(), 'Error');
  assert.equal(await card.locator('[data-forward-error]').innerText(), 'refused');

  await p.page.waitForFunction(() => window.__fake.listeners('forwards-changed') > 0);
  await p.page.evaluate((v) => {
    window.__fake.answer('forwards_list', { ok: { forwards: [v] } });
    window.__fake.emit('forwards-changed', null);
  }, view({ connections: 1 }));
  await p.page.locator('[data-forward-card="dev-2/t2"][data-state="direct"]').waitFor();
  assert.equal(await card.locator('[data-badge]').innerText(), 'Peer to peer');
  assert.equal(await card.locator('[data-forward-error]').count(), 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('preview: tunnels=new opens the form with the local address focused, empty and none show their empty states', async () => {
  const p = await openPreview('tunnels=new');
  await p.page.locator('[data-testid="tunnel-form"]').waitFor();
  await p.page.waitForFunction(() => document.activeElement?.id === 'tunnel-target');
  await p.page.locator('[data-cancel]').click();
  await p.page.locator('.qy-page-head [data-new-tunnel]').click();
  await p.page.waitForFunction(() => document.activeElement?.id === 'tunnel-target');
  await p.close();
  for (const [mode, sel] of [['empty', '[data-empty]'], ['none', '[data-unavailable]']]) {
    const q = await openPreview(`tunnels=${mode}`);
    await q.page.locator(sel).waitFor();
    await q.shot(`tunnels-${mode}`);
    await q.close();
  }
});

test('a listing error with no listing replaces the page until Retry loads it', async () => {
  const p = await openBridged({ tunnels_list: { err: { status: 401, detail: 'You are signed out. Sign in again.' } } });
  await p.page.locator('[data-load-error]').waitFor();
  assert.equal(await p.page.locator('[data-load-error]').innerText(), 'You are signed out. Sign in again.');
  await p.shot('tunnels-error');
  await p.page.evaluate((l) => window.__fake.answer('tunnels_list', { ok: l }), listing([tunnel()]));
  await p.page.locator('[data-retry]').click();
  await p.page.locator('[data-tunnel="t1"]').waitFor();
  assert.equal(await p.page.locator('[data-load-error]').count(), 0);
  await p.close();
});
