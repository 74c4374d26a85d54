// The update store: the one shared update state of the page (title bar, Settings view, update
// panel) with its operations check, download and install, the background schedule and the
// one-shot update at launch.
//
//   const stop = startUpdateSchedule(updates, busy);     // page root; first check after 3 s
//   await updates.check();  updates.show();  await updates.download();

import { forwardLog, logFailure, logged, reasonOf } from '../ipc';
import { prefs } from '../stores';
import { pageStorage, readText, writeText, type KeyValueStorage } from '../stores/storage';
import { NoUpdater, shellUpdater, type UpdateObject, type Updater } from './updater';

export type Phase = 'idle' | 'downloading' | 'ready' | 'installing' | 'restarting' | 'error';
export type CheckResult = 'none' | 'upToDate' | 'available' | 'error';
export type BusyProbe = () => boolean;

export const LAST_CHECK_KEY = 'quillory.update.lastCheck';
export const SEEN_KEY = 'quillory.update.seen';
export const CHECK_TIMEOUT_MS = 15_000;

/** Whether the app can replace itself; a failed answer counts as yes. */
const selfUpdatePossible = (deps: Pick<UpdateDeps, 'updater'>): Promise<boolean> =>
  deps.updater.selfUpdatePossible().catch((e) => {
    logFailure('updates: ask whether the app can update itself', e);
    return true;
  });

export interface UpdateDeps {
  updater: Updater;
  storage: () => KeyValueStorage | null;
  autoUpdate: () => boolean;
  log: (line: string) => void;
  now: () => number;
}

export function defaultUpdateDeps(): UpdateDeps {
  return {
    updater: shellUpdater,
    storage: pageStorage,
    autoUpdate: () => prefs.value.autoUpdate,
    log: (line) => {
      console.info(line);
      forwardLog('info', line);
    },
    now: () => Date.now()
  };
}

function readStored(storage: () => KeyValueStorage | null, key: string): string {
  try {
    return readText(storage(), key) ?? '';
  } catch (e) {
    logFailure(`updates: read ${key}`, e, 'debug');
    return '';
  }
}

export class UpdateStore {
  available = $state(false);
  from = $state('');
  to = $state('');
  notes = $state('');
  installable = $state(true);
  phase = $state<Phase>('idle');
  received = $state(0);
  total = $state(0);
  error = $state('');
  open = $state(false);
  checking = $state(false);
  lastCheck = $state(0);
  lastResult = $state<CheckResult>('none');
  /** The last check failed because this build has no updater (`NoUpdater`). */
  noUpdater = $state(false);
  seen = $state('');
  handle: UpdateObject | null = null;
  busyProbe: BusyProbe = () => false;

  constructor(readonly deps: UpdateDeps = defaultUpdateDeps()) {
    const stored = Number(readStored(deps.storage, LAST_CHECK_KEY));
    this.lastCheck = Number.isFinite(stored) && readStored(deps.storage, LAST_CHECK_KEY) !== '' ? stored : 0;
    this.seen = readStored(deps.storage, SEEN_KEY);
  }

  get progressPct(): number {
    return this.total > 0 ? Math.min(100, Math.round((this.received / this.total) * 100)) : 0;
  }

  get unseen(): boolean {
    return this.available && this.to !== '' && this.seen !== this.to;
  }

  private write(key: string, value: string): void {
    try {
      writeText(this.deps.storage(), key, value);
    } catch (e) {
      // a failed write is ignored
      logFailure(`updates: write ${key}`, e, 'debug');
    }
  }

  markChecked(result: CheckResult, at: number = this.deps.now()): void {
    this.lastResult = result;
    if (result === 'error') return;
    this.lastCheck = at;
    this.write(LAST_CHECK_KEY, String(at));
  }

  show(): void {
    this.open = true;
    if (this.to !== '') {
      this.seen = this.to;
      this.write(SEEN_KEY, this.to);
    }
  }

  private dropHandle(): void {
    const h = this.handle;
    this.handle = null;
    if (h) h.close().catch(logged('updates: release the update object'));
  }

  async check(busy: BusyProbe = this.busyProbe): Promise<void> {
    if (this.checking || (this.phase !== 'idle' && this.phase !== 'error')) return;
    this.checking = true;
    try {
      const found = await this.deps.updater.check(CHECK_TIMEOUT_MS);
      this.noUpdater = false;
      if (!found) {
        this.markChecked('upToDate');
        this.dropHandle();
        this.available = false;
      } else {
        this.markChecked('available');
        if (this.handle && this.to === found.version) {
          found.close().catch(logged('updates: release the update object'));
        } else {
          this.dropHandle();
          this.handle = found;
          this.from = found.currentVersion;
          this.to = found.version;
          this.notes = found.body ?? '';
          this.installable = await selfUpdatePossible(this.deps);
          this.available = true;
        }
        if (this.deps.autoUpdate() && this.installable && !busy()) {
          this.checking = false;
          await this.download(busy, true);
        }
      }
    } catch (e) {
      this.noUpdater = e instanceof NoUpdater;
      this.markChecked('error');
      this.deps.log(`[updater] check skipped: ${reasonOf(e)}`);
    } finally {
      this.checking = false;
    }
  }

  async download(busy: BusyProbe = this.busyProbe, restart = false): Promise<void> {
    const handle = this.handle;
    if (!handle || !this.installable || (this.phase !== 'idle' && this.phase !== 'error')) return;
    this.error = '';
    this.phase = 'downloading';
    this.received = 0;
    this.total = 0;
    try {
      await handle.download((e) => {
        if (e.event === 'Started') this.total = Number(e.data?.contentLength) > 0 ? Number(e.data.contentLength) : 0;
        else if (e.event === 'Progress') this.received += Number(e.data?.chunkLength) || 0;
        else if (e.event === 'Finished' && this.total > 0) this.received = this.total;
      });
      this.phase = 'ready';
    } catch (e) {
      this.phase = 'error';
      this.error = reasonOf(e);
      this.deps.log(`[updater] download failed: ${this.error}`);
      return;
    }
    if (restart && !busy()) await this.install();
  }

  async install(): Promise<void> {
    const handle = this.handle;
    if (!handle || this.phase !== 'ready') return;
    this.phase = 'installing';
    try {
      await handle.install();
      this.phase = 'restarting';
      await this.deps.updater.restart();
    } catch (e) {
      this.phase = 'error';
      this.error = reasonOf(e);
      this.deps.log(`[updater] install failed: ${this.error}`);
    }
  }
}

const mb = (bytes: number) => (bytes / 1_048_576).toFixed(1);

/** "x.x / y.y MB (p%)" with a known size, else "x.x MB". */
export function progressText(received: number, total: number, pct: number): string {
  return total > 0 ? `${mb(received)} / ${mb(total)} MB (${pct}%)` : `${mb(received)} MB`;
}

export interface ScheduleOptions {
  firstDelayMs?: number;
  intervalMs?: number;
  tickMs?: number;
}

/** Starts the background checks; returns the stop function. */
export function startUpdateSchedule(store: UpdateStore, busy: BusyProbe, o: ScheduleOptions = {}): () => void {
  const interval = o.intervalMs ?? 21_600_000;
  const tickMs = Math.min(o.tickMs ?? 900_000, interval);
  store.busyProbe = busy;
  let lastScheduled = 0;
  let started = false;
  let repeat: ReturnType<typeof setInterval> | null = null;
  const tick = () => {
    if (store.phase === 'ready') {
      if (store.deps.autoUpdate() && !busy()) void store.install();
      return;
    }
    const now = store.deps.now();
    if (!started || now - lastScheduled >= interval) {
      started = true;
      lastScheduled = now;
      void store.check(busy);
    }
  };
  const first = setTimeout(() => {
    tick();
    repeat = setInterval(tick, tickMs);
  }, o.firstDelayMs ?? 3_000);
  return () => {
    clearTimeout(first);
    if (repeat !== null) clearInterval(repeat);
  };
}

export class Cancelled extends Error {}

/**
 * The update before an automatic connection at launch: check, download and install unless busy,
 * all abandoned after `overallMs`. Resolves when the page may go on (it does not when the
 * application restarts).
 */
export async function oneShotUpdate(
  deps: Pick<UpdateDeps, 'updater' | 'log'>,
  busy: BusyProbe,
  checkTimeoutMs = 8_000,
  overallMs = 60_000
): Promise<void> {
  let cancelled = false;
  let handle: UpdateObject | null = null;
  const step = () => {
    if (cancelled) throw new Cancelled('cancelled');
  };
  const sequence = async () => {
    try {
      if (!(await selfUpdatePossible(deps))) {
        deps.log('[updater] skipped: self-update unavailable (running without $APPIMAGE — launch the AppImage with FUSE to enable updates)');
        return;
      }
      step();
      handle = await deps.updater.check(checkTimeoutMs);
      step();
      if (!handle) return;
      if (busy()) return deps.log('[updater] skipped: a session started during the update check');
      await handle.download();
      step();
      if (busy()) return deps.log('[updater] update downloaded but a session is live — deferring installation');
      await handle.install();
      step();
      await deps.updater.restart();
    } finally {
      const h = handle as UpdateObject | null;
      if (h) h.close().catch(logged('updates: release the update object'));
    }
  };
  let timer: ReturnType<typeof setTimeout> | null = null;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      cancelled = true;
      reject(new Error(`updater timed out after ${overallMs}ms`));
    }, overallMs);
  });
  try {
    await Promise.race([sequence(), timeout]);
  } catch (e) {
    if (!(e instanceof Cancelled)) deps.log(`[updater] skipped: ${reasonOf(e)}`);
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}

/** The page's one update store. */
export const updates = new UpdateStore();
