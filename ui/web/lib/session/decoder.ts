// The canvas decoder of the in-page player: RTP packets of one H.264 stream (one packet per
// media-socket message) are put back in order, depacketized into access units, decoded with
// WebCodecs and drawn on a canvas.
//
//   const dec = createCanvasDecoder(canvas, { onError, onFrame: (w, h) => …, onKeyframe });
//   socket.onmessage = (e) => dec.push(e.data);
//   setInterval(() => console.log(dec.stats()), 1000);   // {fps, mbps}
//   dec.close();
//
// Packets wait at most 150 ms for a missing one; from a loss, a reset or a backlog on the
// decoder waits for a key frame and asks for one at most once a second. Everything runs on the
// page's thread; callbacks after `close` do nothing.

import { logFailure } from '../ipc/log';
import { pageTimers, type Timers } from '../timers';

export interface DecoderCallbacks {
  onError(text: string): void;
  onFrame(width: number, height: number): void;
  onKeyframe(): void;
}

export interface CanvasDecoder {
  push(data: unknown): void;
  stats(): { fps: number; mbps: number };
  close(): void;
}

/** The parts of the page the decoder uses; tests put their own in. */
export interface DecoderEnv extends Timers {
  VideoDecoder?: typeof VideoDecoder;
  EncodedVideoChunk?: typeof EncodedVideoChunk;
  now(): number;
}

export const LATE_RESYNC = 64;
export const REORDER_SKIP = 1024;
export const REORDER_WAIT_MS = 150;
export const MAX_ACCESS_UNIT = 8_388_608;
export const BACKLOG_LIMIT = 4;
export const KEYFRAME_INTERVAL_MS = 1000;
const RTP_CLOCK = 90_000;

export const NO_DECODER_TEXT = 'This system does not support the in-app video decoder.';
export const NO_CANVAS_TEXT = 'The video canvas could not be opened.';

const START_CODE = new Uint8Array([0, 0, 0, 1]);

export function pageEnv(): DecoderEnv {
  const g = globalThis as { VideoDecoder?: typeof VideoDecoder; EncodedVideoChunk?: typeof EncodedVideoChunk };
  return {
    VideoDecoder: g.VideoDecoder,
    EncodedVideoChunk: g.EncodedVideoChunk,
    now: () => performance.now(),
    ...pageTimers
  };
}

/** "avc1." and the SPS's profile, constraint and level bytes as lower-case hex. */
export function codecString(sps: Uint8Array): string {
  const hex = (b: number) => b.toString(16).padStart(2, '0');
  return `avc1.${hex(sps[1])}${hex(sps[2])}${hex(sps[3])}`;
}

/** The avcC record of one SPS and one PPS, with 4-byte NAL lengths. */
export function avcDecoderConfig(sps: Uint8Array, pps: Uint8Array): Uint8Array {
  const out = new Uint8Array(11 + sps.length + pps.length);
  out.set([1, sps[1], sps[2], sps[3], 0xff, 0xe1, sps.length >> 8, sps.length & 0xff]);
  out.set(sps, 8);
  let at = 8 + sps.length;
  out.set([1, pps.length >> 8, pps.length & 0xff], at);
  out.set(pps, at + 3);
  return out;
}

const INERT: CanvasDecoder = { push() {}, stats: () => ({ fps: 0, mbps: 0 }), close() {} };

interface ChunkInit {
  type: 'key' | 'delta';
  timestamp: number;
  data: Uint8Array;
}

interface Waiting {
  data: Uint8Array;
  at: number;
}

function bytesOf(data: unknown): Uint8Array {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(0);
}

const errorText = (e: unknown): string =>
  e && typeof e === 'object' && 'message' in e ? String((e as { message: unknown }).message) : String(e);

export function createCanvasDecoder(
  canvas: HTMLCanvasElement,
  cb: DecoderCallbacks,
  env: DecoderEnv = pageEnv()
): CanvasDecoder {
  const Decoder = env.VideoDecoder;
  const Chunk = env.EncodedVideoChunk;
  if (!Decoder || !Chunk) {
    cb.onError(NO_DECODER_TEXT);
    return INERT;
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) {
    cb.onError(NO_CANVAS_TEXT);
    return INERT;
  }

  let closed = false;
  let configured = '';
  let waitingKey = true;
  let lastKeyRequest = -Infinity;

  let ssrc: number | null = null;
  let lastSeq: number | null = null;
  let expected: number | null = null;
  const buffer = new Map<number, Waiting>();
  let late = 0;
  let flushTimer: unknown = null;

  let nals: Uint8Array[] = [];
  let fu: Uint8Array[] | null = null;
  let auSize = 0;
  let auTs: number | null = null;

  let sps: Uint8Array | null = null;
  let pps: Uint8Array | null = null;

  let prevTs: number | null = null;
  let ticks = 0;

  let frames = 0;
  let bytes = 0;
  let windowStart = env.now();

  /** Chunks carry 4-byte lengths and the configuration an avcC description, in place of
   * Annex B start codes (for engines that do not take Annex B). */
  let avcForm = false;
  let framesSinceConfigure = 0;

  /** The hardware preference per codec string: "no-preference" once the engine refused hardware. */
  const preference = new Map<string, HardwareAcceleration>();

  const onOutput = (frame: VideoFrame) => {
    try {
      if (closed) return;
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      try {
        if (canvas.width !== w) canvas.width = w;
        if (canvas.height !== h) canvas.height = h;
        ctx.drawImage(frame as unknown as CanvasImageSource, 0, 0, w, h);
      } catch (e) {
        cb.onError('Video display failed: ' + errorText(e));
        return;
      }
      frames++;
      framesSinceConfigure++;
      cb.onFrame(w, h);
    } finally {
      frame.close();
    }
  };
  const onDecoderError = (e: unknown) => {
    if (closed) return;
    // An engine may accept "prefer-hardware" and then fail on the first chunk without a
    // hardware decoder: the next configuration of this codec goes without a preference.
    if (configured && (preference.get(configured) ?? 'prefer-hardware') === 'prefer-hardware') {
      preference.set(configured, 'no-preference');
    }
    // An engine that reads undescribed H.264 as length-prefixed (not Annex B) fails before
    // its first frame: from then on the decoder gets a description and length prefixes.
    if (configured && framesSinceConfigure === 0) avcForm = true;
    waitingKey = true;
    configured = '';
    cb.onError('Video decoding failed: ' + errorText(e));
  };
  let decoder = new Decoder({ output: onOutput, error: onDecoderError });

  function requestKey(): void {
    if (!waitingKey || closed) return;
    const now = env.now();
    if (now - lastKeyRequest < KEYFRAME_INTERVAL_MS) return;
    lastKeyRequest = now;
    cb.onKeyframe();
  }

  function discardAccessUnit(): void {
    nals = [];
    fu = null;
    auSize = 0;
    waitingKey = true;
  }

  function resetStream(newSsrc: number): void {
    ssrc = newSsrc;
    lastSeq = null;
    expected = null;
    auTs = null;
    prevTs = null;
    buffer.clear();
    late = 0;
    ticks = 0;
    nals = [];
    fu = null;
    auSize = 0;
    sps = null;
    pps = null;
    waitingKey = true;
    dropHeld();
    if (decoder.state !== 'closed') {
      try {
        decoder.reset();
      } catch (e) {
        // a decoder that cannot reset is replaced at the next key frame
        logFailure('decoder: reset after a loss', e, 'debug');
      }
    }
    configured = '';
  }

  /** Chunks held while the engine is asked whether it decodes `codec` in hardware. */
  let held: { codec: string; chunks: ChunkInit[] } | null = null;
  let holdGeneration = 0;

  function configure(codec: string): void {
    const config: VideoDecoderConfig = {
      codec,
      optimizeForLatency: true,
      hardwareAcceleration: preference.get(codec) ?? 'prefer-hardware'
    };
    if (avcForm && sps && pps) config.description = avcDecoderConfig(sps, pps);
    decoder.configure(config);
    configured = codec;
    framesSinceConfigure = 0;
  }

  /** The first key frame of a codec string waits for the engine's answer: an engine without a
   * hardware decoder refuses "prefer-hardware" and is configured without a preference. */
  function holdFor(codec: string): void {
    const generation = ++holdGeneration;
    held = { codec, chunks: [] };
    configured = codec;
    const settle = (supported: boolean) => {
      if (!preference.has(codec)) preference.set(codec, supported ? 'prefer-hardware' : 'no-preference');
      if (closed || generation !== holdGeneration || !held) return;
      const { chunks } = held;
      held = null;
      try {
        if (decoder.state === 'closed') decoder = new Decoder!({ output: onOutput, error: onDecoderError });
        configure(codec);
        for (const c of chunks) decoder.decode(new Chunk!(c));
      } catch (e) {
        waitingKey = true;
        configured = '';
        cb.onError('Video decoding failed: ' + errorText(e));
      }
    };
    Decoder!.isConfigSupported({ codec, optimizeForLatency: true, hardwareAcceleration: 'prefer-hardware' }).then(
      (answer) => settle(answer?.supported === true),
      (e) => {
        // unknown: the decoder is tried
        logFailure('decoder: ask whether the configuration is supported', e, 'debug');
        settle(true);
      }
    );
  }

  function dropHeld(): void {
    held = null;
    holdGeneration++;
  }

  function decodeAccessUnit(ts: number): void {
    const units = nals;
    nals = [];
    fu = null;
    auSize = 0;
    let key = false;
    let slice = false;
    for (const n of units) {
      const type = n[0] & 0x1f;
      if (type === 5) key = slice = true;
      else if (type === 1) slice = true;
    }
    if (!slice || !sps || !pps || (waitingKey && !key)) {
      requestKey();
      return;
    }
    if (decoder.decodeQueueSize + (held?.chunks.length ?? 0) > BACKLOG_LIMIT) {
      waitingKey = true;
      requestKey();
      if (!key) return;
      try {
        decoder.reset();
      } catch (e) {
        // replaced below when closed
        logFailure('decoder: reset on a backlog', e, 'debug');
      }
      dropHeld();
      configured = '';
    }
    if (decoder.state === 'closed' && !held) {
      decoder = new Decoder!({ output: onOutput, error: onDecoderError });
      configured = '';
    }
    try {
      const codec = codecString(sps);
      if (codec !== configured || (!held && decoder.state !== 'configured')) {
        if (!key) {
          waitingKey = true;
          return;
        }
        if (!preference.has(codec) && typeof Decoder!.isConfigSupported === 'function') holdFor(codec);
        else {
          dropHeld();
          configure(codec);
        }
      }
      const parts: Uint8Array[] = key
        ? [sps, pps, ...units.filter((n) => (n[0] & 0x1f) !== 7 && (n[0] & 0x1f) !== 8)]
        : units;
      let length = 0;
      for (const p of parts) length += 4 + p.length;
      const data = new Uint8Array(length);
      let at = 0;
      for (const p of parts) {
        if (avcForm) new DataView(data.buffer).setUint32(at, p.length);
        else data.set(START_CODE, at);
        data.set(p, at + 4);
        at += 4 + p.length;
      }
      if (prevTs !== null) ticks += (ts - prevTs) | 0;
      prevTs = ts;
      const timestamp = Math.round((ticks * 1_000_000) / RTP_CLOCK);
      const chunk: ChunkInit = { type: key ? 'key' : 'delta', timestamp, data };
      if (held) held.chunks.push(chunk);
      else decoder.decode(new Chunk!(chunk));
      waitingKey = false;
    } catch (e) {
      waitingKey = true;
      configured = '';
      cb.onError('Video decoding failed: ' + errorText(e));
    }
  }

  function addNal(n: Uint8Array): void {
    nals.push(n);
    const type = n[0] & 0x1f;
    if (type === 7 && n.length >= 4) sps = n;
    else if (type === 8) pps = n;
  }

  function depacketize(b: Uint8Array): void {
    let header = 12 + 4 * (b[0] & 0x0f);
    if (b[0] & 0x10) {
      if (header + 4 > b.length) return;
      header += 4 + 4 * ((b[header + 2] << 8) | b[header + 3]);
    }
    if (header > b.length) return;
    let end = b.length;
    if (b[0] & 0x20) end -= b[b.length - 1];
    if (end <= header) return;

    const seq = (b[2] << 8) | b[3];
    if (lastSeq !== null) {
      const d = (seq - lastSeq) & 0xffff;
      if (d === 0 || d >= 32768) return;
      if (d > 1) discardAccessUnit();
    }
    lastSeq = seq;

    const ts = ((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]) >>> 0;
    if (auTs !== null && auTs !== ts && (nals.length > 0 || fu !== null)) discardAccessUnit();
    auTs = ts;

    bytes += b.length;
    auSize += end - header;
    if (auSize > MAX_ACCESS_UNIT) {
      discardAccessUnit();
      return;
    }

    const payload = b.subarray(header, end);
    const type = payload[0] & 0x1f;
    if (type >= 1 && type <= 23) {
      addNal(payload);
    } else if (type === 24) {
      let at = 1;
      while (at + 2 <= payload.length) {
        const size = (payload[at] << 8) | payload[at + 1];
        at += 2;
        if (size === 0 || at + size > payload.length) {
          discardAccessUnit();
          return;
        }
        addNal(payload.subarray(at, at + size));
        at += size;
      }
    } else if (type === 28 && payload.length >= 3) {
      const fuHeader = payload[1];
      if (fuHeader & 0x80) fu = [new Uint8Array([(payload[0] & 0xe0) | (fuHeader & 0x1f)])];
      if (fu) {
        fu.push(payload.subarray(2));
        if (fuHeader & 0x40) {
          let length = 0;
          for (const f of fu) length += f.length;
          const nal = new Uint8Array(length);
          let at = 0;
          for (const f of fu) {
            nal.set(f, at);
            at += f.length;
          }
          fu = null;
          addNal(nal);
        }
      }
    }

    if (b[1] & 0x80) {
      if (fu) discardAccessUnit();
      else decodeAccessUnit(ts);
    }
  }

  function releaseInOrder(): void {
    while (expected !== null && buffer.has(expected)) {
      const w = buffer.get(expected)!;
      buffer.delete(expected);
      expected = (expected + 1) & 0xffff;
      depacketize(w.data);
      if (closed) return;
    }
  }

  function skipGaps(now: number): void {
    while (buffer.size > 0 && expected !== null) {
      let nearest = -1;
      let nearestDistance = Infinity;
      let oldest = Infinity;
      for (const [seq, w] of buffer) {
        const d = (seq - expected) & 0xffff;
        if (d < nearestDistance) {
          nearestDistance = d;
          nearest = seq;
        }
        if (w.at < oldest) oldest = w.at;
      }
      if (buffer.size <= REORDER_SKIP && now - oldest < REORDER_WAIT_MS) return;
      expected = nearest;
      releaseInOrder();
    }
  }

  function armFlush(): void {
    if (flushTimer !== null || buffer.size === 0 || closed) return;
    flushTimer = env.setTimeout(() => {
      flushTimer = null;
      if (closed) return;
      skipGaps(env.now());
      armFlush();
    }, REORDER_WAIT_MS);
  }

  return {
    push(data: unknown): void {
      const b = bytesOf(data);
      if (closed || b.length < 12 || b[0] >> 6 !== 2) return;
      const packetSsrc = ((b[8] << 24) | (b[9] << 16) | (b[10] << 8) | b[11]) >>> 0;
      if (packetSsrc !== ssrc) resetStream(packetSsrc);
      const seq = (b[2] << 8) | b[3];
      if (expected === null) expected = seq;
      const distance = (seq - expected) & 0xffff;
      if (distance >= 32768) {
        late++;
        if (late < LATE_RESYNC) return;
        // The sender started over with lower numbers: follow it from this packet on. The last
        // depacketized number goes too, else every packet below it would count as stale.
        buffer.clear();
        expected = seq;
        lastSeq = null;
        discardAccessUnit();
      }
      late = 0;
      const now = env.now();
      if (!buffer.has(seq)) buffer.set(seq, { data: b, at: now });
      releaseInOrder();
      skipGaps(now);
      armFlush();
    },

    stats(): { fps: number; mbps: number } {
      requestKey();
      const now = env.now();
      const seconds = Math.max(1, now - windowStart) / 1000;
      const out = { fps: frames / seconds, mbps: (bytes * 8) / seconds / 1_000_000 };
      frames = 0;
      bytes = 0;
      windowStart = now;
      return out;
    },

    close(): void {
      closed = true;
      dropHeld();
      if (flushTimer !== null) env.clearTimeout(flushTimer);
      flushTimer = null;
      buffer.clear();
      nals = [];
      fu = null;
      auSize = 0;
      if (decoder.state !== 'closed') {
        try {
          decoder.close();
        } catch (e) {
          logFailure('decoder: close', e, 'debug');
        }
      }
    }
  };
}
