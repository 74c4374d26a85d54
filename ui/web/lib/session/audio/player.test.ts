import { describe, expect, test } from 'vitest';
import { createAudioPlayer, type AudioEnv } from './player';

/** A stand-in for Web Audio and WebCodecs audio that records what the player does. */
function fakeEnv(opts: { suspended?: boolean; failConfigure?: boolean } = {}) {
  const log: string[] = [];
  const chunks: { type: string; timestamp: number; data: Uint8Array }[] = [];
  let output: ((b: unknown) => void) | null = null;
  const gain = { gain: { value: 1 }, connect: () => {} };
  const ctx = {
    state: opts.suspended ? 'suspended' : 'running',
    currentTime: 2,
    destination: {},
    createGain: () => gain,
    createBuffer: (n: number, frames: number, rate: number) => ({
      numberOfChannels: n,
      duration: frames / rate,
      copyToChannel: () => {}
    }),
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
  class Decoder {
    constructor(init: { output: (b: unknown) => void }) {
      output = init.output;
    }
    configure(c: unknown) {
      if (opts.failConfigure) throw new Error('no opus');
      log.push(`configure ${JSON.stringify(c)}`);
    }
    decode(c: { type: string; timestamp: number; data: Uint8Array }) {
      chunks.push(c);
    }
    close() {
      log.push('decoder close');
    }
  }
  class Chunk {
    constructor(init: object) {
      Object.assign(this, init);
    }
  }
  const env: AudioEnv = {
    AudioContext: function () {
      return ctx;
    } as unknown as AudioEnv['AudioContext'],
    AudioDecoder: Decoder as unknown as AudioEnv['AudioDecoder'],
    EncodedAudioChunk: Chunk as unknown as AudioEnv['EncodedAudioChunk'],
    now: () => 1
  };
  const block = (level: number) => ({
    numberOfChannels: 2,
    numberOfFrames: 960,
    sampleRate: 48000,
    copyTo: (dst: Float32Array) => dst.fill(level),
    close: () => log.push('block close')
  });
  return { env, log, chunks, gain, ctx, emit: (level: number) => output?.(block(level)) };
}

const rtp = (ts: number, body: number[]) => new Uint8Array([0x80, 111, 0, 1, 0, 0, (ts >> 8) & 255, ts & 255, 0, 0, 0, 1, ...body]);

describe('in-page audio player', () => {
  test('decodes packets with a 20 ms chunk clock and schedules the blocks', () => {
    const f = fakeEnv({ suspended: true });
    const a = createAudioPlayer(2, f.env);
    expect(a.active).toBe(true);
    a.push(rtp(0, [1, 2]).buffer);
    a.push(new Uint8Array(5)); // dropped
    a.push(rtp(960, [3]));
    expect(f.chunks.map((c) => [c.type, c.timestamp, [...c.data]])).toEqual([
      ['key', 0, [1, 2]],
      ['key', 20000, [3]]
    ]);
    expect(f.log).toContain('resume');
    f.emit(0.5);
    f.emit(0.5);
    expect(a.blocks).toBe(2);
    expect(f.log.filter((l) => l.startsWith('start'))).toEqual(['start 2.05', 'start 2.07']);
    a.setMuted(true);
    expect(f.gain.gain.value).toBe(0);
    a.setMuted(false);
    expect(f.gain.gain.value).toBe(1);
    a.close();
    a.close();
    expect(f.log.filter((l) => l.endsWith('close') && !l.startsWith('block'))).toEqual(['decoder close', 'ctx close']);
    f.emit(0.5);
    expect(a.blocks).toBe(2);
    expect(f.log.at(-1)).toBe('block close');
  });

  test('inert without WebCodecs audio, or when configuring fails', () => {
    const missing = fakeEnv();
    const a = createAudioPlayer(2, { ...missing.env, AudioDecoder: undefined });
    expect(a.active).toBe(false);
    a.push(rtp(0, [1]));
    expect(missing.chunks).toEqual([]);
    const failing = fakeEnv({ failConfigure: true });
    expect(createAudioPlayer(2, failing.env).active).toBe(false);
    expect(failing.log).toContain('ctx close');
  });
});
