// The in-page audio player: Opus RTP packets from the audio media socket, decoded with a
// WebCodecs AudioDecoder and played through one gain node of a 48 kHz AudioContext at the times
// the playout scheduler gives. Without Web Audio or WebCodecs audio it is inert.
//
//   const audio = createAudioPlayer();
//   socket.onmessage = (e) => audio.push(e.data);
//   audio.setMuted(true); audio.close();

import { parseAudioRtp } from './rtp';
import { isSilent, PlayoutScheduler } from './scheduler';

export const SAMPLE_RATE = 48000;
export const CHUNK_US = 20000;

export interface AudioPlayer {
  push(data: unknown): void;
  setMuted(on: boolean): void;
  close(): void;
  /** False for an inert player. */
  readonly active: boolean;
  /** Decoded blocks so far. */
  readonly blocks: number;
}

/** What the player takes from the page; tests hand in their own. */
export interface AudioEnv {
  AudioContext?: new (o: { sampleRate: number }) => AudioContext;
  AudioDecoder?: typeof globalThis.AudioDecoder;
  EncodedAudioChunk?: typeof globalThis.EncodedAudioChunk;
  now(): number;
}

export function pageAudioEnv(): AudioEnv {
  const g = globalThis as unknown as Record<string, unknown>;
  return {
    AudioContext: (g.AudioContext ?? g.webkitAudioContext) as AudioEnv['AudioContext'],
    AudioDecoder: g.AudioDecoder as AudioEnv['AudioDecoder'],
    EncodedAudioChunk: g.EncodedAudioChunk as AudioEnv['EncodedAudioChunk'],
    now: () => performance.now() / 1000
  };
}

const inert = (): AudioPlayer => ({ push() {}, setMuted() {}, close() {}, active: false, blocks: 0 });

function bytesOf(data: unknown): Uint8Array | null {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

export function createAudioPlayer(channels = 2, env: AudioEnv = pageAudioEnv()): AudioPlayer {
  const { AudioContext: Ctx, AudioDecoder: Dec, EncodedAudioChunk: Chunk } = env;
  if (!Ctx || !Dec || !Chunk) return inert();
  let ctx: AudioContext | null = null;
  try {
    ctx = new Ctx({ sampleRate: SAMPLE_RATE });
    const context = ctx;
    const gain = context.createGain();
    gain.connect(context.destination);
    const sched = new PlayoutScheduler();
    let closed = false;
    let clock = 0;
    let blocks = 0;

    const output = (block: AudioData) => {
      if (closed) {
        block.close();
        return;
      }
      try {
        const n = block.numberOfChannels || channels;
        const frames = block.numberOfFrames;
        const rate = block.sampleRate || SAMPLE_RATE;
        const buffer = context.createBuffer(n, frames, rate);
        const planes: Float32Array[] = [];
        for (let c = 0; c < n; c++) {
          const plane = new Float32Array(frames);
          try {
            block.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
          } catch {
            // this channel stays silent
          }
          buffer.copyToChannel(plane, c);
          planes.push(plane);
        }
        blocks++;
        const at = sched.place(context.currentTime, buffer.duration, isSilent(planes));
        if (at === null) return;
        const src = context.createBufferSource();
        src.buffer = buffer;
        src.connect(gain);
        src.start(at);
      } catch {
        // this block's audio is lost
      } finally {
        block.close();
      }
    };
    const decoder = new Dec({ output, error: () => {} });
    decoder.configure({ codec: 'opus', sampleRate: SAMPLE_RATE, numberOfChannels: channels });

    return {
      get active() {
        return true;
      },
      get blocks() {
        return blocks;
      },
      push(data: unknown) {
        if (closed) return;
        const bytes = bytesOf(data);
        const pkt = bytes ? parseAudioRtp(bytes) : null;
        if (!pkt) return;
        sched.arrival(env.now(), pkt.timestamp);
        if (context.state === 'suspended') context.resume().catch(() => {});
        try {
          decoder.decode(new Chunk({ type: 'key', timestamp: clock, data: pkt.payload }));
        } catch {
          // only this packet is lost
        }
        clock += CHUNK_US;
      },
      setMuted(on: boolean) {
        if (closed) return;
        gain.gain.value = on ? 0 : 1;
      },
      close() {
        if (closed) return;
        closed = true;
        try {
          decoder.close();
        } catch {
          // already closed
        }
        context.close().catch(() => {});
      }
    };
  } catch {
    ctx?.close().catch(() => {});
    return inert();
  }
}
