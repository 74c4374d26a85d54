// The views' polling rule: a run at once and then at the interval; a run is skipped while the
// page is hidden or the previous run is still going; the page becoming visible starts a run at
// once; a failure only skips its run (the first one of each poll is logged as `what`); answers
// that arrive after the poll stopped are dropped.
//
//   const stop = startPoll('devices: list LAN devices', () => api.lanDevices(), (list) => (devices = list), 2_000);
//   onDestroy(stop);
//
// A view that redraws from the answer wraps its `apply` in `whenChanged`, so an answer equal to
// the last one (the usual case on a still page) touches no state and draws nothing:
//
//   startPoll('devices: list LAN devices', () => api.lanDevices(), whenChanged((list) => (devices = list)), 2_000);

import { logFailure } from '../ipc/log';

/** What the poll watches for visibility (the page's document). */
export interface PollPage {
  readonly visibilityState: string;
  addEventListener(type: 'visibilitychange', fn: () => void): void;
  removeEventListener(type: 'visibilitychange', fn: () => void): void;
}

export function startPoll<T>(
  what: string,
  task: () => Promise<T>,
  apply: (value: T) => void,
  intervalMs: number,
  page: PollPage = document
): () => void {
  let stopped = false;
  let running = false;
  const run = () => {
    if (stopped || running || page.visibilityState === 'hidden') return;
    running = true;
    task().then(
      (value) => {
        running = false;
        if (!stopped) apply(value);
      },
      (e) => {
        running = false;
        logFailure(what, e, 'once');
      }
    );
  };
  const visible = () => {
    if (page.visibilityState !== 'hidden') run();
  };
  const timer = setInterval(run, intervalMs);
  page.addEventListener('visibilitychange', visible);
  run();
  return () => {
    stopped = true;
    clearInterval(timer);
    page.removeEventListener('visibilitychange', visible);
  };
}

/** `apply` called only for an answer that differs (as JSON) from the one it was last called with. */
export function whenChanged<T>(apply: (value: T) => void): (value: T) => void {
  let last: string | undefined;
  return (value) => {
    const now = JSON.stringify(value) ?? 'undefined';
    if (now === last) return;
    last = now;
    apply(value);
  };
}
