// The facade and subscriptions over the shell's bridge, with the fake bridge of the browser tests.
import { describe, expect, it, vi } from 'vitest';
import { withFakeBridge, type FakeBridge } from './bridge-test-support';

let fake: FakeBridge;
let ipc: typeof import('./index');

withFakeBridge({ answers: {} }, async (bridge) => {
  fake = bridge;
  ipc = await import('./index');
});

const last = () => fake.calls[fake.calls.length - 1];

describe('command table', () => {
  it('names commands in snake_case and keys in camelCase', () => {
    for (const [method, row] of Object.entries(ipc.COMMANDS)) {
      expect(row.command, method).toMatch(/^[a-z][a-z0-9]*(_[a-z0-9]+)*$/);
      for (const rule of row.keys) {
        const keys = typeof rule === 'string' ? [rule.replace(/\?$/, '')] : Array.isArray(rule) ? [rule[0]] : (rule as { fields: string[] }).fields;
        for (const key of keys) expect(key, `${method} ${key}`).toMatch(/^[a-z][a-zA-Z0-9]*$/);
      }
    }
  });

  it('is in the shell when the bridge is present', () => {
    expect(ipc.inShell).toBe(true);
  });
});

describe('facade calls', () => {
  it('sends the command as JSON text with its argument record', async () => {
    fake.answer('get_config', { ok: { relay: 'r.example' } });
    await expect(ipc.api.getConfig()).resolves.toEqual({ relay: 'r.example' });
    expect(last()).toEqual({ cmd: 'get_config', args: {} });
  });

  it.each([
    [
      'startRemotePlay with five arguments fills defaults and nulls',
      () => ipc.api.startRemotePlay('123456789', 0, 'h264', 'auto', true),
      'start_remote_play',
      {
        target: '123456789', port: 0, codec: 'h264', encoder: 'auto', gamepad: true, gameMode: false,
        quality: null, touchpadAsMouse: true, displayIdx: null, windowHwnd: null, password: null, linkId: null
      }
    ],
    [
      'startRemotePlay keeps given values',
      () => ipc.api.startRemotePlay('t', 1, 'h265', 'vaapi', false, true, 'high', false, 2, 77, 'pw', 'L1'),
      'start_remote_play',
      {
        target: 't', port: 1, codec: 'h265', encoder: 'vaapi', gamepad: false, gameMode: true,
        quality: 'high', touchpadAsMouse: false, displayIdx: 2, windowHwnd: 77, password: 'pw', linkId: 'L1'
      }
    ],
    ['accountDataPut without a base version', () => ipc.api.accountDataPut('ui', { a: 1 }), 'account_data_put', { key: 'ui', value: { a: 1 }, baseVersion: null }],
    ['scriptsCall without a body', () => ipc.api.scriptsCall('GET', '/v1/scripts'), 'account_scripts_call', { method: 'GET', path: '/v1/scripts', body: null }],
    ['respondRequest defaults viewOnly', () => ipc.api.respondRequest(5, true), 'respond_request', { id: 5, allow: true, viewOnly: false }],
    ['kbdCaptureStart defaults mouse', () => ipc.api.kbdCaptureStart(3), 'kbd_capture_start', { id: 3, mouse: false }],
    ['kvmAdd defaults allowAgent', () => ipc.api.kvmAdd('10.0.0.2', 'admin', 'pw', 'Rack'), 'kvm_add', { address: '10.0.0.2', user: 'admin', password: 'pw', name: 'Rack', allowAgent: false, package: null }],
    ['kvmAdd with a picked package', () => ipc.api.kvmAdd('10.0.0.2', 'admin', 'pw', 'Rack', true, '/home/u/p.tgz'), 'kvm_add', { address: '10.0.0.2', user: 'admin', password: 'pw', name: 'Rack', allowAgent: true, package: '/home/u/p.tgz' }],
    [
      'setDragAreas sends the fields of its record',
      () => ipc.api.setDragAreas({ areas: [{ x: 0, y: 0, w: 10, h: 5 }], holes: [] }),
      'set_drag_areas',
      { areas: [{ x: 0, y: 0, w: 10, h: 5 }], holes: [] }
    ],
    ['accountDeviceAlerts sends only the changes given', () => ipc.api.accountDeviceAlerts('d1', { disk: true }), 'account_device_alerts', { id: 'd1', disk: true }],
    ['accountChangePassword sends the key new', () => ipc.api.accountChangePassword('old', 'next'), 'account_change_password', { current: 'old', new: 'next' }],
    ['setActiveSession sends playId', () => ipc.api.setActiveSession(0), 'set_active_session', { playId: 0 }],
    ['sharedDevices names its command', () => ipc.api.sharedDevices(), 'account_shared_devices', {}]
  ])('%s', async (_name, call, cmd, args) => {
    await call();
    expect(last()).toEqual({ cmd, args });
  });

  it('passes a plain error sentence through unchanged', async () => {
    fake.answer('stop_stream', { err: 'The session has ended.' });
    await expect(ipc.api.stopStream(4)).rejects.toBe('The session has ended.');
  });

  it('passes a CmdError through unchanged', async () => {
    const err = { status: 403, detail: 'This account uses two-step sign-in.', error: 'mfa_required', mfa_token: 'tok' };
    fake.answer('account_login', { err });
    const got = await ipc.api.accountLogin('s', 'a@b', 'pw').catch((e) => e);
    expect(got).toEqual(err);
    expect(ipc.isCmdError(got)).toBe(true);
  });

  it('passes a rejection of the bridge itself through unchanged', async () => {
    const handler = (globalThis as any).webkit.messageHandlers.quillory;
    const boom = new Error('web view gone');
    const spy = vi.spyOn(handler, 'postMessage').mockRejectedValueOnce(boom);
    await expect(ipc.api.localIp()).rejects.toBe(boom);
    spy.mockRestore();
  });

  it('sends commands outside the facade with their keys', async () => {
    await ipc.invokeDirect('terminal_resize', { id: 2, term: 1, cols: 80, rows: 24 });
    expect(last()).toEqual({ cmd: 'terminal_resize', args: { id: 2, term: 1, cols: 80, rows: 24 } });
    await ipc.recording.start(9, 'Office PC', '552918604');
    expect(last()).toEqual({ cmd: 'record_start', args: { id: 9, peerName: 'Office PC', peerId: '552918604' } });
  });
});

describe('subscriptions', () => {
  it('registers with the shell and hands the payload over', async () => {
    const got: unknown[] = [];
    const off = await ipc.events.onPlayReady((id) => got.push(id));
    expect(fake.calls.find((c) => c.cmd === 'plugin:event|listen')?.args).toMatchObject({ event: 'play-ready' });
    fake.emit('play-ready', 12);
    expect(got).toEqual([12]);
    await off();
    expect(last()).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'play-ready' } });
    expect(fake.emit('play-ready', 13)).toBe(false);
    expect(got).toEqual([12]);
  });

  it('hands array payloads over as records and signals without argument', async () => {
    const names: unknown[] = [];
    const signals: unknown[][] = [];
    await ipc.events.onPeerName((r) => names.push(r));
    await ipc.events.onNodeVersionError((...a: unknown[]) => signals.push(a));
    fake.emit('peer-name', ['10.0.0.5', 'Laptop']);
    fake.emit('node-version-error', null);
    expect(names).toEqual([{ peer: '10.0.0.5', name: 'Laptop' }]);
    expect(signals).toEqual([[]]);
  });

  it('releases a subscription that resolves after its group was disposed', async () => {
    fake.answer('plugin:event|listen', { ok: null, delayMs: 20 });
    const got: unknown[] = [];
    const group = new ipc.SubscriptionGroup();
    const sub = ipc.events.onDeviceName((n) => got.push(n));
    group.add(sub);
    group.dispose();
    await sub;
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
    expect(fake.emit('device-name', 'Desk')).toBe(false);
    expect(got).toEqual([]);
    fake.answer('plugin:event|listen', { ok: null });
  });

  it('reports a failed subscription and keeps the others', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.answer('plugin:event|listen', { err: 'Command plugin:event|listen not allowed by ACL' });
    const group = new ipc.SubscriptionGroup();
    group.add(ipc.events.onKbdEngaged(() => {}));
    await new Promise((r) => setTimeout(r, 0));
    expect(warn).toHaveBeenCalledWith('[events] subscription failed:', 'Command plugin:event|listen not allowed by ACL');
    fake.answer('plugin:event|listen', { ok: null });
    warn.mockRestore();
  });

  it('keeps going when one unsubscribe throws', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const group = new ipc.SubscriptionGroup();
    const order: string[] = [];
    group.add(
      Promise.resolve(() => {
        order.push('a');
        throw new Error('x');
      }),
      Promise.resolve(() => void order.push('b'))
    );
    return new Promise<void>((resolve) =>
      setTimeout(() => {
        group.dispose();
        expect(order).toEqual(['a', 'b']);
        expect(warn).toHaveBeenCalledWith('[events] unsubscribe failed:', expect.any(Error));
        warn.mockRestore();
        resolve();
      }, 0)
    );
  });
});

describe('log forwarding', () => {
  it('forwards at most 20 error lines per page load, other levels always', async () => {
    for (let i = 1; i <= 21; i++) ipc.forwardLog('error', `e${i}`);
    ipc.forwardLog('info', 'after');
    await new Promise((r) => setTimeout(r, 0));
    const sent = fake.calls.filter((c) => c.cmd === 'ui_log').map((c) => c.args.msg);
    expect(sent).toHaveLength(21);
    expect(sent).toContain('e20');
    expect(sent).not.toContain('e21');
    expect(sent[20]).toBe('after');
  });

  it('writes an error as its stack lines, or its string form', () => {
    const e = new Error('disk full');
    e.stack = 'Error: disk full\n    at a (x.js:1)\n    at b (x.js:2)\n    at c (x.js:3)\n    at d (x.js:4)';
    expect(ipc.errorText(e)).toBe('Error: disk full |     at a (x.js:1) |     at b (x.js:2) |     at c (x.js:3)');
    const bare = new TypeError('bad');
    bare.stack = '    at f (y.js:9)';
    expect(ipc.errorText(bare)).toBe('TypeError: bad |     at f (y.js:9)');
    expect(ipc.errorText({ toString: () => 'obj' })).toBe('obj');
    expect(ipc.errorText('plain')).toBe('plain');
  });
});

describe('clipboard', () => {
  it('still copies through the browser clipboard when the shell refuses', async () => {
    fake.answer('write_clipboard_text', { err: 'no clipboard' });
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText, readText: vi.fn().mockRejectedValue(new Error('denied')) } });
    await expect(ipc.writeClipboard('abc')).resolves.toBe(true);
    expect(writeText).toHaveBeenCalledWith('abc');
    fake.answer('read_clipboard_text', { err: 'no clipboard' });
    await expect(ipc.readClipboard()).resolves.toBe('');
    vi.unstubAllGlobals();
  });
});

describe('recording duration text', () => {
  it.each([
    [-5, '00:00'],
    [59_999, '00:59'],
    [61_000, '01:01'],
    [3_600_000, '1:00:00'],
    [36_061_500, '10:01:01']
  ])('%d ms is %s', (ms, text) => {
    expect(ipc.durationText(ms)).toBe(text);
  });
});
