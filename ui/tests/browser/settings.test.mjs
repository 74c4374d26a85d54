// The Settings view of the main window over the fake shell bridge: saving through set_config,
// the field rules, the reconnect rule, banners and the six pages in both themes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const CONFIG = {
  relay: 'relay.example.test:21116',
  network_mode: 'auto',
  node_port: 0,
  device_name: 'Studio',
  unattended_access: false,
  hand_written: { kept: true }
};

function answers(extra = {}) {
  return {
    account_status: { ok: SIGNED_IN },
    get_config: { ok: CONFIG },
    go_online: { ok: '418 270 936' },
    session_password: { ok: 'k7Qm-x2' },
    node_port: { ok: 21118 },
    auto_connect_target: { ok: null },
    device_user_name: { ok: 'Ann Example' },
    list_audio_sources: { ok: ['alsa_input.usb'] },
    ...extra
  };
}

async function openSettings({ extra = {}, clock = false, caps, tab = 'display' } = {}) {
  const bridgeAnswers = answers(extra);
  if (caps !== undefined) bridgeAnswers.local_caps = caps;
  const p = await openPage(env, '/', { clock, bridge: { answers: bridgeAnswers } });
  await bootDone(p.page);
  await p.page.locator('[data-nav="settings"]').first().click();
  await p.page.locator('[data-settings-view]').waitFor();
  if (tab !== 'display') await p.page.locator(`[data-tab="${tab}"]`).click();
  await p.page.locator(`[data-page="${tab}"]`).waitFor();
  return p;
}

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);
const waitCalls = (p, cmd, n) =>
  p.page.waitForFunction(([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);
// One turn of the page's task queue: whatever the answers handled so far set off (a reconnect,
// a field update) has been done or asked for by then.
const oneTurn = (p) => p.page.waitForFunction(() => new Promise((resolve) => setTimeout(() => resolve(true), 0)));

test('local port: 0 is refused, empty saves 0 with the port in use as placeholder, a late node_port loses', async () => {
  const p = await openSettings({ extra: { node_port: { defer: true } }, tab: 'network' });
  const port = p.page.locator('#node-port');
  await port.waitFor();
  await p.page.evaluate(() => window.__fake.emit('node-port', 40001));
  await p.page.waitForFunction(() => document.querySelector('#node-port').placeholder === '40001');
  await port.fill('0');
  await port.press('Tab');
  assert.equal(
    await p.page.locator('[data-port-invalid]').innerText(),
    'Enter a whole number from 1 to 65535, or leave empty for an automatic port.'
  );
  assert.deepEqual(await callsOf(p, 'set_config'), []);
  await port.fill('');
  await port.press('Tab');
  await waitCalls(p, 'set_config', 1);
  assert.equal((await callsOf(p, 'set_config'))[0].args.config.node_port, 0);
  assert.equal(await p.page.locator('[data-port-invalid]').count(), 0);
  // the node_port answer comes last
  await p.page.waitForFunction(() => window.__fake.waiting('node_port') >= 1);
  await p.page.evaluate(() => {
    while (window.__fake.settle('node_port', { ok: 30000 }));
  });
  await oneTurn(p);
  assert.equal(await port.getAttribute('placeholder'), '40001');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('relay-only reconnects once and says so; the mapping switch does not and asks the status 300 ms later', async () => {
  const p = await openSettings({ tab: 'network' });
  await p.page.locator('[data-mapping="none"]').waitFor();
  const online = (await callsOf(p, 'go_online')).length;
  await p.page.locator('[data-seg="connMethod"] [data-value="relay-only"]').click();
  await p.page.locator('[data-mapping="relay-only"]').waitFor();
  assert.equal(await p.page.locator('[data-mapping]').innerText(), 'Off in the relay-only mode.');
  await waitCalls(p, 'go_online', online + 1);
  await p.page.locator('[data-seg="connMethod"] [data-value="auto"]').click();
  await waitCalls(p, 'go_online', online + 2);
  await p.page.evaluate(() => window.__fake.answer('port_mapping_status', { ok: { method: 'upnp', external: '203.0.113.7:40001' } }));
  const asked = (await callsOf(p, 'port_mapping_status')).length;
  const t0 = Date.now();
  await p.page.locator('[data-switch="portMapping"]').click();
  await waitCalls(p, 'set_config', 3);
  await p.page.locator('[data-switch="portMapping"]').click();
  await waitCalls(p, 'set_config', 4);
  await waitCalls(p, 'port_mapping_status', asked + 1);
  assert.ok(Date.now() - t0 < 3_000, 'asked after the switch, before the next 3 s poll');
  await p.page.locator('[data-mapping="mapped"]').waitFor();
  assert.equal(await p.page.locator('[data-mapping]').innerText(), 'The router maps 203.0.113.7:40001 to this computer (UPnP).');
  await p.page.locator('[data-saved-toast]').waitFor();
  await oneTurn(p);
  assert.equal((await callsOf(p, 'go_online')).length, online + 2);
  await p.close();
});

test('three quick display-name changes: three serial set_config calls and one goOnline after the last', async () => {
  const p = await openSettings({ extra: { set_config: { defer: true } }, tab: 'general' });
  const name = p.page.locator('#display-name');
  await name.waitFor();
  const online = (await callsOf(p, 'go_online')).length;
  for (const n of ['One', 'Two', ' Three ']) {
    await name.fill(n);
    await name.press('Tab');
  }
  for (let i = 0; i < 3; i++) {
    await p.page.waitForFunction(() => window.__fake.waiting('set_config') === 1);
    assert.equal((await callsOf(p, 'set_config')).length, i + 1, 'one call at a time');
    assert.equal((await callsOf(p, 'go_online')).length, online);
    await p.page.evaluate(() => window.__fake.settle('set_config', { ok: null }));
  }
  await waitCalls(p, 'go_online', online + 1);
  const names = (await callsOf(p, 'set_config')).map((c) => c.args.config.device_name);
  assert.deepEqual(names, ['One', 'Two', 'Three']);
  await p.page.locator('[data-saved-toast]').waitFor();
  await oneTurn(p);
  assert.equal((await callsOf(p, 'go_online')).length, online + 1);
  await p.close();
});

test('display name: the user name shows empty with it as placeholder; device-name updates without reconnecting', async () => {
  const p = await openSettings({ extra: { get_config: { ok: { ...CONFIG, device_name: 'Ann Example' } } }, tab: 'general' });
  const name = p.page.locator('#display-name');
  await p.page.waitForFunction(() => document.querySelector('#display-name')?.placeholder === 'Ann Example');
  assert.equal(await name.inputValue(), '');
  const online = (await callsOf(p, 'go_online')).length;
  await p.page.evaluate(() => window.__fake.emit('device-name', 'Renamed PC'));
  await p.page.waitForFunction(() => document.querySelector('#display-name').value === 'Renamed PC');
  // a later save of another member does not count the rename as a change
  await p.page.locator('[data-switch="alertNotifications"]').click();
  await waitCalls(p, 'set_config', 1);
  assert.equal((await callsOf(p, 'set_config'))[0].args.config.device_name, 'Renamed PC');
  await p.page.locator('[data-saved-toast]').waitFor();
  await oneTurn(p);
  assert.equal((await callsOf(p, 'go_online')).length, online);
  await p.close();
});

test('connect password: 7 characters refused, empty saved, trimmed when stored; unknown members survive', async () => {
  const p = await openSettings({ tab: 'security' });
  const pw = p.page.locator('#connect-pw');
  await pw.fill('1234567');
  await pw.press('Tab');
  assert.equal(await p.page.locator('[data-pw-error]').innerText(), 'Use 8 characters or more.');
  assert.deepEqual(await callsOf(p, 'set_config'), []);
  await pw.fill('');
  await pw.press('Tab');
  await waitCalls(p, 'set_config', 1);
  await pw.fill('  long enough  ');
  await pw.press('Tab');
  await waitCalls(p, 'set_config', 2);
  const sent = (await callsOf(p, 'set_config')).map((c) => c.args.config);
  assert.deepEqual(sent.map((c) => c.connect_password), ['', 'long enough']);
  assert.deepEqual(sent[1].hand_written, { kept: true });
  assert.equal(sent[1].relay, CONFIG.relay);
  await p.close();
});

test('frame rate 75 shows custom; 250 puts 75 back; H.265 disabled without its decoder, all enabled before caps', async () => {
  const caps = { ok: { platform: 'linux', encoders: [{ id: 'software' }], decoders: [{ codec: 'h264', ok: true }] } };
  const p = await openPage(env, '/', { bridge: { answers: { ...answers(), local_caps: { hang: true } } } });
  await p.page.evaluate(() => localStorage.setItem('quillory.stream.v1', JSON.stringify({ resolution: '1440p', fps: 75, bitrate: 40 })));
  await p.page.reload();
  await bootDone(p.page);
  await p.page.locator('[data-nav="settings"]').first().click();
  await p.page.locator('[data-section="advanced-viewing"] summary').click();
  const h265 = p.page.locator('[data-seg="codec"] [data-value="h265"]');
  assert.equal(await h265.isDisabled(), false, 'enabled before the capabilities are known');
  await p.page.locator('[data-section="advanced-hosting"] summary').click();
  assert.equal(await p.page.locator('[data-fps]').inputValue(), 'custom');
  const custom = p.page.locator('#custom-fps');
  assert.equal(await custom.inputValue(), '75');
  await custom.fill('250');
  await custom.press('Tab');
  assert.equal(await custom.inputValue(), '75');
  assert.equal(JSON.parse(await p.page.evaluate(() => localStorage.getItem('quillory.stream.v1'))).fps, 75);
  await p.close();

  const q = await openSettings({ caps });
  await q.page.locator('[data-section="advanced-viewing"] summary').click();
  const h265b = q.page.locator('[data-seg="codec"] [data-value="h265"]');
  await q.page.waitForFunction(() => document.querySelector('[data-seg="codec"] [data-value="h265"]').disabled);
  assert.equal(await h265b.getAttribute('title'), 'not available on this machine');
  assert.equal(await q.page.locator('[data-seg="codec"] [data-value="h264"]').isDisabled(), false);
  await q.close();
});

test('a failed set_config shows its banner and Retry saves again; a storage failure shows retry-all', async () => {
  const p = await openSettings({ extra: { set_config: { err: 'Could not write config.json' } }, tab: 'security' });
  await p.page.locator('[data-switch="unattended"]').click();
  await p.page.locator('[data-config-error]').waitFor();
  assert.match(await p.page.locator('[data-config-error]').innerText(), /Could not save the setting · Could not write config.json/);
  await p.page.evaluate(() => window.__fake.answer('set_config', { ok: null }));
  await p.page.locator('[data-retry-config]').click();
  await waitCalls(p, 'set_config', 2);
  await p.page.locator('[data-config-error]').waitFor({ state: 'detached' });
  assert.equal((await callsOf(p, 'set_config'))[1].args.config.unattended_access, true);
  await p.page.locator('[data-saved-toast]').waitFor();

  await p.page.evaluate(() => {
    const real = Storage.prototype.setItem;
    window.__realSetItem = real;
    Storage.prototype.setItem = function () {
      throw new Error('QuotaExceededError');
    };
  });
  await p.page.locator('[data-switch="hostClipboard"]').click();
  await p.page.locator('[data-store-error]').waitFor();
  await p.page.evaluate(() => (Storage.prototype.setItem = window.__realSetItem));
  await p.page.locator('[data-retry-all]').click();
  await p.page.locator('[data-store-error]').waitFor({ state: 'detached' });
  assert.equal(JSON.parse(await p.page.evaluate(() => localStorage.getItem('quillory.ui.v1'))).hostClipboard, false);
  await p.close();
});

test('every control works from the keyboard: rail arrows, switches and segments', async () => {
  const p = await openSettings();
  await p.page.locator('[data-tab="display"]').focus();
  await p.page.keyboard.press('ArrowDown');
  await p.page.locator('[data-page="network"]').waitFor();
  assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.tab), 'network');
  await p.page.keyboard.press('ArrowDown');
  await p.page.locator('[data-page="security"]').waitFor();
  await p.page.locator('[data-switch="unattended"]').focus();
  await p.page.keyboard.press('Space');
  await waitCalls(p, 'set_config', 1);
  assert.equal(await p.page.locator('[data-switch="unattended"]').getAttribute('aria-checked'), 'true');
  await p.page.locator('[data-tab="display"]').focus();
  await p.page.keyboard.press('Enter');
  await p.page.locator('[data-seg="quality"] [data-value="hq"]').focus();
  await p.page.keyboard.press('Enter');
  assert.equal(await p.page.locator('[data-seg="quality"] [data-value="hq"]').getAttribute('aria-pressed'), 'true');
  assert.equal(JSON.parse(await p.page.evaluate(() => localStorage.getItem('quillory.ui.v1'))).quality, 'hq');
  await p.close();
});

test('screenshots of the six pages, light and dark', async () => {
  const p = await openSettings({ extra: { machine_access_status: { ok: { available: true, enrolled: true, user: 'ann', hosting: true, machineIdentity: true } } } });
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    for (const tab of ['display', 'network', 'security', 'controllers', 'account', 'general']) {
      await p.page.locator(`[data-tab="${tab}"]`).click();
      await p.page.locator(`[data-page="${tab}"]`).waitFor();
      await p.shot(`settings-${tab}-${theme}`);
    }
  }
  assert.deepEqual(p.problems, []);
  await p.close();
});
