// The main window's start-up sequence over the fake shell bridge, with recording hooks.
import { beforeEach, describe, expect, it } from 'vitest';
import { withFakeBridge, type FakeBridge } from '../ipc/bridge-test-support';
import type { StartupHooks } from './startup';

let fake: FakeBridge;
let startupModule: typeof import('./startup');

withFakeBridge({}, async (bridge) => {
  fake = bridge;
  startupModule = await import('./startup');
});

beforeEach(() => {
  for (const cmd of ['auto_connect_target', 'account_status', 'local_caps', 'force_ac', 'webview_sw_painted']) fake.answer(cmd, { ok: null });
});

function runStartup(hooks: StartupHooks = {}, alive = () => true) {
  const seen: string[] = [];
  const attrs: Record<string, string> = {};
  const root = { setAttribute: (k: string, v: string) => (attrs[k] = v) } as unknown as HTMLElement;
  const record = (name: string) => (...args: unknown[]) => void seen.push(args.length ? `${name} ${JSON.stringify(args)}` : name);
  const all: StartupHooks = {
    guestNoConnect: record('guestNoConnect'),
    armPassword: record('armPassword'),
    connect: (target, mode) => void seen.push(`connect ${JSON.stringify(target)} ${mode}`),
    enterFullscreen: record('enterFullscreen'),
    startUpdateSchedule: record('startUpdateSchedule'),
    localCaps: record('localCaps'),
    ...hooks
  };
  const run = startupModule.startup({ mainWindow: true, hooks: all, showing: async () => {}, alive, root });
  return { run, seen, attrs };
}

describe('auto-connect target', () => {
  it('connects in game mode with the given password and goes full screen', async () => {
    fake.answer('auto_connect_target', { ok: { id: '123456789', pw: 'secret', mode: 'game' } });
    const { run, seen } = runStartup();
    await run.done;
    expect(seen).toEqual([
      'armPassword ["123456789","secret"]',
      'connect {"name":"Remote device","id":"123456789"} game',
      'enterFullscreen'
    ]);
  });

  it('stays windowed when the target says so or the window is full screen already', async () => {
    fake.answer('auto_connect_target', { ok: { id: '1', nofullscreen: true } });
    const a = runStartup();
    await a.run.done;
    expect(a.seen).toEqual(['connect {"name":"Remote device","id":"1"} remote']);
    fake.answer('auto_connect_target', { ok: { id: '2' } });
    const b = runStartup({ isFullscreen: () => true });
    await b.run.done;
    expect(b.seen).toEqual(['connect {"name":"Remote device","id":"2"} remote']);
  });

  it('only shows the notice in guest mode', async () => {
    fake.answer('account_status', { ok: { signed_in: false, guest: true } });
    fake.answer('auto_connect_target', { ok: { id: '1', pw: 'x' } });
    const { run, seen } = runStartup();
    await run.done;
    expect(seen).toEqual(['guestNoConnect']);
    expect(fake.calls.map((c) => c.cmd)).toContain('go_online');
  });

  it('runs the update pass before connecting', async () => {
    fake.answer('auto_connect_target', { ok: { id: '7', nofullscreen: true } });
    const order: string[] = [];
    const { run } = runStartup({
      oneShotUpdate: async () => void order.push('update'),
      connect: () => void order.push('connect')
    });
    await run.done;
    expect(order).toEqual(['update', 'connect']);
  });

  it('starts the update schedule 3 s out without a target, also when the command fails', async () => {
    fake.answer('auto_connect_target', { err: 'no target' });
    const { run, seen } = runStartup();
    await run.done;
    expect(seen).toEqual(['startUpdateSchedule [3000]']);
  });
});

describe('sequence', () => {
  it('feeds the capabilities and marks software painting', async () => {
    fake.answer('local_caps', { ok: { platform: 'linux' } });
    fake.answer('webview_sw_painted', { ok: true });
    const { run, seen, attrs } = runStartup();
    await run.done;
    expect(seen[0]).toBe('localCaps [{"platform":"linux"}]');
    expect(attrs['data-sw-ui']).toBe('true');
  });

  it('stops when the root goes away', async () => {
    let alive = true;
    fake.answer('account_status', { ok: null, delayMs: 10 });
    const { run } = runStartup({}, () => alive);
    setTimeout(() => (alive = false), 1);
    await run.done;
    const cmds = fake.calls.map((c) => c.cmd);
    expect(cmds).toContain('account_status');
    expect(cmds).not.toContain('auto_connect_target');
    run.dispose();
    const listened = fake.calls.filter((c) => c.cmd === 'plugin:event|listen').length;
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten').length).toBe(listened);
  });

  it('runs only the first two steps in a popup', async () => {
    const run = startupModule.startup({ mainWindow: false, hooks: {}, showing: async () => {}, alive: () => true });
    await run.done;
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls.map((c) => (c.cmd === 'plugin:event|listen' ? `listen:${c.args.event}` : c.cmd))).toEqual(['listen:local-caps', 'local_caps']);
  });
});
