// Every window mode renders, chosen by query (previews) or by the backend's start-script globals.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const MODES = [
  { name: 'session', query: '?session=12', selector: '[data-window="session"][data-play-id="12"]' },
  { name: 'overlay-preview', query: '?annotOverlay', selector: 'canvas[data-window="annot-overlay"][data-preview="true"]' },
  { name: 'draw', query: '?draw', selector: '[data-window="draw"][data-drawing="on"] canvas[data-stage-picture]' },
  { name: 'draw-off', query: '?draw=off', selector: '[data-window="draw"][data-drawing="off"]' },
  { name: 'agent-badge', query: '?agentBadge', selector: '[data-window="agent-badge"] [data-badge-round]' },
  { name: 'approval', query: '?approve=5&peer=Dana&pw=otp', selector: '[data-window="approval"][data-request-id="5"][data-pw="otp"]', peer: 'Dana' },
  { name: 'files', query: '?files=3', selector: '[data-window="files"][data-play-id="3"]', peer: 'Office PC' },
  { name: 'terminal', query: '?terminal=4&standalone', selector: '[data-window="terminal"][data-play-id="4"][data-standalone="true"]', peer: 'Office PC' }
];

for (const mode of MODES) {
  test(`${mode.name} window by query`, async () => {
    const p = await openPage(env, '/' + mode.query);
    await p.page.locator(mode.selector).waitFor({ state: 'attached' });
    await bootDone(p.page, 2000);
    assert.equal(await p.page.locator('[data-splash]').count(), 0, 'popups skip the splash');
    assert.equal(await p.page.locator('[data-window="main"]').count(), 0);
    if (mode.peer) assert.equal(await p.page.locator('[data-peer]').innerText(), mode.peer);
    await p.shot(`mode-${mode.name}`);
    assert.deepEqual(await p.violations(), []);
    assert.deepEqual(p.problems, []);
    await p.close();
  });
}

test('values that are no play id open the main window', async () => {
  for (const value of ['12a', '-1', '9007199254740993']) {
    const p = await openPage(env, `/?session=${value}`);
    await p.page.locator('[data-window="main"]').waitFor();
    await p.close();
  }
});

test('draw together with conns opens the main window', async () => {
  const p = await openPage(env, '/?draw&conns');
  await p.page.locator('[data-window="main"]').waitFor();
  await p.close();
});

const GLOBAL_MODES = [
  { name: 'approval', globals: { __APPROVE__: { id: 7, peer: 'Lee', pw: 'saved' } }, selector: '[data-window="approval"][data-request-id="7"]', shows: true },
  { name: 'files', globals: { __FILES__: { id: 2, peer: 'Desk' } }, query: '?terminal=9', selector: '[data-window="files"][data-play-id="2"]', shows: true },
  { name: 'terminal', globals: { __TERMINAL__: { id: 3, peer: 'Rack', standalone: true } }, selector: '[data-window="terminal"][data-standalone="true"]', shows: true },
  { name: 'overlay', globals: { __ANNOT_OVERLAY__: true }, selector: '[data-window="annot-overlay"][data-preview="false"]', shows: false },
  { name: 'agent badge', globals: { __AGENT_BADGE__: { task: 'T-1' } }, selector: '[data-window="agent-badge"][data-initial=\'{"task":"T-1"}\']', shows: false }
];

for (const mode of GLOBAL_MODES) {
  test(`${mode.name} window by the backend's global, in the shell`, async () => {
    const p = await openPage(env, '/' + (mode.query ?? ''), { bridge: { globals: mode.globals } });
    await p.page.locator(mode.selector).waitFor({ state: 'attached' });
    await bootDone(p.page, 2000);
    const cmds = (await p.calls()).map((c) => c.cmd);
    if (mode.shows) {
      assert.ok(cmds.indexOf('plugin:window|show') >= 0, 'the page shows its window');
      assert.ok(cmds.indexOf('plugin:window|set_focus') > cmds.indexOf('plugin:window|show'));
    } else {
      assert.ok(!cmds.includes('plugin:window|show'), 'the backend shows this window');
    }
    // popups run only the first two start-up steps
    assert.ok(cmds.includes('local_caps'));
    for (const cmd of ['force_ac', 'set_tray', 'account_status', 'auto_connect_target']) assert.ok(!cmds.includes(cmd), cmd);
    assert.deepEqual(await p.violations(), []);
    await p.close();
  });
}
