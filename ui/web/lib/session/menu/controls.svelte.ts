// The stream controls of a session view: the live stream settings of one play. A change shows at
// once, is sent to the backend after the command in flight on its channel, veils the video while
// the host restarts its stream, and is rolled back to the last accepted value when refused.
//
//   const controls = new StreamControls(() => playId, { mode, quality, framePacing, displayIdx });
//   controls.setResolution('1920x1080'); controls.toggleMute();
//   controls.frameReceived();                 // every decoded frame ends the veil early
//   controls.snapshot() / controls.restore(s) // handing over to another window
//   controls.teardown();                      // late answers change nothing after it

import { api, reasonOf } from '../../ipc';
import { pageTimers, type Timers } from '../../timers';

export const VEIL_MS = { resolution: 4000, fps: 2800, quality: 2800, monitor: 4000, encoder: 1600, codec: 2800 } as const;

export interface StreamCommands {
  setPlayResolution(id: number, width: number, height: number): Promise<unknown>;
  setPlayFps(id: number, fps: number): Promise<unknown>;
  setPlayBitrate(id: number, kbps: number): Promise<unknown>;
  setPlayQuality(id: number, quality: string): Promise<unknown>;
  setPlayMonitor(id: number, displayIdx: number): Promise<unknown>;
  setPlayEncoder(id: number, encoder: string): Promise<unknown>;
  setPlayCodec(id: number, codec: string): Promise<unknown>;
  setPlayAudio(id: number, transmit: boolean, mute: boolean): Promise<unknown>;
}

export const shellStreamCommands: StreamCommands = {
  setPlayResolution: (id, w, h) => api.setPlayResolution(id, w, h),
  setPlayFps: (id, fps) => api.setPlayFps(id, fps),
  setPlayBitrate: (id, kbps) => api.setPlayBitrate(id, kbps),
  setPlayQuality: (id, q) => api.setPlayQuality(id, q),
  setPlayMonitor: (id, idx) => api.setPlayMonitor(id, idx),
  setPlayEncoder: (id, e) => api.setPlayEncoder(id, e),
  setPlayCodec: (id, c) => api.setPlayCodec(id, c),
  setPlayAudio: (id, transmit, mute) => api.setPlayAudio(id, transmit, mute)
};

/** The `controls` snapshot of the transfer state, in this order. */
export interface ControlsSnapshot {
  streamRes: string;
  streamFps: string;
  streamBitrate: number;
  streamQuality: string;
  streamCodec: string;
  streamEncoder: string;
  streamDisplay: number;
  framePacing: boolean;
  transmitAudio: boolean;
  muteHost: boolean;
}

type Field = keyof ControlsSnapshot;

export interface ControlsInit {
  mode: 'remote' | 'game';
  /** The UI preference `quality`. */
  quality?: string;
  /** The UI preference `framePacing`. */
  framePacing?: boolean;
  displayIdx?: number;
}

/** Width and height asked for by a resolution value; 0×0 is automatic. */
export function resolutionSize(value: string): { width: number; height: number } {
  const m = /^(\d+)x(\d+)$/.exec(value);
  if (m) return { width: Number(m[1]), height: Number(m[2]) };
  const named: Record<string, [number, number]> = { '4K': [3840, 2160], '1440p': [2560, 1440], '1080p': [1920, 1080] };
  const n = named[value];
  return n ? { width: n[0], height: n[1] } : { width: 0, height: 0 };
}

export class StreamControls {
  streamRes = $state('auto');
  streamFps = $state('auto');
  streamBitrate = $state(0);
  streamQuality = $state('quality');
  streamCodec = $state('auto');
  streamEncoder = $state('auto');
  streamDisplay = $state(0);
  framePacing = $state(true);
  transmitAudio = $state(true);
  muteHost = $state(false);
  switching = $state(false);
  error = $state('');
  pending = $state(0);

  private accepted: Partial<ControlsSnapshot> = {};
  private seq: Partial<Record<Field, number>> = {};
  private chains = new Map<string, Promise<void>>();
  private veil: unknown = null;
  private alive = true;
  private readonly cmd: StreamCommands;
  private readonly timers: Timers;

  constructor(
    private readonly playId: () => number,
    init: ControlsInit,
    deps: { cmd?: StreamCommands; timers?: Timers } = {}
  ) {
    this.cmd = deps.cmd ?? shellStreamCommands;
    this.timers = deps.timers ?? pageTimers;
    this.streamQuality =
      init.quality === 'hq' ? 'quality' : init.quality === 'fast' ? 'latency' : init.mode === 'game' ? 'latency' : 'quality';
    this.framePacing = init.framePacing ?? true;
    this.streamDisplay = init.displayIdx ?? 0;
    this.muteHost = init.mode === 'game';
  }

  private stopVeil(): void {
    if (this.veil !== null) this.timers.clearTimeout(this.veil);
    this.veil = null;
  }

  private apply<F extends Field>(
    field: F,
    value: ControlsSnapshot[F],
    channel: string,
    veilMs: number,
    run: (id: number) => Promise<unknown>
  ): void {
    if (!this.alive) return;
    const self = this as unknown as ControlsSnapshot;
    if (!(field in this.accepted)) this.accepted[field] = self[field];
    self[field] = value;
    const id = this.playId();
    if (id < 0) return;
    const n = (this.seq[field] = (this.seq[field] ?? 0) + 1);
    this.pending++;
    this.error = '';
    if (veilMs > 0) {
      this.switching = true;
      this.stopVeil();
      this.veil = this.timers.setTimeout(() => {
        this.veil = null;
        this.switching = false;
      }, veilMs);
    }
    const prev = this.chains.get(channel) ?? Promise.resolve();
    const next = prev.then(async () => {
      if (!this.alive) return;
      try {
        await run(id);
        if (this.alive) this.accepted[field] = value;
      } catch (e) {
        if (this.alive && this.seq[field] === n) {
          self[field] = this.accepted[field] as ControlsSnapshot[F];
          this.error = reasonOf(e);
          this.switching = false;
          this.stopVeil();
        }
      } finally {
        if (this.alive) this.pending--;
      }
    });
    this.chains.set(channel, next);
  }

  setResolution(value: string): void {
    this.apply('streamRes', value, 'streamRes', VEIL_MS.resolution, (id) => {
      const s = resolutionSize(value);
      return this.cmd.setPlayResolution(id, s.width, s.height);
    });
  }
  setFps(value: string): void {
    this.apply('streamFps', value, 'streamFps', VEIL_MS.fps, (id) =>
      this.cmd.setPlayFps(id, value === 'auto' ? 0 : parseInt(value, 10) || 0)
    );
  }
  /** Mbit/s; 0 is automatic. */
  setBitrate(mbps: number): void {
    this.apply('streamBitrate', mbps, 'streamBitrate', 0, (id) => this.cmd.setPlayBitrate(id, Math.round(mbps * 1000)));
  }
  setQuality(value: string): void {
    this.apply('streamQuality', value, 'streamQuality', VEIL_MS.quality, (id) => this.cmd.setPlayQuality(id, value));
  }
  setMonitor(index: number): void {
    this.apply('streamDisplay', index, 'streamDisplay', VEIL_MS.monitor, (id) => this.cmd.setPlayMonitor(id, index));
  }
  setEncoder(value: string): void {
    this.apply('streamEncoder', value, 'streamEncoder', VEIL_MS.encoder, (id) => this.cmd.setPlayEncoder(id, value));
  }
  setCodec(value: string): void {
    this.apply('streamCodec', value, 'streamCodec', VEIL_MS.codec, (id) => this.cmd.setPlayCodec(id, value));
  }
  toggleTransmit(): void {
    const want = !this.transmitAudio;
    // the other half is read when the command runs: the value the backend last accepted
    this.apply('transmitAudio', want, 'audio', 0, (id) =>
      this.cmd.setPlayAudio(id, want, this.accepted.muteHost ?? this.muteHost)
    );
  }
  toggleMute(): void {
    const want = !this.muteHost;
    this.apply('muteHost', want, 'audio', 0, (id) =>
      this.cmd.setPlayAudio(id, this.accepted.transmitAudio ?? this.transmitAudio, want)
    );
  }

  /** Every decoded frame (or statistics tick with frames): the restarted stream ends the veil. */
  frameReceived(): void {
    if (this.pending === 0 && this.switching) {
      this.switching = false;
      this.stopVeil();
    }
  }
  frame(): void {
    this.frameReceived();
  }

  busy(): boolean {
    return this.pending > 0;
  }

  snapshot(): ControlsSnapshot {
    return {
      streamRes: this.streamRes,
      streamFps: this.streamFps,
      streamBitrate: this.streamBitrate,
      streamQuality: this.streamQuality,
      streamCodec: this.streamCodec,
      streamEncoder: this.streamEncoder,
      streamDisplay: this.streamDisplay,
      framePacing: this.framePacing,
      transmitAudio: this.transmitAudio,
      muteHost: this.muteHost
    };
  }

  /** Takes the values of a snapshot from another window; fields of the wrong type are skipped. */
  restore(s: unknown): void {
    if (!s || typeof s !== 'object') return;
    const r = s as Record<string, unknown>;
    const str = (k: 'streamRes' | 'streamFps' | 'streamQuality' | 'streamCodec' | 'streamEncoder') => {
      if (typeof r[k] === 'string') this[k] = r[k] as string;
    };
    const num = (k: 'streamBitrate' | 'streamDisplay') => {
      if (typeof r[k] === 'number' && Number.isFinite(r[k])) this[k] = r[k] as number;
    };
    const bool = (k: 'framePacing' | 'transmitAudio' | 'muteHost') => {
      if (typeof r[k] === 'boolean') this[k] = r[k] as boolean;
    };
    str('streamRes');
    str('streamFps');
    num('streamBitrate');
    str('streamQuality');
    str('streamCodec');
    str('streamEncoder');
    num('streamDisplay');
    bool('framePacing');
    bool('transmitAudio');
    bool('muteHost');
  }

  teardown(): void {
    this.alive = false;
    this.stopVeil();
  }
}
