// The in-page audio player: the audio media socket carries the host's sound already decoded by
// the app (one RTP header per message, then 32-bit little-endian float samples, planar: all of
// the first channel, then all of the second), played through one gain node of a 48 kHz
// AudioContext at the times the playout scheduler gives. Without Web Audio it is inert.
//
// The app decodes the Opus packets itself because copying the samples out of this engine's
// WebCodecs audio blocks keeps every block's memory for the life of the web process.
//
//   const audio = createAudioPlayer();
//   socket.onmessage = (e) => audio.push(e.data);
//   audio.setMuted(true); audio.close();

import { logFailure, logged } from '../../ipc/log';
import { parseAudioRtp } from './rtp';
import { isSilent, PlayoutScheduler } from './scheduler';

export const SAMPLE_RATE = 48000;
export const SAMPLE_BYTES = 4;

export interface AudioPlayer {
  push(data: unknown): void;
  setMuted(on: boolean): void;
  close(): void;
  /** False for an inert player. */
  readonly active: boolean;
  /** Blocks of sound made into buffers so far. */
  readonly blocks: number;
}

/** What the player takes from the page; tests hand in their own. */
export interface AudioEnv {
  AudioContext?: new (o: { sampleRate: number }) => AudioContext;
  now(): number;
}

export function pageAudioEnv(): AudioEnv {
  const g = globalThis as unknown as Record<string, unknown>;
  return {
    AudioContext: (g.AudioContext ?? g.webkitAudioContext) as AudioEnv['AudioContext'],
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

/** The `channels` planes of one message's samples; none when it holds no whole frame. */
export function planesOf(payload: Uint8Array, channels: number): Float32Array<ArrayBuffer>[] | null {
  const frames = Math.floor(payload.byteLength / SAMPLE_BYTES / channels);
  if (frames === 0) return null;
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const planes: Float32Array<ArrayBuffer>[] = [];
  for (let c = 0; c < channels; c++) {
    const plane = new Float32Array(frames);
    const at = c * frames * SAMPLE_BYTES;
    for (let i = 0; i < frames; i++) plane[i] = view.getFloat32(at + i * SAMPLE_BYTES, true);
    planes.push(plane);
  }
  return planes;
}

export function createAudioPlayer(channels = 2, env: AudioEnv = pageAudioEnv()): AudioPlayer {
  const Ctx = env.AudioContext;
  if (!Ctx) return inert();
  let ctx: AudioContext | null = null;
  try {
    ctx = new Ctx({ sampleRate: SAMPLE_RATE });
    const context = ctx;
    const gain = context.createGain();
    gain.connect(context.destination);
    const sched = new PlayoutScheduler();
    let closed = false;
    let blocks = 0;

    const play = (planes: Float32Array<ArrayBuffer>[]) => {
      try {
        const buffer = context.createBuffer(planes.length, planes[0].length, SAMPLE_RATE);
        planes.forEach((plane, c) => buffer.copyToChannel(plane, c));
        blocks++;
        const at = sched.place(context.currentTime, buffer.duration, isSilent(planes));
        if (at === null) return;
        const src = context.createBufferSource();
        src.buffer = buffer;
        src.connect(gain);
        src.start(at);
      } catch {
        // this block's audio is lost; not logged, as a context that fails does so for every block
      }
    };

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
        if (context.state === 'suspended') {
          context.resume().catch(() => {
            // tried again with the next block; not logged, as a refused resume comes back with every block
          });
        }
        const planes = planesOf(pkt.payload, channels);
        if (planes) play(planes);
      },
      setMuted(on: boolean) {
        if (closed) return;
        gain.gain.value = on ? 0 : 1;
      },
      close() {
        if (closed) return;
        closed = true;
        context.close().catch(logged('audio: close the context', 'debug'));
      }
    };
  } catch (e) {
    logFailure('audio: set up in-page sound', e);
    ctx?.close().catch(logged('audio: close the context', 'debug'));
    return inert();
  }
}
