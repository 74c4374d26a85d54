// One-shot timers behind an interface, so that a state's tests can run its timers on a clock of
// their own; everything else takes the page's.
//
//   constructor(deps: { timers?: Timers } = {}) {
//     this.timers = deps.timers ?? pageTimers;
//   }

/** Starts and stops one-shot timers; a handle is what `setTimeout` gave. */
export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** The page's `setTimeout` and `clearTimeout`, looked up at each call (fake timers replace them). */
export const pageTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
};
