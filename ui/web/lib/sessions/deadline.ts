// The time-out of one pending start that can wait for the user: while a password prompt for the
// start's peer is open, an expiry is only remembered, and the start gets a fresh period once the
// user has answered.
//
//   const deadline = new ConnectDeadline(() => promptOpen(peer), 45_000, 'connect-timed-out');
//   const info = await deadline.wait(api.startRemotePlay(...), (late) => stop(late));
//   deadline.resume(30_000);     // after the password was submitted

import { logFailure } from '../ipc/log';

export class ConnectDeadline<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private expiredWhilePaused = false;
  private finished = false;
  private cancelled = false;
  private reject: ((e: unknown) => void) | null = null;
  private readonly cancelledPromise: Promise<never>;

  constructor(
    private readonly paused: () => boolean,
    firstMs: number,
    private readonly message: string
  ) {
    this.cancelledPromise = new Promise<never>((_, reject) => (this.reject = reject));
    this.cancelledPromise.catch(() => {
      // `wait` hands the cancel on; this only keeps a deadline nobody waits for from counting as an unhandled rejection
    });
    this.arm(firstMs);
  }

  private arm(ms: number): void {
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.paused()) this.expiredWhilePaused = true;
      else this.cancel();
    }, ms);
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Restarts the timer with `ms`, only when it expired while paused and the start still waits. */
  resume(ms: number): void {
    if (!this.expiredWhilePaused || this.finished) return;
    this.expiredWhilePaused = false;
    this.arm(ms);
  }

  /** Rejects the waiting start with the deadline's message (once). */
  cancel(): void {
    if (this.cancelled || this.finished) return;
    this.cancelled = true;
    this.clearTimer();
    this.reject?.(this.message);
  }

  /**
   * The start's result, unless the deadline cancels first; a start that still succeeds after
   * that is handed to `late`.
   */
  async wait(start: Promise<T>, late: (result: T) => void): Promise<T> {
    start.then(
      (result) => {
        if (this.cancelled) late(result);
      },
      (e) => {
        // before the deadline the caller has this failure through the race below
        if (this.cancelled) logFailure('connect: a start that failed after its deadline', e, 'debug');
      }
    );
    try {
      return await Promise.race([start, this.cancelledPromise]);
    } finally {
      this.finished = true;
      this.clearTimer();
    }
  }
}
