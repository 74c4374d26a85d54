import { describe, expect, it } from 'vitest';
import type { LocalCaps } from '../ipc';
import { LocalCapsStore, platformFromUserAgent, type CapsSource } from './caps.svelte';
import { controllerPush } from './controllers';
import { defaultPrefs } from './prefs.svelte';

const settle = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };

function source() {
  let handler: ((c: LocalCaps) => void) | null = null;
  let answer!: (c: LocalCaps | null) => void;
  let unsubscribed = 0;
  let asked = 0;
  const s: CapsSource = {
    localCaps: () => { asked++; return new Promise((r) => (answer = r)); },
    onLocalCaps: async (h) => { handler = h; return () => void unsubscribed++; }
  };
  return { s, emit: (c: LocalCaps) => handler?.(c), answer: (c: LocalCaps | null) => answer(c), get unsubscribed() { return unsubscribed; }, get asked() { return asked; } };
}

const LINUX: LocalCaps = {
  platform: 'linux',
  encoders: [{ id: 'vaapi', name: 'vaapi', codecs: ['h264'], backend: 'ffmpeg' }],
  decoders: [{ codec: 'h264', ok: true }, { codec: 'av1', ok: false }]
};

describe('local capabilities', () => {
  it('takes the answer only when no event came first; one subscription at a time', async () => {
    const src = source();
    const store = new LocalCapsStore(src.s, true);
    const stop = store.subscribe();
    expect(store.subscribe()).toBe(stop);
    expect(src.asked).toBe(1);
    src.emit({ ...LINUX, platform: 'windows' });
    src.answer(LINUX);
    await settle();
    expect(store.caps?.platform).toBe('windows');
    stop();
    await settle();
    expect(src.unsubscribed).toBe(1);
    const stop2 = store.subscribe();
    expect(stop2).not.toBe(stop);
    src.answer(LINUX);
    await settle();
    expect(store.caps?.platform).toBe('linux');
  });

  it('answers usable encoders, decodable codecs and features', () => {
    const store = new LocalCapsStore(source().s, true);
    expect(store.encoderUsable('nvenc')).toBe(true);
    expect(store.codecDecodable('av1')).toBe(true);
    store.caps = LINUX;
    expect(['auto', 'software', 'vaapi', 'nvenc'].map((e) => store.encoderUsable(e))).toEqual([true, true, true, false]);
    expect(['auto', 'h264', 'av1', 'h265'].map((c) => store.codecDecodable(c))).toEqual([true, true, false, false]);
    expect(store.platform).toBe('linux');
    expect(store.featureAvailable('uiHwaccel')).toBe(true);
    expect(store.featureAvailable('requestAdmin')).toBe(false);
  });

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux']
  ])('user agent %s is %s', (ua, want) => expect(platformFromUserAgent(ua)).toBe(want));
});

describe('controller push', () => {
  it('sends the four device-local preferences, each only when changed', async () => {
    const calls: string[] = [];
    const rec = (name: string) => async (v: unknown) => void calls.push(`${name} ${JSON.stringify(v)}`);
    const push = controllerPush({
      setControllerOrder: rec('order'),
      setControllerEmulation: rec('emulation'),
      setControllerRumble: rec('rumble'),
      setDisabledControllers: rec('disabled')
    });
    const prefs = { ...defaultPrefs(), controllerOrder: ['a', 'b'], controllerRumble: { a: 'weak' as const }, controllerDisabled: { b: true as const } };
    push(prefs);
    await settle();
    expect(calls).toEqual(['order ["a","b"]', 'emulation {}', 'rumble {"a":"weak"}', 'disabled ["b"]']);
    push({ ...prefs, controllerEmulation: { a: 'ds4' } });
    await settle();
    expect(calls.slice(4)).toEqual(['emulation {"a":"ds4"}']);
  });
});
