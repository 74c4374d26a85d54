// The playout scheduler of the in-page audio player: it estimates the network jitter from the
// RTP timestamps of arriving packets and places decoded buffers on the audio context's clock,
// re-buffering when the queue runs dry and dropping buffers (silent ones first) when it grows.

export const RTP_RATE = 48000;
export const HISTORY_S = 3;
export const SPREAD_PAD_S = 0.03;
export const MIN_DELAY_S = 0.05;
export const MAX_DELAY_S = 0.3;
export const DECAY = 0.001;
export const JUMP_S = 1;
export const AUDIBLE_EXTRA_S = 0.1;
export const SILENCE_LEVEL = 0.003;

export class PlayoutScheduler {
  /** The current playout delay in seconds. */
  target = MIN_DELAY_S;
  /** The context time at which the next buffer starts. */
  nextStart = 0;
  private history: { at: number; transit: number }[] = [];
  private unwrapped = 0;
  private lastRaw: number | null = null;

  /** A packet arrived at `now` (seconds) with RTP timestamp `ts`. */
  arrival(now: number, ts: number): void {
    if (this.lastRaw === null) this.unwrapped = ts;
    else this.unwrapped += ((ts - this.lastRaw) << 0);
    this.lastRaw = ts >>> 0;
    const transit = now - this.unwrapped / RTP_RATE;
    const newest = this.history[this.history.length - 1];
    if (newest && Math.abs(transit - newest.transit) > JUMP_S) this.history = [];
    this.history.push({ at: now, transit });
    while (this.history.length > 1 && this.history[0].at < now - HISTORY_S) this.history.shift();
    let lo = Infinity;
    let hi = -Infinity;
    for (const h of this.history) {
      lo = Math.min(lo, h.transit);
      hi = Math.max(hi, h.transit);
    }
    const estimate = Math.min(MAX_DELAY_S, Math.max(MIN_DELAY_S, hi - lo + SPREAD_PAD_S));
    if (estimate > this.target) this.target = estimate;
    else this.target += (estimate - this.target) * DECAY;
  }

  /** The context time at which a buffer starts, or null when it is dropped. */
  place(now: number, duration: number, silent: boolean): number | null {
    const limit = 2 * this.target + 0.04;
    if (this.nextStart < now) {
      this.nextStart = now + this.target;
    } else {
      const lead = this.nextStart - now;
      if (lead > limit && (silent || lead - limit > AUDIBLE_EXTRA_S)) return null;
    }
    const at = this.nextStart;
    this.nextStart += duration;
    return at;
  }
}

/** Every sample of every channel lies within the silence level. */
export function isSilent(channels: readonly Float32Array[]): boolean {
  for (const c of channels) for (let i = 0; i < c.length; i++) if (c[i] > SILENCE_LEVEL || c[i] < -SILENCE_LEVEL) return false;
  return true;
}
