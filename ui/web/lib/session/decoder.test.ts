import { describe, expect, test } from 'vitest';
import { packetizeStream, rtpPacket, stapA } from '../../../tests/rtp.mjs';
import { avcDecoderConfig, codecString, createCanvasDecoder, MAX_ACCESS_UNIT, NO_CANVAS_TEXT, NO_DECODER_TEXT } from './decoder';
import { envOf, fakeCanvas, fakeCodecs, fakeFrame, ManualClock } from './decoder-test-support';

const SPS = new Uint8Array([0x67, 0x42, 0xe0, 0x1f, 0xda, 0x02, 0x80]);
const SPS_HIGH = new Uint8Array([0x67, 0x64, 0x00, 0x28, 0xac, 0xd9]);
const PPS = new Uint8Array([0x68, 0xce, 0x38, 0x80]);

function nal(type: number, size: number, fill: number): Uint8Array {
  const n = new Uint8Array(size).fill(fill);
  n[0] = 0x60 | type;
  return n;
}

/** A key frame (SPS, PPS, a 3000-byte IDR slice) and `deltas` delta frames of 2500 bytes. */
function stream(deltas: number, sps = SPS): Uint8Array[][] {
  const aus: Uint8Array[][] = [[sps, PPS, nal(5, 3000, 1)]];
  for (let i = 0; i < deltas; i++) aus.push([nal(1, 2500, 2 + i)]);
  return aus;
}

type Packet = { bytes: Uint8Array; au: number; seq: number };

function setUp({ ask = false } = {}) {
  const clock = new ManualClock();
  const codecs = fakeCodecs({ ask });
  const canvas = fakeCanvas();
  const errors: string[] = [];
  const frames: [number, number][] = [];
  const keyRequests: number[] = [];
  const dec = createCanvasDecoder(
    canvas as unknown as HTMLCanvasElement,
    {
      onError: (t) => errors.push(t),
      onFrame: (w, h) => frames.push([w, h]),
      onKeyframe: () => keyRequests.push(clock.t)
    },
    envOf(codecs, clock)
  );
  const decoder = () => codecs.instances[codecs.instances.length - 1];
  const chunks = () => codecs.instances.flatMap((d) => d.chunks);
  const push = (packets: Packet[]) => packets.forEach((p) => dec.push(p.bytes.slice().buffer));
  return { clock, codecs, canvas, errors, frames, keyRequests, dec, decoder, chunks, push };
}

const annexB = (...nals: Uint8Array[]) => {
  const out: number[] = [];
  for (const n of nals) out.push(0, 0, 0, 1, ...n);
  return new Uint8Array(out);
};

describe('canvas decoder', () => {
  test('decodes an in-order stream: avc1 codec, low latency, Annex B with parameter sets first', () => {
    const s = setUp();
    s.push(packetizeStream(stream(2), { seq: 10 }));
    expect(s.decoder().configs).toEqual([
      { codec: 'avc1.42e01f', optimizeForLatency: true, hardwareAcceleration: 'prefer-hardware' }
    ]);
    const chunks = s.chunks();
    expect(chunks.map((c) => c.type)).toEqual(['key', 'delta', 'delta']);
    expect(chunks[0].data).toEqual(annexB(SPS, PPS, nal(5, 3000, 1)));
    expect(chunks[1].data).toEqual(annexB(nal(1, 2500, 2)));
    // 90 kHz ticks to microseconds: 3000 ticks apart at 30 fps
    expect(chunks.map((c) => c.timestamp)).toEqual([0, 33333, 66667]);
    expect(s.keyRequests).toEqual([]);
  });

  test('codec string from the SPS bytes', () => {
    expect(codecString(new Uint8Array([0x67, 0x42, 0xe0, 0x1f]))).toBe('avc1.42e01f');
    expect(codecString(SPS_HIGH)).toBe('avc1.640028');
  });

  test('two packets of a frame in swapped order decode without loss', () => {
    const s = setUp();
    const packets = packetizeStream(stream(1), { seq: 0 });
    const [a, b] = [packets[1], packets[2]];
    s.push([packets[0], b, a, ...packets.slice(3)]);
    expect(s.chunks().length).toBe(2);
    expect(s.chunks()[0].data).toEqual(annexB(SPS, PPS, nal(5, 3000, 1)));
  });

  test('one loss: the gap is skipped after 150 ms, later deltas dropped, key frames asked at once and then once a second', () => {
    const s = setUp();
    const packets = packetizeStream(stream(5), { seq: 500 });
    const firstDelta = packets.findIndex((p) => p.au === 1);
    s.push(packets.slice(0, firstDelta + 1));
    expect(s.chunks().length).toBe(1);
    // the second packet of the first delta frame is lost
    const rest = packets.slice(firstDelta + 2).filter((p) => p.au <= 3);
    s.push(rest);
    expect(s.chunks().length).toBe(1);
    s.clock.advance(149);
    expect(s.keyRequests).toEqual([]);
    s.clock.advance(1);
    expect(s.chunks().length).toBe(1);
    expect(s.keyRequests).toEqual([150]);
    // further deltas within the second ask nothing; at a second they ask again
    s.clock.advance(500);
    s.push(packets.filter((p) => p.au === 4));
    expect(s.keyRequests).toEqual([150]);
    s.clock.advance(500);
    s.dec.stats();
    expect(s.keyRequests).toEqual([150, 1150]);
    s.push(packets.filter((p) => p.au === 5));
    expect(s.chunks().length).toBe(1);
    // a key frame ends the waiting
    const key = packetizeStream([[nal(5, 3000, 9)]], { seq: packets[packets.length - 1].seq + 1, ts: 900000 });
    s.push(key);
    expect(s.chunks().map((c) => c.type)).toEqual(['key', 'key']);
    s.clock.advance(3000);
    s.dec.stats();
    expect(s.keyRequests.length).toBe(2);
  });

  test('sequence numbers wrapping from 65535 to 0 are in order', () => {
    const s = setUp();
    const packets = packetizeStream(stream(3), { seq: 65530 });
    expect(packets.some((p) => p.seq === 0)).toBe(true);
    s.push(packets);
    expect(s.chunks().length).toBe(4);
    expect(s.keyRequests).toEqual([]);
  });

  test('a new SSRC resets the decoder, which waits for a key frame', () => {
    const s = setUp();
    const first = packetizeStream(stream(1), { ssrc: 1, seq: 100 });
    s.push(first);
    expect(s.chunks().length).toBe(2);
    const second = packetizeStream(stream(1), { ssrc: 2, seq: 7 });
    const deltaOnly = second.filter((p) => p.au === 1);
    const resets = s.decoder().resets;
    s.push(deltaOnly);
    expect(s.decoder().resets).toBe(resets + 1);
    expect(s.chunks().length).toBe(2);
    expect(s.keyRequests.length).toBe(1);
    // the SPS and PPS were forgotten: a key frame without them cannot decode
    s.push(packetizeStream([[nal(5, 100, 3)]], { ssrc: 2, seq: 14, ts: 5000 }));
    expect(s.chunks().length).toBe(2);
    s.push(packetizeStream(stream(0), { ssrc: 2, seq: 15, ts: 9000 }));
    expect(s.chunks().length).toBe(3);
    expect(s.decoder().configs.length).toBe(2);
    expect(s.chunks()[2].timestamp).toBe(0);
  });

  test('the same SSRC with lower numbers: 63 packets are dropped as late, the 64th resynchronises', () => {
    const s = setUp();
    s.push(packetizeStream(stream(2), { seq: 40000 }));
    expect(s.chunks().length).toBe(3);
    // the sender restarts at 39000 with one-packet key frames
    const restart = packetizeStream(
      Array.from({ length: 70 }, (_, i) => [nal(5, 50, i)]),
      { seq: 39000, ts: 1_000_000 }
    );
    s.push(restart.slice(0, 63));
    expect(s.chunks().length).toBe(3);
    s.push(restart.slice(63, 64));
    expect(s.chunks().length).toBe(4);
    s.push(restart.slice(64));
    expect(s.chunks().length).toBe(10);
  });

  test('a duplicated packet is decoded once', () => {
    const s = setUp();
    const packets = packetizeStream(stream(2), { seq: 0 });
    const doubled = packets.flatMap((p) => [p, p]);
    s.push(doubled);
    expect(s.chunks().length).toBe(3);
    expect(s.chunks()[1].data).toEqual(annexB(nal(1, 2500, 2)));
  });

  test('a bad STAP-A discards the frame and the decoder waits for a key frame', () => {
    const s = setUp();
    s.push(packetizeStream(stream(0), { seq: 0 }));
    const bad = stapA([nal(1, 20, 5)]);
    bad[2] = 200; // a size that runs past the payload
    s.dec.push(rtpPacket({ seq: 4, ts: 4000, ssrc: 0x1234, marker: true, payload: bad }).buffer);
    const zero = new Uint8Array([24, 0, 0, 1, 2]);
    s.dec.push(rtpPacket({ seq: 5, ts: 5000, ssrc: 0x1234, marker: true, payload: zero }).buffer);
    s.push(packetizeStream([[nal(1, 30, 6)]], { seq: 6, ts: 6000 }));
    expect(s.chunks().length).toBe(1);
    expect(s.keyRequests.length).toBe(1);
    s.push(packetizeStream([[nal(5, 30, 7)]], { seq: 7, ts: 7000 }));
    expect(s.chunks().length).toBe(2);
  });

  test('an access unit of more than 8 MiB is dropped and a key frame asked', () => {
    const s = setUp();
    s.push(packetizeStream(stream(0), { seq: 0 }));
    const big = nal(1, MAX_ACCESS_UNIT + 10, 4);
    const bigPackets = packetizeStream([[big]], { seq: 4, ts: 4000, mtu: 60000 });
    s.push(bigPackets);
    expect(s.chunks().length).toBe(1);
    s.push(packetizeStream([[nal(1, 30, 6)]], { seq: 4 + bigPackets.length, ts: 8000 }));
    expect(s.keyRequests.length).toBe(1);
    // exactly 8 MiB of payload still decodes
    const s2 = setUp();
    s2.push(packetizeStream(stream(0), { seq: 0 }));
    const fits = nal(1, MAX_ACCESS_UNIT - 2 * 140 + 1, 4);
    s2.push(packetizeStream([[fits]], { seq: 4, ts: 4000, mtu: 60000 }));
    expect(s2.chunks().length).toBe(2);
  });

  test('a key frame whose SPS and PPS came earlier gets them put in front', () => {
    const s = setUp();
    s.push(packetizeStream([[SPS, PPS]], { seq: 0, stap: false }));
    expect(s.chunks().length).toBe(0);
    s.push(packetizeStream([[nal(5, 80, 3)]], { seq: 2, ts: 4000 }));
    expect(s.chunks().length).toBe(1);
    expect(s.chunks()[0].data).toEqual(annexB(SPS, PPS, nal(5, 80, 3)));
  });

  test('a new SPS takes effect at the next key frame; deltas before it are dropped', () => {
    const s = setUp();
    s.push(packetizeStream(stream(1), { seq: 0 }));
    s.push(packetizeStream([[SPS_HIGH, PPS], [nal(1, 40, 1)], [nal(5, 40, 2)], [nal(1, 40, 3)]], { seq: 7, ts: 50000 }));
    const d = s.decoder();
    expect(d.configs.map((c) => c.codec)).toEqual(['avc1.42e01f', 'avc1.640028']);
    expect(s.chunks().map((c) => c.type)).toEqual(['key', 'delta', 'key', 'delta']);
    expect(s.chunks()[2].data).toEqual(annexB(SPS_HIGH, PPS, nal(5, 40, 2)));
  });

  test('a backlog over 4 chunks drops delta frames up to the next key frame, where the decoder is reset', () => {
    const s = setUp();
    const packets = packetizeStream(stream(4), { seq: 0 });
    s.push(packets.filter((p) => p.au <= 1));
    s.decoder().decodeQueueSize = 5;
    s.push(packets.filter((p) => p.au === 2 || p.au === 3));
    expect(s.chunks().length).toBe(2);
    expect(s.keyRequests.length).toBe(1);
    s.decoder().decodeQueueSize = 0;
    s.push(packets.filter((p) => p.au === 4));
    expect(s.chunks().length).toBe(2);
    s.decoder().decodeQueueSize = 5;
    const resets = s.decoder().resets;
    s.push(packetizeStream([[nal(5, 40, 8)]], { seq: packets.length, ts: 900000 }));
    expect(s.decoder().resets).toBe(resets + 1);
    expect(s.chunks().map((c) => c.type)).toEqual(['key', 'delta', 'key']);
  });

  test('any permutation of the packets within the reorder window gives the same access units', () => {
    const reference = setUp();
    const packets = packetizeStream(stream(8), { seq: 65500, mtu: 700 });
    reference.push(packets);
    const summary = (chunks: { type: string; timestamp: number; data: Uint8Array }[]) =>
      chunks.map((c) => `${c.type} ${c.timestamp} ${c.data.join(',')}`);
    const expected = summary(reference.chunks());
    expect(expected.length).toBe(9);
    let seed = 12345;
    const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x80000000);
    for (let round = 0; round < 100; round++) {
      const rest = packets.slice(1);
      for (let i = rest.length - 1; i > 0; i--) {
        const j = Math.floor(random() * (i + 1));
        [rest[i], rest[j]] = [rest[j], rest[i]];
      }
      const s = setUp();
      s.push([packets[0], ...rest]);
      expect(summary(s.chunks())).toEqual(expected);
    }
  });

  test('the first key frame waits for the engine\'s answer; a refused hardware preference configures without one', async () => {
    const flush = async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    const s = setUp({ ask: true });
    s.codecs.hardware = false;
    const packets = packetizeStream(stream(6), { seq: 0 });
    s.push(packets.filter((p) => p.au <= 2));
    expect(s.chunks().length).toBe(0);
    await flush();
    expect(s.decoder().configs.map((c) => c.hardwareAcceleration)).toEqual(['no-preference']);
    expect(s.chunks().map((c) => c.type)).toEqual(['key', 'delta', 'delta']);
    s.push(packets.filter((p) => p.au === 3));
    expect(s.chunks().length).toBe(4);
    // the answer is kept: a reset stream configures at once
    s.push(packetizeStream(stream(0), { ssrc: 99, seq: 0 }));
    expect(s.decoder().configs.map((c) => c.hardwareAcceleration)).toEqual(['no-preference', 'no-preference']);
    // a hardware decoder that is there is preferred; more than 4 held frames drop to a key frame
    const hw = setUp({ ask: true });
    hw.push(packets);
    await flush();
    expect(hw.decoder().configs.map((c) => c.hardwareAcceleration)).toEqual(['prefer-hardware']);
    expect(hw.chunks().length).toBe(5);
    expect(hw.keyRequests.length).toBe(1);
  });

  test('output: drawn frames resize the canvas and are released; errors report and wait for a key frame', () => {
    const s = setUp();
    s.push(packetizeStream(stream(1), { seq: 0 }));
    const frame = fakeFrame(1280, 720);
    s.decoder().output(frame);
    expect(frame.closed).toBe(true);
    expect([s.canvas.width, s.canvas.height, s.canvas.drawn]).toEqual([1280, 720, 1]);
    expect(s.frames).toEqual([[1280, 720]]);
    s.decoder().error(new Error('bad data'));
    expect(s.errors).toEqual(['Video decoding failed: bad data']);
    s.decoder().state = 'closed';
    s.push(packetizeStream([[nal(1, 20, 1)]], { seq: 7, ts: 50000 }));
    expect(s.keyRequests.length).toBe(1);
    s.push(packetizeStream([[nal(5, 20, 1)]], { seq: 8, ts: 60000 }));
    expect(s.codecs.instances.length).toBe(2);
    expect(s.decoder().chunks.length).toBe(1);
    // the failed hardware preference is not tried again
    expect(s.decoder().configs.map((c) => c.hardwareAcceleration)).toEqual(['no-preference']);
    s.dec.close();
    const late = fakeFrame(10, 10);
    s.decoder().output(late);
    expect(late.closed).toBe(true);
    expect(s.frames.length).toBe(1);
  });

  test('a decoder that fails before its first frame gets a description and length-prefixed chunks next', () => {
    const s = setUp();
    s.push(packetizeStream(stream(0), { seq: 0 }));
    s.decoder().error(new Error('Decode error'));
    s.decoder().state = 'closed';
    s.push(packetizeStream(stream(1), { seq: 4, ts: 90000 }));
    const config = s.decoder().configs[0];
    expect(config.description).toEqual(avcDecoderConfig(SPS, PPS));
    expect(config.hardwareAcceleration).toBe('no-preference');
    const lengths = (...nals: Uint8Array[]) => {
      const out: number[] = [];
      for (const n of nals) out.push(0, 0, (n.length >> 8) & 0xff, n.length & 0xff, ...n);
      return new Uint8Array(out);
    };
    expect(s.decoder().chunks[0].data).toEqual(lengths(SPS, PPS, nal(5, 3000, 1)));
    expect(s.decoder().chunks[1].data).toEqual(lengths(nal(1, 2500, 2)));
    // a decoder that has shown frames keeps Annex B after an error
    const t = setUp();
    t.push(packetizeStream(stream(0), { seq: 0 }));
    t.decoder().output(fakeFrame(8, 8));
    t.decoder().error(new Error('x'));
    t.push(packetizeStream(stream(0), { seq: 4, ts: 9000 }));
    expect(t.decoder().configs.at(-1)!.description).toBeUndefined();
    expect(t.chunks().at(-1)!.data.slice(0, 4)).toEqual(new Uint8Array([0, 0, 0, 1]));
  });

  test('statistics count drawn frames and whole packets per second', () => {
    const s = setUp();
    const packets = packetizeStream(stream(1), { seq: 0 });
    s.push(packets);
    s.decoder().output(fakeFrame(320, 240));
    s.decoder().output(fakeFrame(320, 240));
    s.clock.advance(500);
    const total = packets.reduce((n, p) => n + p.bytes.length, 0);
    const { fps, mbps } = s.dec.stats();
    expect(fps).toBe(4);
    expect(mbps).toBeCloseTo((total * 8) / 0.5 / 1e6, 9);
    expect(s.dec.stats().fps).toBe(0);
  });

  test('malformed packets are dropped', () => {
    const s = setUp();
    s.dec.push(new Uint8Array(11).buffer);
    s.dec.push('text');
    const wrongVersion = rtpPacket({ seq: 0, ts: 0, ssrc: 1, marker: true, payload: nal(5, 10, 1) });
    wrongVersion[0] = 0x40;
    s.dec.push(wrongVersion.buffer);
    const headerPast = rtpPacket({ seq: 0, ts: 0, ssrc: 1, marker: true, payload: new Uint8Array(2) });
    headerPast[0] = 0x8f; // 15 CSRCs
    s.dec.push(headerPast.buffer);
    expect(s.codecs.instances[0].resets).toBe(1);
    expect(s.chunks().length).toBe(0);
  });

  test('without WebCodecs or a 2D context the decoder reports it and does nothing', () => {
    const errors: string[] = [];
    const clock = new ManualClock();
    const cb = { onError: (t: string) => errors.push(t), onFrame: () => {}, onKeyframe: () => {} };
    const none = createCanvasDecoder(fakeCanvas() as unknown as HTMLCanvasElement, cb, {
      ...envOf(fakeCodecs(), clock),
      VideoDecoder: undefined
    });
    const noCanvas = createCanvasDecoder(fakeCanvas(false) as unknown as HTMLCanvasElement, cb, envOf(fakeCodecs(), clock));
    none.push(new Uint8Array(20).buffer);
    expect(none.stats()).toEqual({ fps: 0, mbps: 0 });
    expect(noCanvas.stats()).toEqual({ fps: 0, mbps: 0 });
    expect(errors).toEqual([NO_DECODER_TEXT, NO_CANVAS_TEXT]);
  });
});
