import { describe, expect, test, vi } from 'vitest';
import { SettingsStore } from '../../stores/settings.svelte';
import { ConfigApplier } from './applier';
import { SettingsModel, type SettingsDeps } from './model.svelte';
import { checkConnectPassword, normalisePort, parseCustomFps, parsePortEntry, reconnectKey, shownDeviceName, updateStatus } from './rules';

describe('field rules', () => {
  test.each([
    ['', false, { port: 0 }],
    ['', true, null],
    ['0', false, null],
    ['21118', false, { port: 21118 }],
    ['65535', false, { port: 65535 }],
    ['65536', false, null],
    ['-1', false, null],
    ['12.5', false, null],
    ['abc', false, null]
  ])('port entry %j (unreadable %s)', (text, bad, want) => {
    expect(parsePortEntry(text, bad)).toEqual(want);
  });

  test.each([
    [21118.4, 21118],
    ['x', 0],
    [null, 0],
    [-5, 0],
    [70000, 65535]
  ])('node_port %j is saved as %d', (v, want) => expect(normalisePort(v)).toBe(want));

  test.each([
    ['', { save: '' }],
    ['   ', { save: '' }],
    ['1234567', { error: 'settings.connectPwShort' }],
    [' 1234567 ', { error: 'settings.connectPwShort' }],
    [' 12345678 ', { save: '12345678' }]
  ])('connect password %j', (text, want) => expect(checkConnectPassword(text)).toEqual(want));

  test.each([
    ['75', 75],
    ['30', 30],
    ['240', 240],
    ['250', null],
    ['29', null],
    ['60.5', null],
    ['', null]
  ])('custom fps %j', (text, want) => expect(parseCustomFps(text)).toBe(want));

  test.each([
    ['Ada Lovelace', 'Ada Lovelace', ''],
    ['Quillory Device', 'Ada', ''],
    ['Quillory Cihazı', 'Ada', ''],
    ['Office', 'Ada', 'Office'],
    [undefined, 'Ada', '']
  ])('display name %j for user %j shows %j', (name, user, want) => expect(shownDeviceName(name, user)).toBe(want));

  test('the reconnect key covers relay, mode, port and name only', () => {
    const a = { relay: 'r', network_mode: 'auto', node_port: 1, device_name: 'x', tray: true };
    expect(reconnectKey(a)).toBe(reconnectKey({ ...a, tray: false }));
    for (const k of ['relay', 'network_mode', 'node_port', 'device_name']) expect(reconnectKey({ ...a, [k]: 'other' })).not.toBe(reconnectKey(a));
  });

  const idle = { checking: false, available: false, to: '', phase: 'idle', lastResult: 'none', noUpdater: false } as const;
  test.each([
    ['no check yet', {}, null],
    ['checking', { checking: true, lastResult: 'error', noUpdater: true }, { text: 'Checking…' }],
    ['found', { available: true, to: '0.2.0' }, { text: 'Version 0.2.0 is available.', found: true }],
    ['downloading', { available: true, to: '0.2.0', phase: 'downloading' }, { text: 'Downloading version 0.2.0…', found: true }],
    ['failed', { lastResult: 'error' }, { text: 'The last check failed. Quillory tries again later.' }],
    ['no updater in this build', { lastResult: 'error', noUpdater: true }, { text: 'This build does not update itself.' }],
    ['up to date', { lastResult: 'upToDate' }, { text: 'Quillory is up to date.' }]
  ] as const)('the updates status line: %s', (_, over, want) => {
    expect(updateStatus({ ...idle, ...over })).toEqual(want);
  });
});

/** A set_config double whose calls end when the test says so. */
function deferredCalls() {
  const calls: { config: Record<string, unknown>; resolve: () => void; reject: (e: unknown) => void }[] = [];
  let active = 0;
  let overlap = false;
  const apply = (config: Record<string, unknown>) =>
    new Promise<void>((resolve, reject) => {
      if (++active > 1) overlap = true;
      const end = (f: () => void) => () => {
        active--;
        f();
      };
      calls.push({ config, resolve: end(resolve), reject: (e) => end(() => reject(e))() });
    });
  return { calls, apply, overlapped: () => overlap };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('config applier', () => {
  test('a burst runs one call at a time and reconnects once after the last when the key changed', async () => {
    const d = deferredCalls();
    const reconnect = vi.fn();
    const applier = new ConfigApplier(d.apply, reconnect);
    applier.known({ device_name: 'a' });
    const saves = ['b', 'c', 'd'].map((n) => applier.submit({ device_name: n }));
    await flush();
    expect(d.calls.length).toBe(1);
    for (let i = 0; i < 3; i++) {
      d.calls[i].resolve();
      await flush();
      expect(reconnect).toHaveBeenCalledTimes(i < 2 ? 0 : 1);
      if (i < 2) expect(d.calls.length).toBe(i + 2);
    }
    await Promise.all(saves);
    await flush();
    expect(d.calls.map((c) => c.config.device_name)).toEqual(['b', 'c', 'd']);
    expect(d.overlapped()).toBe(false);
    expect(reconnect).toHaveBeenCalledTimes(1);
  });

  test('no reconnect for other members, after a burst that failed, or for the key already known', async () => {
    const d = deferredCalls();
    const reconnect = vi.fn();
    const applier = new ConfigApplier(d.apply, reconnect);
    applier.known({ network_mode: 'auto', port_mapping: true });
    const a = applier.submit({ network_mode: 'auto', port_mapping: false });
    await flush();
    d.calls[0].resolve();
    await a;
    const b = applier.submit({ network_mode: 'relay-only' });
    await flush();
    d.calls[1].reject('disk full');
    await expect(b).rejects.toBe('disk full');
    await flush();
    expect(reconnect).not.toHaveBeenCalled();
    // the last successful call of a burst counts, even when a later one failed
    const c = applier.submit({ network_mode: 'relay-only' });
    const e = applier.submit({ network_mode: 'p2p-only' });
    await flush();
    d.calls[2].resolve();
    await flush();
    d.calls[3].reject('no');
    await c;
    await expect(e).rejects.toBe('no');
    await flush();
    expect(reconnect).toHaveBeenCalledTimes(1);
    applier.known({ network_mode: 'auto' });
    const f = applier.submit({ network_mode: 'auto' });
    await flush();
    d.calls[4].resolve();
    await f;
    await flush();
    expect(reconnect).toHaveBeenCalledTimes(1);
  });
});

function modelDeps(config: Record<string, unknown>) {
  const d = deferredCalls();
  let nameHandler: ((n: string) => void) | null = null;
  let answerConfig: (c: Record<string, unknown>) => void = () => {};
  const store = new SettingsStore(() => null);
  const deps: SettingsDeps = {
    getConfig: () => new Promise((r) => (answerConfig = r)),
    setConfig: d.apply,
    onDeviceName: async (h) => {
      nameHandler = h;
      return () => {
        nameHandler = null;
      };
    },
    reconnect: vi.fn(),
    store
  };
  return { d, deps, store, name: (n: string) => nameHandler?.(n), answer: () => answerConfig(config) };
}

test('a rename made elsewhere during a burst that changes the mode still reconnects once', async () => {
  const d = deferredCalls();
  const reconnect = vi.fn();
  const applier = new ConfigApplier(d.apply, reconnect);
  applier.known({ network_mode: 'auto', device_name: 'a' });
  const save = applier.submit({ network_mode: 'relay-only', device_name: 'a' });
  applier.renamed('b');
  await flush();
  d.calls[0].resolve();
  await save;
  await flush();
  expect(reconnect).toHaveBeenCalledTimes(1);
  // and a rename alone is no change
  applier.renamed('c');
  const again = applier.submit({ network_mode: 'relay-only', device_name: 'c' });
  await flush();
  d.calls[1].resolve();
  await again;
  await flush();
  expect(reconnect).toHaveBeenCalledTimes(1);
});

describe('settings model', () => {
  test('a device-name before the config is written into it; one after is no change', async () => {
    const m = modelDeps({ device_name: 'Old', relay: 'r', extra: { kept: 1 } });
    const model = new SettingsModel(m.deps);
    model.open();
    await flush();
    m.name('Early');
    m.answer();
    await flush();
    expect(model.config?.device_name).toBe('Early');
    m.name('Renamed');
    expect(model.config?.device_name).toBe('Renamed');
    const save = model.setField('tray_hint', true);
    await flush();
    m.d.calls[0].resolve();
    await save;
    await flush();
    expect(m.d.calls[0].config).toEqual({ device_name: 'Renamed', relay: 'r', extra: { kept: 1 }, tray_hint: true, node_port: 0 });
    expect(m.deps.reconnect).not.toHaveBeenCalled();
    expect([m.store.saveCounter, m.store.configCounter]).toEqual([1, 1]);
    model.close();
    m.name('Late');
    expect(model.config?.device_name).toBe('Renamed');
  });

  test('only the newest failed save shows its message, and a new save clears it', async () => {
    const m = modelDeps({ node_port: 21118.6 });
    const model = new SettingsModel(m.deps);
    model.open();
    m.answer();
    await flush();
    const first = model.setField('network_mode', 'p2p-only');
    const second = model.setField('network_mode', 'auto');
    await flush();
    m.d.calls[0].reject('first failed');
    await first;
    expect(model.configError).toBe('');
    await flush();
    m.d.calls[1].reject(new Error('second failed'));
    await second;
    expect(model.configError).toBe('second failed');
    expect(m.d.calls[0].config.node_port).toBe(21119);
    const retry = model.save();
    expect(model.configError).toBe('');
    await flush();
    m.d.calls[2].resolve();
    await retry;
    expect(m.d.calls[2].config.network_mode).toBe('auto');
    expect(m.store.configCounter).toBe(1);
  });

  test('a failed load shows its message', async () => {
    const store = new SettingsStore(() => null);
    const model = new SettingsModel({
      getConfig: () => Promise.reject('config.json is unreadable'),
      setConfig: async () => null,
      onDeviceName: async () => () => {},
      reconnect: () => {},
      store
    });
    model.open();
    await flush();
    expect(model.configError).toBe('config.json is unreadable');
    expect(model.config).toBeNull();
  });
});
