// The drag of host files out of the remote screen onto this desktop. A left-button drag that
// leaves the picture asks the host whether files are being dragged there; if so, the backend
// starts a drag on this desktop and the capture stops sending that button to the host until the
// drag ends. Used by the input capture at the points named in `DragOutMachine`.
//
//   const drag = new DragOut(() => performance.now());
//   new InputCapture(opts, cmd, drag);
//
// Page-wide, `dragCaps()` asks the backend once whether it can drag files out at all.

import { api, inShell, logFailure } from '../ipc';
import type { DragOutMachine, DropVerdict, ReleaseVerdict, BlurVerdict } from './capture.svelte';
import type { Point } from './geometry';

/** After a drag ends, the desktop may still hand the page the release of its button. */
export const SWALLOW_AFTER_END_MS = 1000;

export type DragOutPhase = 'idle' | 'asking' | 'armed' | 'none' | 'native';

export class DragOut implements DragOutMachine {
  state: DragOutPhase = 'idle';
  /** The left button went up while the desktop drag ran. */
  private released = false;
  /** The next release before this time is swallowed. */
  private swallowUntil = 0;

  constructor(private readonly now: () => number) {}

  leftPress(): void {
    this.state = 'idle';
    this.released = false;
    // a new press is the user's own: its release must reach the host
    this.swallowUntil = 0;
  }

  shouldAsk(leftHeld: boolean, outside: boolean, dragOut: boolean): boolean {
    if (!leftHeld || !outside || !dragOut || this.state !== 'idle') return false;
    this.state = 'asking';
    return true;
  }

  answer(ok: boolean): void {
    if (this.state === 'asking') this.state = ok ? 'armed' : 'none';
  }

  started(): void {
    if (this.state === 'asking' || this.state === 'armed') this.state = 'native';
  }

  ended(drop: Point | null, dropped: boolean): DropVerdict {
    this.state = 'idle';
    this.swallowUntil = this.released ? 0 : this.now() + SWALLOW_AFTER_END_MS;
    this.released = false;
    return !dropped && drop ? [drop] : 'cancel';
  }

  release(outside: boolean, now: number): ReleaseVerdict {
    if (this.state === 'native') {
      this.released = true;
      return 'swallow';
    }
    if (now < this.swallowUntil) {
      this.swallowUntil = 0;
      return 'swallow';
    }
    const asked = this.state === 'asking' || this.state === 'armed';
    this.state = 'idle';
    return asked && outside ? 'cancel' : null;
  }

  blur(): BlurVerdict {
    if (this.state === 'native') return 'defer';
    if (this.state === 'asking' || this.state === 'armed') {
      this.state = 'idle';
      return 'cancel';
    }
    return null;
  }
}

let caps: Promise<boolean> | null = null;

/** Whether this desktop can take a drag of host files; asked once per page, false on failure. */
export function dragCaps(): Promise<boolean> {
  caps ??= inShell
    ? api.dragCaps().then(
        (c) => c?.dragOut === true,
        (e) => {
          logFailure('drag-out: read the drag capabilities', e);
          return false;
        }
      )
    : Promise.resolve(false);
  return caps;
}
