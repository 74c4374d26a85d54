// Stand-ins for the decoder tests: a WebCodecs-like decoder that records what it is given, a
// canvas, and a manual clock with timers.

import type { DecoderEnv } from './decoder';

export interface ChunkRecord {
  type: 'key' | 'delta';
  timestamp: number;
  data: Uint8Array;
}

export class ManualClock {
  t = 0;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private nextId = 1;

  now = (): number => this.t;
  setTimeout = (fn: () => void, ms: number): unknown => {
    const id = this.nextId++;
    this.timers.push({ at: this.t + ms, fn, id });
    return id;
  };
  clearTimeout = (id: unknown): void => {
    this.timers = this.timers.filter((x) => x.id !== id);
  };
  /** Moves the clock on, firing due timers in time order. */
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.t = next.at;
      next.fn();
    }
    this.t = end;
  }
  pending(): number {
    return this.timers.length;
  }
}

export interface FakeCodecs {
  VideoDecoder: typeof VideoDecoder;
  EncodedVideoChunk: typeof EncodedVideoChunk;
  instances: FakeDecoder[];
  /** The answer of isConfigSupported for "prefer-hardware". */
  hardware: boolean;
}

export interface FakeDecoder {
  state: CodecState;
  decodeQueueSize: number;
  configs: VideoDecoderConfig[];
  chunks: ChunkRecord[];
  resets: number;
  output: (frame: VideoFrame) => void;
  error: (e: unknown) => void;
}

/** With `ask`, the decoder answers isConfigSupported (asynchronously, like the engine). */
export function fakeCodecs({ ask = false } = {}): FakeCodecs {
  const codecs: FakeCodecs = { instances: [], hardware: true } as unknown as FakeCodecs;
  class Decoder implements FakeDecoder {
    state: CodecState = 'unconfigured';
    decodeQueueSize = 0;
    configs: VideoDecoderConfig[] = [];
    chunks: ChunkRecord[] = [];
    resets = 0;
    output: (frame: VideoFrame) => void;
    error: (e: unknown) => void;
    constructor(init: VideoDecoderInit) {
      this.output = init.output;
      this.error = init.error as (e: unknown) => void;
      codecs.instances.push(this);
    }
    configure(config: VideoDecoderConfig): void {
      if (this.state === 'closed') throw new Error('closed');
      this.configs.push(config);
      this.state = 'configured';
    }
    decode(chunk: ChunkRecord): void {
      if (this.state !== 'configured') throw new Error('not configured');
      this.chunks.push({ type: chunk.type, timestamp: chunk.timestamp, data: chunk.data });
    }
    reset(): void {
      this.resets++;
      this.state = 'unconfigured';
    }
    close(): void {
      this.state = 'closed';
    }
    static isConfigSupported(config: VideoDecoderConfig): Promise<VideoDecoderSupport> {
      const supported = config.hardwareAcceleration !== 'prefer-hardware' || codecs.hardware;
      return Promise.resolve({ supported, config });
    }
  }
  class Chunk {
    type: string;
    timestamp: number;
    data: Uint8Array;
    constructor(init: { type: string; timestamp: number; data: Uint8Array }) {
      this.type = init.type;
      this.timestamp = init.timestamp;
      this.data = init.data;
    }
  }
  if (!ask) delete (Decoder as { isConfigSupported?: unknown }).isConfigSupported;
  codecs.VideoDecoder = Decoder as unknown as typeof VideoDecoder;
  codecs.EncodedVideoChunk = Chunk as unknown as typeof EncodedVideoChunk;
  return codecs;
}

export interface FakeCanvas {
  width: number;
  height: number;
  drawn: number;
  getContext(kind: string): { drawImage(): void } | null;
}

export function fakeCanvas(withContext = true): FakeCanvas {
  const canvas: FakeCanvas = {
    width: 300,
    height: 150,
    drawn: 0,
    getContext: () => (withContext ? { drawImage: () => void canvas.drawn++ } : null)
  };
  return canvas;
}

/** A decoded frame as the decoder hands it to its output callback. */
export function fakeFrame(width: number, height: number): VideoFrame & { closed: boolean } {
  const frame = {
    displayWidth: width,
    displayHeight: height,
    closed: false,
    close() {
      frame.closed = true;
    }
  };
  return frame as unknown as VideoFrame & { closed: boolean };
}

export function envOf(codecs: FakeCodecs, clock: ManualClock): DecoderEnv {
  return {
    VideoDecoder: codecs.VideoDecoder,
    EncodedVideoChunk: codecs.EncodedVideoChunk,
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout
  };
}
