// Showing the window once the page has painted, and the splash timeline of the main window.
//
//   await showWindow({ content, inShell, clock: browserClock, show, log, capsKnown, onFade, onGone });

import { errorText } from '../ipc/log';
import type { RootContent } from './mode';

/** The page counts as painted after two animation frames, or this long at most. */
export const PAINT_WAIT_MS = 150;
/** The splash stays at least this long so it never flickers. */
export const SPLASH_MIN_MS = 1300;
/** Longest wait for the local capabilities before the splash goes anyway. */
export const CAPS_WAIT_MS = 5000;
/** The splash fades for 0.45 s; it is removed this long after the fade starts. */
export const FADE_REMOVE_MS = 500;

export interface Clock {
  sleep(ms: number): Promise<void>;
  frame(): Promise<void>;
}

export const browserClock: Clock = {
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  frame: () => new Promise((resolve) => requestAnimationFrame(() => resolve()))
};

/** Resolves when the page has painted. */
export async function painted(clock: Clock): Promise<void> {
  await Promise.race([clock.frame().then(() => clock.frame()), clock.sleep(PAINT_WAIT_MS)]);
}

export interface ShowOptions {
  content: RootContent;
  /** The annotation overlay window (not its preview) is shown by the backend. */
  overlay: boolean;
  inShell: boolean;
  clock: Clock;
  /** Shows the current window and focuses it. */
  show(): Promise<void>;
  log(level: string, msg: string): void;
  /** Resolves when the local capabilities are known. */
  capsKnown: Promise<unknown>;
  onFade(): void;
  onGone(): void;
  alive(): boolean;
}

/** Shows the window after the first paint, then runs the splash; resolves when it is gone. */
export async function showWindow(o: ShowOptions): Promise<void> {
  const started = o.clock.sleep(SPLASH_MIN_MS);
  const capsOrTimeout = Promise.race([o.capsKnown, o.clock.sleep(CAPS_WAIT_MS)]);
  await painted(o.clock);
  if (!o.alive()) return;
  const backendShows = o.content === 'agentBadge' || o.overlay;
  if (o.inShell && !backendShows) {
    try {
      await o.show();
      o.log('info', 'boot: the page showed the window');
    } catch (e) {
      o.log('error', `boot: show failed: ${errorText(e)}`);
    }
  }
  if (o.content !== 'main') {
    o.onFade();
    o.onGone();
    return;
  }
  await Promise.all([started, capsOrTimeout]);
  if (!o.alive()) return;
  o.onFade();
  await o.clock.sleep(FADE_REMOVE_MS);
  o.onGone();
}
