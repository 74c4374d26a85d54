import { describe, expect, it, vi } from 'vitest';
import { defaultPrefs, encoderOptions, parsePrefs, UiPrefs } from './prefs.svelte';
import { SettingsStore } from './settings.svelte';
import { KEYS } from './storage';
import { loadStream, StreamPresets } from './stream.svelte';
import { MemoryStorage } from './test-storage';

describe('UI preferences: load and sanitise', () => {
  const cases: [string, string | null, Partial<ReturnType<typeof defaultPrefs>>][] = [
    ['nothing stored', null, {}],
    ['not JSON', '{', {}],
    ['an array', '[1]', {}],
    ['null', 'null', {}],
    ['the old encoder name', '{"encoder":"quicksync"}', { encoder: 'qsv' }],
    ['an unknown encoder', '{"encoder":"magic"}', {}],
    ['a bad quality', '{"quality":"ultra"}', {}],
    ['a good quality', '{"quality":"fast","hdr":true}', { quality: 'fast', hdr: true }],
    ['a wrong type', '{"hdr":"yes","tray":null}', {}],
    ['one bad rumble value', '{"controllerRumble":{"a":"weak","b":"loud"}}', {}],
    ['good rumble values', '{"controllerRumble":{"a":"weak","b":"off"}}', { controllerRumble: { a: 'weak', b: 'off' } }],
    ['an order with a number', '{"controllerOrder":["a",1]}', {}],
    ['an object for a list', '{"controllerOrder":{"a":1}}', {}],
    ['a list for a map', '{"controllerDisabled":["a"]}', {}],
    ['disabled controllers', '{"controllerDisabled":{"a":true}}', { controllerDisabled: { a: true } }],
    ['unknown fields', '{"colour":"red"}', {}]
  ];
  it.each(cases)('%s', (_, text, want) => {
    expect(parsePrefs(text)).toEqual({ ...defaultPrefs(), ...want });
  });

  it('offers the Linux encoders in the master order', () => {
    expect(encoderOptions('linux').map((o) => o.label)).toEqual([
      'Auto (best hardware)',
      'NVIDIA NVENC',
      'Intel QuickSync',
      'VA-API (Linux)',
      'Rockchip MPP',
      'Software (CPU)'
    ]);
  });
});

describe('UI preferences: save, sync copy, remote', () => {
  function make(storage = new MemoryStorage()) {
    const settings = new SettingsStore(() => storage);
    return { storage, settings, prefs: new UiPrefs(settings, () => storage) };
  }

  it('save-and-notify counts and tells listeners; save does neither', () => {
    const { storage, settings, prefs } = make();
    const heard = vi.fn();
    prefs.onChange(heard);
    prefs.value.hdr = true;
    expect(prefs.save()).toBe(true);
    expect(settings.saveCounter).toBe(0);
    expect(heard).not.toHaveBeenCalled();
    expect(JSON.parse(storage.getItem(KEYS.ui)!).hdr).toBe(true);
    expect(prefs.saveAndNotify()).toBe(true);
    expect(settings.saveCounter).toBe(1);
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it('leaves device fields out of the syncable copy and never takes them from remote', () => {
    const { prefs, settings } = make();
    prefs.value.encoder = 'vaapi';
    prefs.value.controllerOrder = ['x'];
    const copy = prefs.syncable();
    expect(copy).not.toHaveProperty('encoder');
    expect(copy).not.toHaveProperty('tray');
    expect(copy).not.toHaveProperty('controllerOrder');
    expect(copy.quality).toBe('auto');
    const heard = vi.fn();
    prefs.onChange(heard);
    prefs.applyRemote({ quality: 'hq', encoder: 'nvenc', controllerOrder: [], codec: 'bogus' });
    expect(prefs.value.quality).toBe('hq');
    expect(prefs.value.encoder).toBe('vaapi');
    expect(prefs.value.controllerOrder).toEqual(['x']);
    expect(prefs.value.codec).toBe('auto');
    expect(heard).not.toHaveBeenCalled();
    expect(settings.saveCounter).toBe(0);
  });

  it('follows a write of another window through the storage event', () => {
    const { prefs } = make();
    const target = new EventTarget();
    const stop = prefs.listenToStorage(target as unknown as Window);
    const heard = vi.fn();
    prefs.onChange(heard);
    const ev = Object.assign(new Event('storage'), { key: KEYS.ui, newValue: '{"statsHud":true}' });
    target.dispatchEvent(ev);
    expect(prefs.value.statsHud).toBe(true);
    expect(heard).toHaveBeenCalledTimes(1);
    target.dispatchEvent(Object.assign(new Event('storage'), { key: KEYS.ui, newValue: null }));
    expect(prefs.value.statsHud).toBe(false);
    stop();
    target.dispatchEvent(ev);
    expect(heard).toHaveBeenCalledTimes(2);
  });
});

describe('settings store', () => {
  it('records a throwing write, retries it later and runs after once', () => {
    const storage = new MemoryStorage();
    const settings = new SettingsStore(() => storage);
    const after = vi.fn();
    storage.failWrites = new Error('QuotaExceededError');
    expect(settings.write('k', { a: 1 }, true, after)).toBe(false);
    expect(settings.errors).toEqual({ k: 'QuotaExceededError' });
    expect(settings.saveCounter).toBe(0);
    settings.retryAll();
    expect(settings.errors.k).toBe('QuotaExceededError');
    expect(after).not.toHaveBeenCalled();
    storage.failWrites = null;
    settings.retryAll();
    expect(settings.errors).toEqual({});
    expect(storage.getItem('k')).toBe('{"a":1}');
    expect(after).toHaveBeenCalledTimes(1);
    expect(settings.saveCounter).toBe(1);
    settings.retryAll();
    expect(after).toHaveBeenCalledTimes(1);
  });

  it('a throwing after callback does not fail the write', () => {
    const settings = new SettingsStore(() => new MemoryStorage());
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(settings.write('k', 1, true, () => { throw new Error('x'); })).toBe(true);
    expect(warn).toHaveBeenCalledWith('[settings] saved, but notification failed:', expect.any(Error));
    warn.mockRestore();
  });

  it('tracked saves record only the newest run', async () => {
    const settings = new SettingsStore(() => new MemoryStorage());
    let failFirst!: (e: unknown) => void;
    const first = settings.trackedSave('host-stream', () => new Promise((_, reject) => (failFirst = reject)));
    expect(settings.pending['host-stream']).toBe(true);
    const second = settings.trackedSave('host-stream', async () => {});
    await second;
    failFirst('stale failure');
    await first;
    expect(settings.errors).toEqual({});
    expect(settings.pending).toEqual({});
    await settings.trackedSave('host-stream', async () => { throw 'no host'; });
    expect(settings.errors['host-stream']).toBe('no host');
    let calls = 0;
    await settings.trackedSave('x', async () => { if (calls++ === 0) throw 'first'; });
    settings.retryAll();
    await Promise.resolve();
    await Promise.resolve();
    expect(settings.errors.x).toBeUndefined();
  });
});

describe('stream presets', () => {
  const cases: [string, unknown, { resolution: string; fps: number; bitrate: number }][] = [
    ['defaults', {}, { resolution: '1440p', fps: 60, bitrate: 40 }],
    ['fps 29', { fps: 29 }, { resolution: '1440p', fps: 60, bitrate: 40 }],
    ['fps 60.5', { fps: 60.5 }, { resolution: '1440p', fps: 60, bitrate: 40 }],
    ['fps 240', { fps: 240 }, { resolution: '1440p', fps: 240, bitrate: 40 }],
    ['bitrate 4', { bitrate: 4 }, { resolution: '1440p', fps: 60, bitrate: 40 }],
    ['bitrate 7.5', { bitrate: 7.5 }, { resolution: '1440p', fps: 60, bitrate: 7.5 }],
    ['resolution 8K', { resolution: '8K' }, { resolution: '1440p', fps: 60, bitrate: 40 }],
    ['resolution 4K', { resolution: '4K', fps: 120 }, { resolution: '4K', fps: 120, bitrate: 40 }],
    ['an array', [1], { resolution: '1440p', fps: 60, bitrate: 40 }]
  ];
  it.each(cases)('%s', (_, stored, want) => {
    const storage = new MemoryStorage();
    storage.setItem(KEYS.stream, JSON.stringify(stored));
    expect(loadStream(storage)).toEqual(want);
  });

  it('moves the presets out of the earlier key once', () => {
    const storage = new MemoryStorage();
    storage.setItem(KEYS.games, JSON.stringify({ host: { resolution: '4K', fps: 30, bitrate: 80 }, other: 1 }));
    expect(loadStream(storage)).toEqual({ resolution: '4K', fps: 30, bitrate: 80 });
    expect(storage.getItem(KEYS.games)).toBeNull();
    expect(JSON.parse(storage.getItem(KEYS.stream)!)).toEqual({ resolution: '4K', fps: 30, bitrate: 80 });
    expect([...storage.data.keys()]).toEqual([KEYS.stream]);
  });

  it('saves through the settings store with notification', () => {
    const storage = new MemoryStorage();
    const settings = new SettingsStore(() => storage);
    const stream = new StreamPresets(settings, () => storage);
    stream.value.fps = 120;
    expect(stream.save()).toBe(true);
    expect(settings.saveCounter).toBe(1);
    expect(JSON.parse(storage.getItem(KEYS.stream)!).fps).toBe(120);
  });
});
