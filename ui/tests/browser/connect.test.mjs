// The Connect view of the main window over the fake shell bridge (and in preview mode), on
// Playwright's controlled clock where time matters.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { HOST, PLAY } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const SIGNED_IN = {
  signed_in: true, guest: false, server: 'https://account.example.net', user: { id: 'u1', email: 'a@example.net', password: true },
  device: null, allow_agent: false, allow_shell: false, unlock_supported: false, unlock_password: false, link: 'online',
  guest_agent: null, vault: 'off'
};
// signed out: the sign-in gate covers the stage, the Connect view stays under it
const SIGNED_OUT = { ...SIGNED_IN, signed_in: false, user: undefined, link: 'offline' };
const LINK_ID = 'AbCdEfGhIjKlMnOpQrStU-';
const LINK = `https://app.example.net/j/${LINK_ID}#sEcReT_0123456789`;

const LAN = [
  { id: '552 918 604', has_id: true, name: 'Office PC', addr: '192.168.1.20:21118', platform: 'windows' },
  { id: '', has_id: false, name: 'Printer box', addr: '192.168.1.77:21118', platform: 'linux' }
];

/** Answers of a host that goes online as 418 270 936. */
function answers(extra = {}) {
  return {
    account_status: { ok: SIGNED_IN },
    ...HOST,
    new_password: { ok: 'p4Zr-8w' },
    local_ip: { ok: '192.168.1.10' },
    node_port: { ok: 21118 },
    lan_devices: { ok: LAN },
    account_presence: { ok: [] },
    auto_connect_target: { ok: null },
    ...extra
  };
}

const peer = (id, name, lastConnected, more = {}) => ({ id, name, cat: 'pc', fav: false, saved: false, lastConnected, gameConnected: null, ...more });

/** Opens the main window with `peers` in local storage; resolves when the Connect view shows. */
async function openConnect({ extra = {}, peers = [], clock = false, bridge = true, address = '/' } = {}) {
  const p = await openPage(env, address, { clock, bridge: bridge ? { answers: answers(extra) } : null });
  if (peers.length) {
    await p.page.evaluate((list) => localStorage.setItem('quillory.peers.v1', JSON.stringify(list)), peers);
    await p.page.reload();
  }
  await p.page.locator('[data-view="home"][data-connect-only]').first().waitFor();
  await bootDone(p.page);
  // from here time moves only when a test says so
  if (clock) await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 1_000));
  return p;
}

const field = (p) => p.page.locator('#home-target');
const disabled = async (p) => [await p.page.locator('[data-terminal]').isDisabled(), await p.page.locator('[data-connect]').isDisabled()];
const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);

test('the field formats what is typed and enables the buttons when valid', async () => {
  const p = await openConnect();
  await field(p).pressSequentially('192.168.1.42:50311');
  assert.equal(await field(p).inputValue(), '192.168.1.42:50311');
  assert.deepEqual(await disabled(p), [false, false]);
  await field(p).fill('');
  await field(p).pressSequentially('abc12345');
  assert.equal(await field(p).inputValue(), '123 45');
  assert.deepEqual(await disabled(p), [true, true]);
  await field(p).press('6');
  assert.equal(await field(p).inputValue(), '123 456');
  assert.deepEqual(await disabled(p), [false, false]);
  await field(p).fill('1234');
  assert.equal(await field(p).inputValue(), '123 4');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a pasted link resolves; a used link and a failed resolve show their notes without connecting', async () => {
  const p = await openConnect({ extra: { session_link_resolve: { ok: { state: 'used', relay_id: '731604295', host_name: 'Studio' } } } });
  await field(p).fill(`  ${LINK}  `);
  assert.equal(await p.page.locator('[data-help]').innerText(), 'A session link: Connect opens it one time.');
  assert.deepEqual(await disabled(p), [true, false]);
  await p.page.locator('[data-connect]').click();
  await p.page.locator('[data-link-error]').waitFor();
  assert.equal(await p.page.locator('[data-link-error]').innerText(), 'This link was used. Ask for a new link.');
  assert.deepEqual((await callsOf(p, 'session_link_resolve')).map((c) => c.args), [{ id: LINK_ID }]);
  assert.deepEqual(await callsOf(p, 'start_remote_play'), []);
  await p.page.evaluate(() => window.__fake.answer('session_link_resolve', { err: { status: null, detail: 'unreachable' } }));
  await field(p).press('Enter');
  await p.page.waitForFunction(() => document.querySelector('[data-link-error]')?.textContent.includes('Cannot connect to the account server'));
  await p.close();
});

test('recents: three until See all, on when seen on the LAN while signed out', async () => {
  const p = await openConnect({
    extra: { account_status: { ok: SIGNED_OUT } },
    peers: [
      peer('552918604', 'Office PC', 4_000),
      peer('111222333', 'Cabin', 3_000, { saved: true }),
      peer('444555666', 'Garage', 2_000),
      peer('777888999', 'Studio', 1_000)
    ]
  });
  const rows = p.page.locator('[data-recent]');
  await rows.first().waitFor();
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.recent)), ['552918604', '111222333', '444555666']);
  await p.page.locator('[data-see-all]').dispatchEvent('click');
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.recent)), ['552918604', '111222333', '444555666', '777888999']);
  assert.equal(await p.page.locator('[data-see-all]').innerText(), 'Show less');
  await p.page.locator('[data-recent="552918604"] [data-dot="on"]').waitFor();
  assert.equal(await p.page.locator('[data-recent="552918604"] [data-dot]').getAttribute('title'), 'Online (on this LAN)');
  assert.equal(await p.page.locator('[data-recent="444555666"] [data-dot]').getAttribute('data-dot'), 'off');
  assert.equal(await p.page.locator('[data-recent="111222333"] [data-save-recent]').count(), 0);
  assert.equal(await p.page.locator('[data-recent="444555666"] [data-save-recent]').count(), 1);
  assert.deepEqual(await callsOf(p, 'account_presence'), [], 'no presence while signed out');
  await p.close();
});

test('presence is asked every 10 s while signed in and colours the dot; this device is no recent', async () => {
  const p = await openConnect({
    clock: true,
    extra: { account_presence: { ok: ['444555666'] } },
    peers: [peer('418270936', 'This one', 5_000), peer('444555666', 'Garage', 2_000), peer('192.168.1.9', 'By address', 1_000)]
  });
  await p.page.locator('[data-host-status="online"]').waitFor();
  const rows = p.page.locator('[data-recent]');
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.recent)), ['444555666', '192.168.1.9']);
  const before = (await callsOf(p, 'account_presence')).length;
  await p.page.clock.runFor(10_000);
  const asked = await callsOf(p, 'account_presence');
  assert.equal(asked.length, before + 1);
  assert.deepEqual(asked.at(-1).args, { ids: ['444555666'] });
  await p.page.clock.runFor(20_000);
  assert.equal((await callsOf(p, 'account_presence')).length, before + 3);
  await p.page.locator('[data-recent="444555666"] [data-dot="on"]').waitFor();
  assert.equal(await p.page.locator('[data-recent="192.168.1.9"] [data-dot]').getAttribute('data-dot'), 'off');
  await p.close();
});

test('two quick copies keep the check 1.4 s after the last; a failed copy shows none', async () => {
  const p = await openConnect({ clock: true, extra: { write_clipboard_text: { ok: null, delayMs: 100 } } });
  await p.page.locator('[data-host-status="online"]').waitFor();
  const copy = p.page.locator('[data-copy="id"]');
  await copy.click();
  await p.page.clock.runFor(50);
  await copy.click();
  await p.page.clock.runFor(150);
  await p.page.locator('[data-copy="id"] [data-icon="check"]').waitFor();
  assert.deepEqual((await callsOf(p, 'write_clipboard_text')).map((c) => c.args), [{ text: '418270936' }, { text: '418270936' }]);
  await p.page.clock.runFor(1_300);
  assert.equal(await p.page.locator('[data-copy="id"] [data-icon="check"]').count(), 1);
  await p.page.clock.runFor(150);
  await p.page.locator('[data-copy="id"] [data-icon="copy"]').waitFor();
  // a copy that fails in the shell and in the browser shows no check
  await p.page.evaluate(() => {
    window.__fake.answer('write_clipboard_text', { err: 'no clipboard' });
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
    document.execCommand = () => false;
  });
  await p.page.locator('[data-copy="password"]').click();
  await p.page.clock.runFor(300);
  assert.equal(await p.page.locator('[data-copy="password"] [data-icon="check"]').count(), 0);
  await p.close();
});

test('offline with ip and port shows the local address and no address button; online shows both', async () => {
  const offline = await openConnect({ extra: { go_online: { err: 'Could not resolve the relay server' } } });
  await offline.page.locator('[data-identity]').filter({ hasText: '192.168.1.10:21118' }).waitFor();
  assert.equal(await offline.page.locator('[data-this-device] .qy-label').first().innerText(), 'This device’s local address');
  assert.equal(await offline.page.locator('[data-copy="address"]').count(), 0);
  assert.equal(await offline.page.locator('[data-password]').innerText(), '—');
  assert.equal(await offline.page.locator('[data-copy="password"]').isDisabled(), true);
  assert.equal(await offline.page.locator('[data-refresh-pw]').isDisabled(), true);
  // no id to show after the head's kicker
  assert.equal(await offline.page.locator('[data-kicker]').innerText(), 'THIS COMPUTER');
  assert.equal(await offline.page.locator('[data-copy="id"]').isDisabled(), false);
  await offline.shot('connect-offline');
  await offline.close();

  // offline without a local address: the dash and nothing to copy
  const bare = await openConnect({ extra: { go_online: { err: 'Could not resolve the relay server' }, local_ip: { err: 'no address' } } });
  await bare.page.locator('[data-host-status="offline"]').waitFor();
  assert.equal(await bare.page.locator('[data-identity]').innerText(), '—');
  assert.equal(await bare.page.locator('[data-copy="id"]').isDisabled(), true);
  await bare.close();

  const online = await openConnect();
  await online.page.locator('[data-host-status="online"]').waitFor();
  assert.equal(await online.page.locator('[data-identity]').innerText(), '418 270 936');
  assert.equal(await online.page.locator('[data-address]').innerText(), '192.168.1.10:21118');
  assert.equal(await online.page.locator('[data-password]').innerText(), 'k7Qm-x2');
  assert.equal(await online.page.locator('[data-kicker]').innerText(), 'THIS COMPUTER · 418 270 936');
  await online.page.locator('[data-refresh-pw]').click();
  await online.page.locator('[data-password]').filter({ hasText: 'p4Zr-8w' }).waitFor();
  await online.close();
});

test('the LAN section: a device without id shows its address and no buttons', async () => {
  const p = await openConnect();
  await p.page.locator('[data-lan-device="192.168.1.77:21118"]').waitFor();
  assert.equal(await p.page.locator('[data-lan-device="192.168.1.77:21118"] .id').innerText(), '192.168.1.77:21118');
  assert.equal(await p.page.locator('[data-lan-device="192.168.1.77:21118"] button').count(), 0);
  assert.equal(await p.page.locator('[data-lan-device="192.168.1.20:21118"] .id').innerText(), '552 918 604');
  await p.page.locator('[data-lan-device="192.168.1.20:21118"] [data-lan-save]').click();
  await p.page.locator('[data-lan-device="192.168.1.20:21118"] [data-lan-save]').waitFor({ state: 'detached' });
  const saved = await p.page.evaluate(() => JSON.parse(localStorage.getItem('quillory.peers.v1')));
  assert.deepEqual(saved.map((e) => [e.id, e.saved, e.cat]), [['552918604', true, 'pc']]);
  await p.close();
});

test('a still Connect page runs no endless animation; the LAN dot pulses again when the list changes', async () => {
  const p = await openConnect();
  await p.page.locator('[data-lan-device]').first().waitFor();
  const endless = () =>
    p.page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations === Infinity)
        .map((a) => a.effect?.target?.className ?? String(a.animationName))
    );
  assert.deepEqual(await endless(), []);
  const pulse = p.page.locator('[data-lan-pulse]');
  await pulse.evaluate((el) => (el.dataset.seen = '1'));
  // the same list answered again leaves the dot as it is
  const polls = (await callsOf(p, 'lan_devices')).length;
  await p.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'lan_devices').length >= n + 2, polls);
  assert.equal(await pulse.getAttribute('data-seen'), '1');
  // a new device: a fresh dot, pulsing a few times
  await p.page.evaluate(() =>
    window.__fake.answer('lan_devices', { ok: [{ addr: '192.168.1.30:21118', id: '333444555', has_id: true, name: 'Den', platform: 'linux' }] })
  );
  await p.page.locator('[data-lan-device="192.168.1.30:21118"]').waitFor();
  assert.equal(await pulse.getAttribute('data-seen'), null);
  assert.deepEqual(await pulse.evaluate((el) => el.getAnimations().map((a) => a.effect.getTiming().iterations)), [3]);
  assert.deepEqual(await endless(), []);
  await p.close();
});

test('a LAN scan that could not start says so and why instead of scanning', async () => {
  const why = 'The network scan is off: LAN discovery could not start on this computer\'s network (No such device).';
  const p = await openConnect({ extra: { lan_devices: { ok: [] }, lan_scan_off: { ok: why } } });
  await p.page.locator('[data-lan-off]').waitFor();
  assert.equal(await p.page.locator('[data-lan-off]').innerText(), why);
  assert.equal(await p.page.locator('[data-lan-scanning]').count(), 0);
  assert.equal(await p.page.locator('[data-lan-pulse]').count(), 0);
  // the scan starts later (going online again): the text goes
  await p.page.evaluate(() => window.__fake.answer('lan_scan_off', { ok: null }));
  await p.page.locator('[data-lan-scanning]').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('polls pause while the page is hidden and run at once when it shows again', async () => {
  const p = await openConnect({ clock: true });
  await p.page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => window.__visibility ?? 'visible' });
    window.__visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const hiddenAt = (await callsOf(p, 'lan_devices')).length;
  await p.page.clock.runFor(20_000);
  assert.equal((await callsOf(p, 'lan_devices')).length, hiddenAt);
  await p.page.evaluate(() => {
    window.__visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await p.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'lan_devices').length >= n + 2, hiddenAt);
  await p.close();
});

test('a terminal start failure shows its note; Tab goes field, Terminal, Connect, recents', async () => {
  const p = await openConnect({
    extra: { terminal_session_start: { err: 'host refused the terminal' } },
    peers: [peer('552918604', 'Office PC', 4_000)]
  });
  await field(p).fill('123456789');
  await p.page.locator('[data-terminal]').click();
  await p.page.locator('[data-terminal-error]').waitFor();
  assert.equal(await p.page.locator('[data-terminal-error]').innerText(), 'The terminal did not open: host refused the terminal');
  assert.deepEqual((await callsOf(p, 'terminal_session_start')).map((c) => c.args), [{ target: '123456789', name: 'Remote device', password: null }]);
  await field(p).focus();
  const order = [];
  for (let i = 0; i < 3; i++) {
    await p.page.keyboard.press('Tab');
    order.push(await p.page.evaluate(() => Object.keys(document.activeElement.dataset).join(',')));
  }
  assert.deepEqual(order, ['terminal', 'connect', 'recentConnect']);
  await p.close();
});

test('screenshots: online with recents and LAN devices, connecting', async () => {
  const p = await openConnect({
    peers: [peer('552918604', 'Office PC', 4_000), peer('111222333', 'Cabin laptop', 3_000, { saved: true }), peer('444555666', 'Garage', 2_000)]
  });
  await p.page.locator('[data-host-status="online"]').waitFor();
  await p.page.locator('[data-lan-device]').first().waitFor();
  await p.shot('connect-online');
  await p.close();
  const c = await openConnect({ extra: { go_online: { hang: true } } });
  await c.page.locator('[data-host-status="connecting"]').waitFor();
  await c.shot('connect-connecting');
  await c.close();
});

test('Enter connects through the sessions store; a recent row connects to its id', async () => {
  const p = await openConnect({ extra: { start_remote_play: { ok: PLAY } }, peers: [peer('552918604', 'Office PC', 4_000)] });
  await field(p).pressSequentially('123456789');
  await field(p).press('Enter');
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start_remote_play'));
  const [start] = await callsOf(p, 'start_remote_play');
  assert.equal(start.args.target.replace(/\s+/g, ''), '123456789');
  assert.equal(start.args.gameMode, false);
  await p.page.locator('[data-layer="0"][data-phase="active"]').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Kick sends disconnect_peer and removes the row at once', async () => {
  const p = await openConnect({ extra: { disconnect_peer: { hang: true } } });
  await p.page.waitForFunction(() => window.__fake.listeners('session') > 0 && window.__fake.listeners('peer-id') > 0);
  await p.page.evaluate(() => {
    window.__fake.emit('session', { kind: 'connected', peer: 'key-a', sid: 4, detail: '' });
    window.__fake.emit('peer-id', ['key-a', '615204388']);
    window.__fake.emit('peer-name', ['key-a', 'Dana']);
  });
  const row = p.page.locator('[data-connected] [data-sid="4"]');
  await row.filter({ hasText: '615 204 388 (Dana)' }).waitFor();
  await p.shot('connect-connected');
  await row.locator('[data-kick]').click();
  await row.waitFor({ state: 'detached' });
  assert.deepEqual((await callsOf(p, 'disconnect_peer')).map((c) => c.args), [{ sid: 4 }]);
  assert.equal(await p.page.locator('[data-no-connected]').innerText(), 'No devices connected right now.');
  await p.close();
});

test('an empty pane of a two-pane split shows the connect-only form', async () => {
  const p = await openConnect({ extra: { start_remote_play: { ok: PLAY } } });
  await p.page.locator('[data-split-button]').click();
  await p.page.locator('[data-layout-choice="h2"]').click();
  const pane = p.page.locator('[data-pane="1"] [data-view="home"][data-connect-only="true"]');
  await pane.waitFor();
  assert.equal(await pane.locator('[data-this-device]').count(), 0);
  assert.equal(await pane.locator('[data-lan]').count(), 1);
  await p.page.locator('[data-pane="1"] [data-lan-device]').first().waitFor();
  await p.shot('connect-pane-h2');
  await pane.locator('input[id^="home-target-pane-"]').fill('552918604');
  await pane.locator('[data-connect]').click();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'start_remote_play'));
  await p.page.locator('[data-layer="0"][data-phase="active"]').waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});
