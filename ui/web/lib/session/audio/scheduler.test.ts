import { describe, expect, test } from 'vitest';
import { parseAudioRtp } from './rtp';
import { isSilent, PlayoutScheduler, RTP_RATE } from './scheduler';

const TICK = 960; // 20 ms at 48 kHz

describe('playout scheduler', () => {
  test('the first buffer starts 50 ms ahead', () => {
    const s = new PlayoutScheduler();
    s.arrival(10, 0);
    expect(s.place(3, 0.02, false)).toBeCloseTo(3.05);
    expect(s.place(3.001, 0.02, false)).toBeCloseTo(3.07);
  });

  test('a 100 ms spread of transit times raises the delay to 130 ms at once', () => {
    const s = new PlayoutScheduler();
    s.arrival(10, 0);
    s.arrival(10.02, TICK);
    expect(s.target).toBeCloseTo(0.05);
    s.arrival(10.14, 2 * TICK); // 100 ms late
    expect(s.target).toBeCloseTo(0.13);
    // it then falls slowly towards a lower estimate
    for (let i = 0; i < 200; i++) s.arrival(13.5 + i * 0.02, (200 + i) * TICK);
    expect(s.target).toBeLessThan(0.13);
    expect(s.target).toBeGreaterThan(0.1);
  });

  test('a gap longer than the queue re-buffers', () => {
    const s = new PlayoutScheduler();
    s.arrival(0, 0);
    expect(s.place(1, 0.02, false)).toBeCloseTo(1.05);
    expect(s.place(1.5, 0.02, false)).toBeCloseTo(1.55);
  });

  test.each([
    // queued seconds, silent, kept
    [0.13, true, true],
    [0.15, true, false],
    [0.15, false, true],
    [0.239, false, true],
    [0.25, false, false]
  ])('at target 0.05 with %f s queued a buffer (silent %s) is kept: %s', (queued, silent, kept) => {
    const s = new PlayoutScheduler();
    s.nextStart = 5 + queued;
    const at = s.place(5, 0.02, silent);
    expect(at === null ? false : true).toBe(kept);
    if (kept) expect(at).toBeCloseTo(5 + queued);
  });

  test('timestamps wrap past 2^32 without a jump', () => {
    const s = new PlayoutScheduler();
    const start = 2 ** 32 - 2 * TICK;
    for (let i = 0; i < 6; i++) s.arrival(1 + i * 0.02, (start + i * TICK) >>> 0);
    expect(s.target).toBeCloseTo(0.05);
  });

  test('a jump over one second clears the history', () => {
    const s = new PlayoutScheduler();
    s.arrival(0, 0);
    s.arrival(0.2, TICK); // 180 ms spread
    expect(s.target).toBeCloseTo(0.21);
    // the sender restarts: timestamps jump back far
    s.arrival(0.22, 500 * RTP_RATE);
    s.arrival(0.24, 500 * RTP_RATE + TICK);
    // without the old spread the estimate is the floor; the delay only decays towards it
    expect(s.target).toBeLessThan(0.21);
    expect(s.target).toBeGreaterThan(0.2);
  });

  test('silence', () => {
    expect(isSilent([new Float32Array([0.0029, -0.0029]), new Float32Array([0])])).toBe(true);
    expect(isSilent([new Float32Array([0]), new Float32Array([-0.0031])])).toBe(false);
  });
});

describe('audio RTP', () => {
  const packet = (b0: number, body: number[], extra: number[] = []) =>
    new Uint8Array([b0, 111, 0, 1, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1, ...extra, ...body]);

  test('payload and timestamp', () => {
    const p = parseAudioRtp(packet(0x80, [1, 2, 3]));
    expect(p && [p.timestamp, [...p.payload]]).toEqual([0x12345678, [1, 2, 3]]);
    const high = packet(0x80, [9]);
    high.set([0xff, 0xff, 0xff, 0xfe], 4);
    expect(parseAudioRtp(high)?.timestamp).toBe(0xfffffffe);
  });

  test('CSRCs, extension and padding are skipped', () => {
    const csrc = parseAudioRtp(packet(0x81, [7, 8], [0, 0, 0, 9]));
    expect(csrc && [...csrc.payload]).toEqual([7, 8]);
    const ext = parseAudioRtp(packet(0x90, [5], [0xbe, 0xde, 0, 1, 1, 2, 3, 4]));
    expect(ext && [...ext.payload]).toEqual([5]);
    const padded = parseAudioRtp(packet(0xa0, [4, 5, 6, 0, 0, 3]));
    expect(padded && [...padded.payload]).toEqual([4, 5, 6]);
  });

  test('short or header-only messages are dropped', () => {
    expect(parseAudioRtp(new Uint8Array(11))).toBeNull();
    expect(parseAudioRtp(packet(0x80, []))).toBeNull();
    expect(parseAudioRtp(packet(0x82, [1, 2, 3, 4]))).toBeNull();
    expect(parseAudioRtp(packet(0x90, [1], [0xbe, 0xde, 0, 4]))).toBeNull();
    expect(parseAudioRtp(packet(0xa0, [1, 2, 9]))).toBeNull();
  });
});
