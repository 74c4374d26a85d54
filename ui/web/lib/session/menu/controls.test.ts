import { describe, expect, test } from 'vitest';
import { ManualClock } from '../decoder-test-support';
import { resolutionSize, StreamControls, VEIL_MS, type StreamCommands } from './controls.svelte';

type Call = [string, ...unknown[]];

/** Commands that record their calls; each answer waits until the test settles it. */
function facade() {
  const calls: Call[] = [];
  const waiting: { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const cmd = new Proxy({} as StreamCommands, {
    get: (_t, name: string) =>
      (...args: unknown[]) => {
        calls.push([name, ...args]);
        return new Promise((resolve, reject) => waiting.push({ name, resolve, reject }));
      }
  });
  const flush = async () => {
    for (let k = 0; k < 20; k++) await Promise.resolve();
  };
  /** Settles the oldest waiting call. */
  const answer = async (fail?: string) => {
    await flush();
    const w = waiting.shift();
    if (!w) throw new Error('no call waits');
    if (fail !== undefined) w.reject(fail);
    else w.resolve(null);
    await flush();
  };
  return { calls, cmd, answer, flush, waiting };
}

function setUp(id = 4, mode: 'remote' | 'game' = 'remote') {
  const clock = new ManualClock();
  const f = facade();
  let playId = id;
  const c = new StreamControls(() => playId, { mode }, { cmd: f.cmd, timers: { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout } });
  return { clock, ...f, c, setId: (n: number) => (playId = n) };
}

describe('stream controls', () => {
  test('initial values follow mode and preferences', () => {
    const table: [string | undefined, 'remote' | 'game', string, boolean][] = [
      [undefined, 'remote', 'quality', false],
      [undefined, 'game', 'latency', true],
      ['hq', 'game', 'quality', true],
      ['fast', 'remote', 'latency', false]
    ];
    for (const [quality, mode, q, mute] of table) {
      const c = new StreamControls(() => 1, { mode, quality, framePacing: false, displayIdx: 2 });
      expect([c.streamQuality, c.muteHost, c.framePacing, c.streamDisplay]).toEqual([q, mute, false, 2]);
    }
  });

  test('resolution values and the commands of each operation', async () => {
    expect(resolutionSize('1280x720')).toEqual({ width: 1280, height: 720 });
    expect(resolutionSize('4K')).toEqual({ width: 3840, height: 2160 });
    expect(resolutionSize('1440p')).toEqual({ width: 2560, height: 1440 });
    expect(resolutionSize('1080p')).toEqual({ width: 1920, height: 1080 });
    expect(resolutionSize('auto')).toEqual({ width: 0, height: 0 });
    const s = setUp();
    s.c.setFps('auto');
    s.c.setFps('60');
    s.c.setQuality('latency');
    s.c.setMonitor(1);
    s.c.setEncoder('vaapi');
    s.c.setCodec('h265');
    s.c.setResolution('1920x1080');
    await s.flush();
    while (s.waiting.length) await s.answer();
    expect(s.calls).toEqual([
      ['setPlayFps', 4, 0],
      ['setPlayQuality', 4, 'latency'],
      ['setPlayMonitor', 4, 1],
      ['setPlayEncoder', 4, 'vaapi'],
      ['setPlayCodec', 4, 'h265'],
      ['setPlayResolution', 4, 1920, 1080],
      ['setPlayFps', 4, 60]
    ]);
    expect(s.c.pending).toBe(0);
  });

  test('bitrate 20 sends 20000 kbps without a veil; Auto sends 0', async () => {
    const s = setUp();
    s.c.setBitrate(20);
    expect(s.c.streamBitrate).toBe(20);
    expect(s.c.switching).toBe(false);
    await s.answer();
    s.c.setBitrate(0);
    await s.answer();
    expect(s.calls).toEqual([
      ['setPlayBitrate', 4, 20000],
      ['setPlayBitrate', 4, 0]
    ]);
    expect(s.c.switching).toBe(false);
  });

  test('two quick resolution changes run in order; a refused second puts back the accepted first', async () => {
    const s = setUp();
    s.c.setResolution('1280x720');
    s.c.setResolution('1920x1080');
    expect(s.c.streamRes).toBe('1920x1080');
    await s.flush();
    expect(s.calls).toEqual([['setPlayResolution', 4, 1280, 720]]);
    await s.answer();
    expect(s.calls.at(-1)).toEqual(['setPlayResolution', 4, 1920, 1080]);
    await s.answer('encoder busy');
    expect(s.c.streamRes).toBe('1280x720');
    expect(s.c.error).toBe('encoder busy');
    expect(s.c.switching).toBe(false);
    expect(s.c.pending).toBe(0);
    // a later change clears the error
    s.c.setFps('30');
    expect(s.c.error).toBe('');
  });

  test('a refused first change that is no longer the latest keeps the newer value', async () => {
    const s = setUp();
    s.c.setResolution('1280x720');
    s.c.setResolution('1920x1080');
    await s.answer('no');
    expect(s.c.streamRes).toBe('1920x1080');
    await s.answer();
    expect(s.c.streamRes).toBe('1920x1080');
  });

  test.each([
    ['accepted', undefined, true, false],
    ['refused', 'refused', false, true]
  ])('a mute toggled during a transmit change waits and carries the %s transmit value', async (_n, fail, transmit, finalTransmit) => {
    const s = setUp();
    s.c.toggleTransmit();
    s.c.toggleMute();
    await s.flush();
    expect(s.calls).toEqual([['setPlayAudio', 4, false, false]]);
    await s.answer(fail);
    expect(s.calls[1]).toEqual(['setPlayAudio', 4, !transmit, true]);
    expect(s.c.transmitAudio).toBe(finalTransmit);
    await s.answer();
    expect(s.c.muteHost).toBe(true);
  });

  test('a veil ends at the first frame when nothing is pending, else after its time', async () => {
    const s = setUp();
    s.c.setResolution('1280x720');
    expect(s.c.switching).toBe(true);
    s.c.frameReceived();
    expect(s.c.switching).toBe(true); // still pending
    await s.answer();
    s.c.frameReceived();
    expect(s.c.switching).toBe(false);
    expect(s.clock.pending()).toBe(0);

    s.c.setResolution('1920x1080');
    s.clock.advance(VEIL_MS.resolution - 1);
    expect(s.c.switching).toBe(true);
    s.clock.advance(1);
    expect(s.c.switching).toBe(false);
  });

  test('an invalid play id changes the field and sends nothing', async () => {
    const s = setUp(-1);
    s.c.setResolution('1280x720');
    await s.flush();
    expect(s.c.streamRes).toBe('1280x720');
    expect([s.calls.length, s.c.pending, s.c.switching]).toEqual([0, 0, false]);
  });

  test('answers after teardown change nothing', async () => {
    const s = setUp();
    s.c.setResolution('1280x720');
    s.c.setBitrate(5);
    await s.flush();
    expect(s.waiting.length).toBe(2);
    s.c.teardown();
    await s.answer('late');
    await s.answer('late');
    expect(s.c.streamRes).toBe('1280x720');
    expect(s.c.streamBitrate).toBe(5);
    expect(s.c.error).toBe('');
    expect(s.clock.pending()).toBe(0);
  });

  test('snapshot and restore', () => {
    const s = setUp(-1);
    s.c.setResolution('1280x720');
    s.c.toggleMute();
    const snap = s.c.snapshot();
    expect(Object.keys(snap)).toEqual([
      'streamRes', 'streamFps', 'streamBitrate', 'streamQuality', 'streamCodec',
      'streamEncoder', 'streamDisplay', 'framePacing', 'transmitAudio', 'muteHost'
    ]);
    const other = new StreamControls(() => 9, { mode: 'game' });
    other.restore({ ...snap, streamFps: 7 });
    expect(other.snapshot()).toEqual({ ...snap, streamFps: 'auto' });
  });
});
