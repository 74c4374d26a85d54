import { describe, expect, test } from 'vitest';
import { t } from '../i18n';
import type { DecoderCallbacks } from './decoder';
import { InPagePlayer, SOCKET_CLOSED, SOCKET_FAILED, type MediaSocket, type PlayerEnv, type PlayerOptions } from './player.svelte';

function setUp(over: Partial<PlayerOptions> = {}, { socketThrows = false } = {}) {
  let now = 0;
  let tick: (() => void) | null = null;
  const sockets: (MediaSocket & { url: string; closed: boolean })[] = [];
  const decoders: { cb: DecoderCallbacks; pushed: unknown[]; closed: boolean; fps: number; mbps: number }[] = [];
  const ready: number[] = [];
  const keyframes: number[] = [];
  const frames: number[] = [];
  const opts: PlayerOptions = {
    playId: 9,
    wsPort: 4100,
    wsToken: 'tok',
    native: false,
    embedded: false,
    switching: false,
    onFrame: () => frames.push(now),
    ...over
  };
  const env: PlayerEnv = {
    now: () => now,
    setInterval: (fn) => (tick = fn),
    clearInterval: () => (tick = null),
    openSocket: (url) => {
      if (socketThrows) throw new Error('blocked');
      const s = { url, closed: false, binaryType: 'blob', onmessage: null, onerror: null, onclose: null, close: () => (s.closed = true) };
      sockets.push(s);
      return s;
    },
    makeDecoder: (_canvas, cb) => {
      const d = { cb, pushed: [] as unknown[], closed: false, fps: 0, mbps: 0 };
      decoders.push(d);
      return {
        push: (data) => d.pushed.push(data),
        stats: () => ({ fps: d.fps, mbps: d.mbps }),
        close: () => (d.closed = true)
      };
    },
    requestKeyframe: (id) => keyframes.push(id),
    emitReady: (id) => ready.push(id)
  };
  const player = new InPagePlayer(() => opts, env);
  const canvas = {} as HTMLCanvasElement;
  const seconds = (n: number) => {
    for (let i = 0; i < n; i++) {
      now += 1000;
      tick?.();
    }
  };
  return { opts, player, canvas, sockets, decoders, ready, keyframes, frames, seconds, setNow: (v: number) => (now = v) };
}

describe('in-page player', () => {
  test('opens the media socket with the token, feeds the decoder, emits play-ready after the first frame only', () => {
    const s = setUp();
    const stop = s.player.run(s.canvas);
    expect(s.sockets[0].url).toBe('ws://127.0.0.1:4100/tok');
    expect(s.sockets[0].binaryType).toBe('arraybuffer');
    s.sockets[0].onmessage!({ data: new ArrayBuffer(20) });
    expect(s.decoders[0].pushed.length).toBe(1);
    s.decoders[0].cb.onError('Video decoding failed: x');
    expect(s.player.videoErr).toBe('Video decoding failed: x');
    s.decoders[0].cb.onFrame(320, 240);
    s.decoders[0].cb.onFrame(320, 240);
    expect([s.player.hasVideo, s.player.width, s.player.height, s.player.videoErr]).toEqual([true, 320, 240, '']);
    expect(s.ready).toEqual([9]);
    expect(s.frames.length).toBe(2);
    s.decoders[0].cb.onKeyframe();
    expect(s.keyframes).toEqual([9]);
    s.decoders[0].fps = 59.6;
    s.decoders[0].mbps = 12.34;
    s.seconds(1);
    expect([s.player.fps, s.player.mbps]).toEqual([60, 12.34]);
    stop();
    expect([s.sockets[0].closed, s.decoders[0].closed, s.sockets[0].onmessage]).toEqual([true, true, null]);
    // a new start begins without video and emits play-ready again
    s.player.run(s.canvas);
    expect(s.player.hasVideo).toBe(false);
    s.decoders[1].cb.onFrame(320, 240);
    expect(s.ready).toEqual([9, 9]);
  });

  test('socket failures: an error and a close set their texts; a close after video stalls at once', () => {
    const s = setUp();
    s.player.run(s.canvas);
    s.sockets[0].onerror!({});
    expect(s.player.videoErr).toBe(SOCKET_FAILED);
    s.decoders[0].cb.onFrame(10, 10);
    s.sockets[0].onclose!({});
    expect([s.player.videoErr, s.player.stalled]).toEqual([SOCKET_CLOSED, true]);
    // a frame that was still in the decoder keeps the text
    s.decoders[0].cb.onFrame(10, 10);
    expect(s.player.videoErr).toBe(SOCKET_CLOSED);
    // the health check does not take the stall back while the decoder still reports a rate
    s.decoders[0].fps = 30;
    s.seconds(2);
    expect(s.player.stalled).toBe(true);
    const blocked = setUp({}, { socketThrows: true });
    blocked.player.run(blocked.canvas);
    expect([blocked.player.videoErr, blocked.decoders[0].closed]).toEqual([SOCKET_FAILED, true]);
  });

  test('no in-page path when the backend draws or there is no port', () => {
    for (const over of [{ native: true }, { embedded: true }, { wsPort: 0 }]) {
      const s = setUp(over);
      s.player.run(s.canvas);
      expect(s.sockets.length).toBe(0);
    }
  });

  test('12 checks without video give session.noVideo unless another error is set', () => {
    const s = setUp();
    s.player.run(s.canvas);
    s.seconds(11);
    expect(s.player.videoErr).toBe('');
    s.seconds(1);
    expect(s.player.videoErr).toBe(t('session.noVideo'));
    const other = setUp();
    other.player.run(other.canvas);
    other.player.onHostStats({ label: '!encoder failed' });
    other.seconds(13);
    expect(other.player.videoErr).toBe('encoder failed');
  });

  test('stalled after 3 checks without frames, never while switching', () => {
    const s = setUp();
    s.player.run(s.canvas);
    s.decoders[0].fps = 30;
    s.decoders[0].cb.onFrame(10, 10);
    s.seconds(1);
    s.decoders[0].cb.onFrame(10, 10);
    expect(s.player.stalled).toBe(false);
    s.decoders[0].fps = 0;
    s.seconds(2);
    expect(s.player.stalled).toBe(false);
    s.seconds(1);
    expect(s.player.stalled).toBe(true);
    s.decoders[0].fps = 30;
    s.decoders[0].cb.onFrame(10, 10);
    s.seconds(1);
    expect(s.player.stalled).toBe(false);
    s.opts.switching = true;
    s.decoders[0].fps = 0;
    s.seconds(20);
    expect(s.player.stalled).toBe(false);
  });

  test('native path: 0 fps from the renderer shows the host label\'s rate and stalls after three reports', () => {
    const s = setUp({ native: true, wsPort: 0 });
    s.player.onHostStats({ label: 'h264 · x264 · 1920x1080 · 60 fps' });
    expect([s.player.hostCodec, s.player.hostEncoder, s.player.hostFps]).toEqual(['h264', 'x264', '60 fps']);
    s.player.onVstats({ fps: 0, mbps: 3.26 });
    expect([s.player.fps, s.player.mbps, s.player.hasVideo]).toEqual([60, 3.3, true]);
    s.seconds(2);
    s.player.onVstats({ fps: 0, mbps: 3.26 });
    expect(s.player.stalled).toBe(false);
    s.seconds(1);
    expect(s.player.stalled).toBe(true);
    s.player.onVstats({ fps: 59.7, mbps: 3 });
    s.seconds(1);
    expect([s.player.stalled, s.player.fps]).toEqual([false, 60]);
    expect(s.frames.length).toBe(1);
  });
});
