// The in-page player of a session view: while the page draws the video itself it opens the
// video media socket, feeds the canvas decoder and asks for key frames; in every path it keeps
// the video state that the view shows (video present, size, rate, bitrate, error, stalled).
//
//   const player = new InPagePlayer(() => ({ playId, wsPort, wsToken, native, embedded, switching, canvas }));
//   $effect(() => player.run(playId, wsPort, native, embedded, canvas));   // returns its stop
//   player.onVstats(p); player.onHostStats(p);                          // events of this play
//
// The socket is ws://127.0.0.1:<port>/<token>, one RTP packet per binary message; the page never
// writes to it and never reopens it during one start.

import { api, emitPageEvent, inShell, logFailure, logged } from '../ipc';
import { t } from '../i18n';
import { createCanvasDecoder, type CanvasDecoder, type DecoderCallbacks } from './decoder';

export const TICK_MS = 1000;
export const NO_VIDEO_CHECKS = 12;
export const STALLED_CHECKS = 3;
export const STALLED_AGE_MS = 3000;

export const SOCKET_FAILED = 'The video connection failed.';
export const SOCKET_CLOSED = 'The video connection closed.';

export interface PlayerOptions {
  playId: number;
  wsPort: number;
  wsToken: string;
  native: boolean;
  embedded: boolean;
  switching: boolean;
  onFrame?: () => void;
}

/** The parts of a WebSocket the player uses. */
export interface MediaSocket {
  binaryType: string;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onclose: ((e: unknown) => void) | null;
  close(): void;
}

export interface PlayerEnv {
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  openSocket(url: string): MediaSocket;
  makeDecoder(canvas: HTMLCanvasElement, cb: DecoderCallbacks): CanvasDecoder;
  requestKeyframe(id: number): void;
  /** Emits `play-ready` (in the shell only). */
  emitReady(id: number): void;
}

export function pagePlayerEnv(): PlayerEnv {
  return {
    now: () => performance.now(),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    openSocket: (url) => new WebSocket(url) as unknown as MediaSocket,
    makeDecoder: (canvas, cb) => createCanvasDecoder(canvas, cb),
    requestKeyframe: (id) => void api.requestPlayKeyframe(id).catch(logged('player: request a key frame', 'once')),
    emitReady: (id) => {
      if (inShell) void emitPageEvent('play-ready', id).catch(logged('player: announce play-ready'));
    }
  };
}

/** The media socket address of a play. */
export function mediaUrl(port: number, token: string): string {
  return `ws://127.0.0.1:${port}/${token}`;
}

const part = (label: string, i: number): string => label.split(' · ')[i] ?? '';

export class InPagePlayer {
  hasVideo = $state(false);
  width = $state(0);
  height = $state(0);
  videoErr = $state('');
  fps = $state(0);
  mbps = $state(0);
  stalled = $state(false);
  hostStats = $state('');
  hostAudioSilent = $state(false);

  private lastFps = 0;
  private lastFrameAt = 0;
  private noVideoChecks = 0;
  private stalledChecks = 0;
  // the running in-page path's socket closed: the picture stays stalled until the next start
  private closed = false;
  private decoder: CanvasDecoder | null = null;
  private readonly life: unknown;

  constructor(
    private readonly opts: () => PlayerOptions,
    private readonly env: PlayerEnv = pagePlayerEnv()
  ) {
    this.life = env.setInterval(() => this.tick(), TICK_MS);
  }

  get hostCodec(): string {
    return part(this.hostStats, 0);
  }
  get hostEncoder(): string {
    return part(this.hostStats, 1);
  }
  get hostFps(): string {
    return part(this.hostStats, 3);
  }

  /** Whether the page draws the video itself with these options. */
  static inPage(o: { wsPort: number; native: boolean; embedded: boolean }): boolean {
    return o.wsPort !== 0 && !o.native && !o.embedded;
  }

  /**
   * Starts the in-page path on `canvas` when it applies; returns the function that stops it.
   * The view calls it again (after the stop) whenever the port or the play id changes.
   */
  run(canvas: HTMLCanvasElement | null): () => void {
    const o = this.opts();
    if (!canvas || !InPagePlayer.inPage(o)) return () => {};
    const playId = o.playId;
    this.hasVideo = false;
    this.videoErr = '';
    this.closed = false;
    let first = true;
    let stopped = false;
    // frames still in the decoder when the socket closes leave the closed text in place
    let socketClosed = false;
    const decoder = this.env.makeDecoder(canvas, {
      onError: (text) => {
        if (!stopped) this.videoErr = text;
      },
      onFrame: (w, h) => {
        if (stopped) return;
        this.width = w;
        this.height = h;
        this.hasVideo = true;
        if (!socketClosed) this.videoErr = '';
        this.lastFrameAt = this.env.now();
        this.opts().onFrame?.();
        if (first) {
          first = false;
          if (playId >= 0) this.env.emitReady(playId);
        }
      },
      onKeyframe: () => {
        if (!stopped && playId >= 0) this.env.requestKeyframe(playId);
      }
    });
    this.decoder = decoder;
    let socket: MediaSocket | null = null;
    try {
      socket = this.env.openSocket(mediaUrl(o.wsPort, o.wsToken));
      socket.binaryType = 'arraybuffer';
      socket.onmessage = (e) => decoder.push(e.data);
      socket.onerror = () => {
        if (!stopped) this.videoErr = SOCKET_FAILED;
      };
      socket.onclose = () => {
        if (stopped) return;
        socketClosed = true;
        this.closed = true;
        this.videoErr = SOCKET_CLOSED;
        this.stalled = this.hasVideo;
      };
    } catch {
      this.videoErr = SOCKET_FAILED;
      decoder.close();
    }
    return () => {
      stopped = true;
      this.closed = false;
      if (this.decoder === decoder) this.decoder = null;
      if (socket) {
        socket.onmessage = socket.onerror = socket.onclose = null;
        try {
          socket.close();
        } catch (e) {
          logFailure('player: close the media socket', e, 'debug');
        }
      }
      decoder.close();
    };
  }

  /** `play-vstats` of this play (native and embedded paths). */
  onVstats(p: { fps: number; mbps: number }): void {
    const o = this.opts();
    if (InPagePlayer.inPage(o) || o.playId < 0) return;
    const reported = Number(p.fps) || 0;
    this.lastFps = reported;
    if (reported > 0) this.opts().onFrame?.();
    this.lastFrameAt = this.env.now();
    this.mbps = Math.round((Number(p.mbps) || 0) * 10) / 10;
    this.fps = reported > 0 ? Math.round(reported) : parseInt(this.hostFps, 10) || 0;
    if (this.mbps > 0 || this.fps > 0) this.hasVideo = true;
    if (reported > 0) this.videoErr = '';
  }

  /** `host-stats` of this play: a label beginning with "!" is the host's error. */
  onHostStats(p: { label: string }): void {
    const label = String(p.label ?? '');
    if (label.startsWith('!')) this.videoErr = label.slice(1);
    else this.hostStats = label;
  }

  /** Statistics of the running decoder, then the health check; once a second. */
  tick(): void {
    if (this.decoder) {
      const s = this.decoder.stats();
      this.lastFps = s.fps;
      this.fps = Math.round(s.fps);
      this.mbps = s.mbps;
    }
    this.healthCheck();
  }

  healthCheck(): void {
    if (this.opts().switching) {
      this.stalledChecks = 0;
      this.stalled = false;
      this.lastFps = 0;
      return;
    }
    if (!this.hasVideo) {
      this.noVideoChecks++;
      if (this.noVideoChecks >= NO_VIDEO_CHECKS && !this.videoErr) this.videoErr = t('session.noVideo');
      return;
    }
    this.noVideoChecks = 0;
    if (this.closed) {
      // the decoder's rate of the last second still counts frames from before the close
      this.stalled = true;
      return;
    }
    const old = this.lastFrameAt > 0 && this.env.now() - this.lastFrameAt > STALLED_AGE_MS;
    if (this.lastFps <= 0 || old) {
      this.stalledChecks++;
      if (this.stalledChecks >= STALLED_CHECKS) this.stalled = true;
    } else {
      this.stalledChecks = 0;
      this.stalled = false;
    }
  }

  destroy(): void {
    this.env.clearInterval(this.life);
  }
}
