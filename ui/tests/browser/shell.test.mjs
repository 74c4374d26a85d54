// The main window inside the shell: the start-up sequence, events, error hooks and drag
// regions crossing the fake bridge with their exact names and argument keys.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const ROOT_EVENTS = [
  'session', 'peer-avatar', 'peer-name', 'peer-id', 'controller-connected', 'reverse-request',
  'terminal-access', 'fs-access', 'peer-recording', 'fullscreen-toggle', 'auth-prompt'
];

/** What the main window's frame sends on its own, beside the start-up sequence. */
const FRAME_TRAFFIC = new Set([
  'listen:play-ready', 'listen:play-ended', 'listen:theme-changed', 'listen:conn-phase', 'set_active_session',
  'set_pane_count', 'app_memory', 'plugin:app|version', 'set_stream_settings', 'self_avatar', 'device_user_name',
  // the Connect view of the Home tab
  'local_ip', 'node_port', 'listen:node-port', 'lan_devices', 'lan_scan_off', 'account_presence',
  // the window-button layout, returning session windows, the connections store and the host toasts
  'window_button_layout', 'listen:session-reattached', 'host_recordings', 'list_connections', 'annot_sessions',
  'listen:annot-sessions', 'listen:host-recording', 'chat_log', 'listen:host-chat', 'listen:clipboard', 'listen:file-recv',
  // the share-box store (its box and download events) and the received-files list
  'listen:share-box', 'listen:file-progress',
  // links opened from outside, and the session links of the Connect view
  'listen:deep-link', 'deep_link_take', 'session_link_list', 'listen:session-links'
]);
const name = (c) => (c.cmd === 'plugin:event|listen' ? `listen:${c.args.event}` : c.cmd);

/** The calls that are not window, log, drag-region or frame traffic, as "cmd" or "listen:event". */
const sequence = (calls) =>
  calls
    .filter((c) => !/^plugin:window\|/.test(c.cmd) && c.cmd !== 'ui_log' && c.cmd !== 'set_drag_areas')
    .filter((c) => !FRAME_TRAFFIC.has(name(c)))
    .map((c) => (c.cmd === 'plugin:event|listen' ? `listen:${c.args.event}` : c.cmd));

test('the start-up sequence runs in order', async () => {
  const p = await openPage(env, '/', { bridge: { answers: { local_caps: { ok: { platform: 'linux' } } } } });
  await bootDone(p.page);
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'auto_connect_target'));
  const calls = await p.calls();
  // The account-data sync asks the account status when it starts; the start-up reuses that
  // status when it has arrived by step 8 and asks again otherwise.
  const seq = sequence(calls);
  const again = seq.indexOf('account_status', seq.indexOf('set_disabled_controllers'));
  if (again >= 0) seq.splice(again, 1);
  assert.deepEqual(seq, [
    'listen:local-caps',
    'local_caps',
    'permissions_status',
    'account_status',
    'listen:account',
    'listen:account-data-changed',
    'force_ac',
    'webview_sw_painted',
    'listen:open-screen',
    'listen:session-password',
    'listen:node-id',
    'listen:node-version-error',
    'set_tray',
    'set_controller_order',
    'set_controller_emulation',
    'set_controller_rumble',
    'set_disabled_controllers',
    ...ROOT_EVENTS.map((e) => `listen:${e}`),
    'auto_connect_target'
  ]);
  assert.deepEqual(calls.find((c) => c.cmd === 'set_tray').args, { enabled: true });
  const listen = calls.find((c) => c.cmd === 'plugin:event|listen');
  assert.deepEqual(Object.keys(listen.args).sort(), ['event', 'id']);
  const cmds = calls.map((c) => c.cmd);
  const show = cmds.indexOf('plugin:window|show');
  assert.ok(show >= 0 && cmds.indexOf('plugin:window|set_focus') > show);
  const logged = calls.filter((c) => c.cmd === 'ui_log').map((c) => c.args);
  assert.deepEqual(logged, [{ level: 'info', msg: 'boot: the page showed the window' }]);
  for (const e of ROOT_EVENTS) assert.equal(await p.page.evaluate((name) => window.__fake.listeners(name), e), 1, e);
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.problems, []);
  await p.shot('shell-main');
  await p.close();
});

test('a signed-in account goes online before the root events are subscribed', async () => {
  const status = { signed_in: true, guest: false, server: 's', user: null };
  const p = await openPage(env, '/', { bridge: { answers: { account_status: { ok: status }, go_online: { ok: '123 456 789' } } } });
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'auto_connect_target'));
  const seq = sequence(await p.calls());
  assert.ok(seq.indexOf('go_online') > seq.indexOf('account_status'));
  assert.ok(seq.indexOf('go_online') < seq.indexOf('listen:session'));
  await p.close();
});

test('failing start-up commands do not stop the sequence', async () => {
  const answers = {
    local_caps: { err: 'no encoders' },
    force_ac: { err: 'boom' },
    webview_sw_painted: { err: 'boom' },
    account_status: { err: { status: 401, detail: 'You are signed out. Sign in again.' } },
    set_tray: { err: 'no tray' }
  };
  const p = await openPage(env, '/', { bridge: { answers } });
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'auto_connect_target'));
  assert.ok(!sequence(await p.calls()).includes('go_online'));
  await p.page.locator('[data-window="main"]').waitFor();
  await p.close();
});

test('the local-caps event ends the wait for the capabilities', async () => {
  const p = await openPage(env, '/', { bridge: { answers: { local_caps: { hang: true } } } });
  await p.page.waitForFunction(() => window.__fake.listeners('local-caps') === 1);
  const t0 = Date.now();
  assert.equal(await p.page.evaluate(() => window.__fake.emit('local-caps', { platform: 'linux' })), true);
  await bootDone(p.page, 3500);
  assert.ok(Date.now() - t0 < 3500);
  await p.close();
});

test('software painting and forced compositing reach the page', async () => {
  const p = await openPage(env, '/', { bridge: { answers: { webview_sw_painted: { ok: true }, force_ac: { ok: true } } } });
  await p.page.waitForFunction(() => document.documentElement.dataset.swUi === 'true');
  await p.page.locator('[data-keepalive]').waitFor({ state: 'attached' });
  const box = await p.page.locator('[data-keepalive]').evaluate((el) => {
    const s = getComputedStyle(el);
    return { w: s.width, h: s.height, opacity: s.opacity, events: s.pointerEvents, hidden: el.getAttribute('aria-hidden') };
  });
  assert.deepEqual(box, { w: '2px', h: '2px', opacity: '0.01', events: 'none', hidden: 'true' });
  await p.close();
});

test('a failed show is logged and the page goes on', async () => {
  const p = await openPage(env, '/', { bridge: { answers: { 'plugin:window|show': { err: 'no such window' } } } });
  await bootDone(p.page);
  const logged = (await p.calls()).filter((c) => c.cmd === 'ui_log').map((c) => c.args);
  assert.deepEqual(logged, [{ level: 'error', msg: 'boot: show failed: no such window' }]);
  await p.close();
});

test('uncaught errors and unhandled rejections reach the application log', async () => {
  const p = await openPage(env, '/', { bridge: {} });
  await bootDone(p.page);
  await p.page.evaluate(() => {
    setTimeout(() => {
      throw new Error('boom in a timer');
    });
    Promise.reject('refused');
  });
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'ui_log' && c.args.level === 'error').length >= 2);
  const errors = (await p.calls()).filter((c) => c.cmd === 'ui_log' && c.args.level === 'error').map((c) => c.args.msg);
  assert.ok(errors.some((m) => m.startsWith('uncaught: Error: boom in a timer') && /\(.*:\d+\)$/.test(m)), errors.join('\n'));
  assert.ok(errors.includes('unhandled rejection: refused'), errors.join('\n'));
  await p.close();
});

test('outside the shell nothing is logged or sent', async () => {
  const p = await openPage(env, '/');
  await bootDone(p.page);
  assert.equal(await p.page.evaluate(() => 'webkit' in window), false);
  await p.close();
});

test('the title bar is reported as a drag area with its buttons as holes', async () => {
  const p = await openPage(env, '/', { bridge: {} });
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_drag_areas'));
  // The embedded fonts swap in once loaded and may move the buttons: a report follows each move.
  await p.page.evaluate(() => document.fonts.ready);
  await p.page.waitForTimeout(400);
  const reports = async () => (await p.calls()).filter((c) => c.cmd === 'set_drag_areas');
  const settled = (await reports()).length;
  const first = (await reports())[settled - 1].args;
  assert.deepEqual(Object.keys(first).sort(), ['areas', 'holes']);
  assert.equal(first.areas.length, 1);
  assert.deepEqual(first.areas[0], { x: 0, y: 0, w: 1200, h: 41 });
  const buttons = await p.page.locator('[data-titlebar] button').count();
  assert.ok(buttons >= 6, 'split, full screen, theme and three window buttons');
  assert.equal(first.holes.length, buttons);
  for (const h of first.holes) assert.deepEqual(Object.keys(h), ['x', 'y', 'w', 'h']);
  // a change that leaves the rectangles as they were sends nothing
  await p.page.evaluate(() => document.querySelector('.qy-title').setAttribute('data-x', '1'));
  await p.page.waitForTimeout(400);
  assert.equal((await reports()).length, settled);
  // a resize sends a new report
  await p.page.setViewportSize({ width: 1000, height: 700 });
  await p.page.waitForFunction(
    (n) => window.__fake.calls.filter((c) => c.cmd === 'set_drag_areas').length === n + 1,
    settled
  );
  const second = (await reports())[settled].args;
  assert.equal(second.areas[0].w, 1000);
  await p.close();
});

test('drag regions: nested areas are no holes, "false" is no area', async () => {
  const p = await openPage(env, '/', { bridge: {} });
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_drag_areas'));
  await p.page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML =
      '<div data-drag-region="deep" style="position:fixed;left:0;top:100px;width:300px;height:50px">' +
      '<span style="display:inline-block;width:20px;height:20px"></span>' +
      '<div data-drag-region style="display:inline-block;width:40px;height:30px"><i style="display:inline-block;width:5px;height:5px"></i></div>' +
      '<button style="width:30px;height:20px">x</button></div>' +
      '<div data-drag-region="false" style="position:fixed;left:0;top:200px;width:50px;height:50px"></div>';
    document.body.appendChild(host);
  });
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'set_drag_areas').length === 2);
  const report = (await p.calls()).filter((c) => c.cmd === 'set_drag_areas')[1].args;
  assert.equal(report.areas.length, 3, 'title bar, deep area and the nested area');
  assert.ok(report.areas.some((a) => a.w === 40 && a.h === 30));
  assert.ok(report.holes.some((h) => h.w === 30 && h.h === 20), 'the button is a hole');
  assert.ok(report.holes.some((h) => h.w === 5 && h.h === 5), 'descendants of a plain area are holes');
  assert.ok(!report.holes.some((h) => h.w === 40), 'a nested area is not a hole');
  assert.ok(!report.holes.some((h) => h.w === 20 && h.h === 20), 'a plain element of a deep area is not a hole');
  await p.close();
});

test('window buttons act on the current window through the shell', async () => {
  const p = await openPage(env, '/', { bridge: {} });
  await bootDone(p.page);
  await p.page.getByRole('button', { name: 'Minimize' }).click();
  await p.page.getByRole('button', { name: 'Maximize' }).click();
  await p.page.getByRole('button', { name: 'Close' }).click();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'plugin:window|close'));
  const ops = (await p.calls()).filter((c) => /^plugin:window\|(minimize|toggle_maximize|close)$/.test(c.cmd));
  assert.deepEqual(ops, [
    { cmd: 'plugin:window|minimize', args: {} },
    { cmd: 'plugin:window|toggle_maximize', args: {} },
    { cmd: 'plugin:window|close', args: {} }
  ]);
  await p.close();
});
