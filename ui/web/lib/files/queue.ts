// The file browser's transfer queue: at most `QUEUE_RUNNING` tasks at once, the rest waiting in
// order; and the expectations of downloads, matched to the transfers the host starts by name in
// the order they were asked for.
//
//   const q = new DownloadQueue();
//   q.enqueue(async () => {
//     const e = q.expect('a.txt', () => showFailure());
//     await api.fsGet(id, 'Documents/a.txt');
//     await e.done;
//   });
//   q.begin('a.txt', xferId);    // file-begin
//   q.complete(xferId);          // file-recv
//
// Runs on the page's script thread.

import { logged } from '../ipc/log';

/** Tasks that run at once; more would only queue on the host's side. */
export const QUEUE_RUNNING = 6;
/** An asked-for file that does not begin within this time failed. */
export const BEGIN_TIMEOUT_MS = 30_000;
/** A begun transfer that does not end within this time failed. */
export const FINISH_TIMEOUT_MS = 120_000;

export interface Expectation {
  /** Settles when the expectation ends, whichever way. */
  done: Promise<void>;
  /** Ends it without calling the time-out callback. */
  cancel(): void;
}

interface Entry {
  name: string;
  onTimeout: () => void;
  xfer?: number;
  timer?: ReturnType<typeof setTimeout>;
  ended: boolean;
  resolve: () => void;
}

export class DownloadQueue {
  private waiting: (() => Promise<unknown>)[] = [];
  private running = 0;
  private disposed = false;
  /** Unbound expectations per name, oldest first. */
  private byName = new Map<string, Entry[]>();
  private byXfer = new Map<number, Entry>();

  get isDisposed(): boolean {
    return this.disposed;
  }

  /** Runs `task` when a place is free; ignored after `dispose`. */
  enqueue(task: () => Promise<unknown>): void {
    if (this.disposed) return;
    this.waiting.push(task);
    this.pump();
  }

  private pump(): void {
    while (!this.disposed && this.running < QUEUE_RUNNING && this.waiting.length > 0) {
      const task = this.waiting.shift()!;
      this.running++;
      void Promise.resolve()
        .then(task)
        // a task shows its own failure; one that still throws only frees its place
        .catch(logged('files: a queued transfer'))
        .finally(() => {
          this.running--;
          this.pump();
        });
    }
  }

  /** Waits for a file of `name`; after `dispose` the expectation is already done. */
  expect(name: string, onTimeout: () => void): Expectation {
    let resolve!: () => void;
    const done = new Promise<void>((r) => (resolve = r));
    const entry: Entry = { name, onTimeout, ended: this.disposed, resolve };
    if (this.disposed) {
      resolve();
      return { done, cancel: () => {} };
    }
    const list = this.byName.get(name) ?? [];
    list.push(entry);
    this.byName.set(name, list);
    this.arm(entry, BEGIN_TIMEOUT_MS);
    return { done, cancel: () => this.end(entry, false) };
  }

  /** Binds the oldest expectation of `name` to the transfer; nothing when none waits. */
  begin(name: string, xfer: number): void {
    const list = this.byName.get(name);
    const entry = list?.shift();
    if (!entry) return;
    if (list!.length === 0) this.byName.delete(name);
    const other = this.byXfer.get(xfer);
    if (other) this.end(other, true);
    entry.xfer = xfer;
    this.byXfer.set(xfer, entry);
    this.arm(entry, FINISH_TIMEOUT_MS);
  }

  /** Ends the expectation bound to the transfer. */
  complete(xfer: number): void {
    const entry = this.byXfer.get(xfer);
    if (entry) this.end(entry, false);
  }

  /** Refuses new work, drops the waiting tasks and ends every expectation without callbacks. */
  dispose(): void {
    this.disposed = true;
    this.waiting = [];
    for (const list of [...this.byName.values()]) for (const e of [...list]) this.end(e, false);
    for (const e of [...this.byXfer.values()]) this.end(e, false);
  }

  private arm(entry: Entry, ms: number): void {
    clearTimeout(entry.timer);
    entry.timer = setTimeout(() => this.end(entry, true), ms);
  }

  private end(entry: Entry, timedOut: boolean): void {
    if (entry.ended) return;
    entry.ended = true;
    clearTimeout(entry.timer);
    if (entry.xfer !== undefined) {
      if (this.byXfer.get(entry.xfer) === entry) this.byXfer.delete(entry.xfer);
    } else {
      const list = this.byName.get(entry.name);
      const at = list?.indexOf(entry) ?? -1;
      if (list && at >= 0) list.splice(at, 1);
      if (list && list.length === 0) this.byName.delete(entry.name);
    }
    entry.resolve();
    if (timedOut) entry.onTimeout();
  }
}

/** The name a requested file is saved under: its last part, trimmed, without control characters. */
export function expectedName(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? '';
  // eslint-disable-next-line no-control-regex
  const name = last.trim().replace(/[\u0000-\u001f]/g, '');
  return name === '' || name === '.' || name === '..' ? 'dosya' : name;
}

/** Sizes in the file browser: "512 B", then one decimal in KB, MB or GB ("2.0 KB"). */
export function browserSize(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = bytes;
  let unit = 0;
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[unit]}`;
}
