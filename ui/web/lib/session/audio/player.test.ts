import { describe, expect, test } from 'vitest';
import { createAudioPlayer, planesOf, type AudioEnv } from './player';

/** A stand-in for Web Audio that records what the player does. */
function fakeEnv(opts: { suspended?: boolean; failGain?: boolean } = {}) {
  const log: string[] = [];
  const copied: { channel: number; samples: number[] }[] = [];
  const gain = { gain: { value: 1 }, connect: () => {} };
  const ctx = {
    state: opts.suspended ? 'suspended' : 'running',
    currentTime: 2,
    destination: {},
    createGain: () => {
      if (opts.failGain) throw new Error('no gain');
      return gain;
    },
    createBuffer: (n: number, frames: number, rate: number) => {
      log.push(`buffer ${n}x${frames}@${rate}`);
      return {
        numberOfChannels: n,
        duration: frames / rate,
        copyToChannel: (plane: Float32Array, channel: number) => copied.push({ channel, samples: [...plane] })
      };
    },
    createBufferSource: () => ({ buffer: null, connect: () => {}, start: (at: number) => log.push(`start ${at.toFixed(2)}`) }),
    resume() {
      log.push('resume');
      this.state = 'running';
      return Promise.resolve();
    },
    close() {
      log.push('ctx close');
      return Promise.resolve();
    }
  };
  const env: AudioEnv = {
    AudioContext: function () {
      return ctx;
    } as unknown as AudioEnv['AudioContext'],
    now: () => 1
  };
  return { env, log, copied, gain, ctx };
}

/** One message: an RTP header with timestamp `ts`, then `frames` frames of each channel's level. */
function message(ts: number, levels: number[], frames = 960): ArrayBuffer {
  const out = new Uint8Array(12 + levels.length * frames * 4);
  out.set([0x80, 111, 0, 1, (ts >>> 24) & 255, (ts >> 16) & 255, (ts >> 8) & 255, ts & 255, 0, 0, 0, 1]);
  const view = new DataView(out.buffer);
  levels.forEach((level, c) => {
    for (let i = 0; i < frames; i++) view.setFloat32(12 + (c * frames + i) * 4, level, true);
  });
  return out.buffer;
}

describe('in-page audio player', () => {
  test('plays each message as one buffer of its planar samples at the scheduled times', () => {
    const f = fakeEnv({ suspended: true });
    const a = createAudioPlayer(2, f.env);
    expect(a.active).toBe(true);
    a.push(message(0, [0.5, -0.25]));
    a.push(new Uint8Array(5)); // not RTP: dropped
    a.push(new Uint8Array(message(960, [0, 0], 1)).subarray(0, 12 + 7)); // no whole frame: dropped
    a.push(new Uint8Array(message(960, [0.5, -0.25])));
    expect(f.log).toContain('resume');
    expect(a.blocks).toBe(2);
    expect(f.log.filter((l) => l.startsWith('buffer'))).toEqual(['buffer 2x960@48000', 'buffer 2x960@48000']);
    expect(f.log.filter((l) => l.startsWith('start'))).toEqual(['start 2.05', 'start 2.07']);
    const first = f.copied.slice(0, 2);
    expect(first.map((c) => c.channel)).toEqual([0, 1]);
    expect(new Set(first[0].samples)).toEqual(new Set([0.5]));
    expect(new Set(first[1].samples)).toEqual(new Set([-0.25]));

    a.setMuted(true);
    expect(f.gain.gain.value).toBe(0);
    a.setMuted(false);
    expect(f.gain.gain.value).toBe(1);
    a.close();
    a.close();
    expect(f.log.filter((l) => l === 'ctx close')).toEqual(['ctx close']);
    a.push(message(1920, [0.5, 0.5]));
    expect(a.blocks).toBe(2);
  });

  test('inert without Web Audio, and when setting it up fails (the context is closed again)', () => {
    const missing = fakeEnv();
    const a = createAudioPlayer(2, { ...missing.env, AudioContext: undefined });
    expect(a.active).toBe(false);
    a.push(message(0, [0.5, 0.5]));
    expect(missing.log).toEqual([]);
    const failing = fakeEnv({ failGain: true });
    expect(createAudioPlayer(2, failing.env).active).toBe(false);
    expect(failing.log).toEqual(['ctx close']);
  });

  test('samples are read little-endian, channel after channel, and trailing bytes are left out', () => {
    const bytes = new Uint8Array(message(0, [0.125, -2], 3)).subarray(12);
    const padded = new Uint8Array(bytes.length + 3);
    padded.set(bytes);
    // at an odd offset in its buffer, as a view into a larger message may be
    const odd = new Uint8Array(padded.length + 1);
    odd.set(padded, 1);
    const planes = planesOf(odd.subarray(1), 2);
    expect(planes?.map((p) => [...p])).toEqual([
      [0.125, 0.125, 0.125],
      [-2, -2, -2]
    ]);
    expect(planesOf(new Uint8Array(7), 2)).toBeNull();
  });
});
