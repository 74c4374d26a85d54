// The restart watcher: asks the host of a session to restart its computer, waits for the
// host's answer, then follows the host through the restart with one wait per target and
// connects again once it is back.
//
//   const watcher = new RestartWatcher();
//   watcher.bind(sessionsAdapter(sessions));
//   await watcher.request(tab.playId, tab.target, tab.mode);   // rejects with the sentence
//   watcher.waits                                              // what the notices show

import { t } from '../i18n';
import type { SessionMode, SessionsStore, Target } from '../sessions/store.svelte';
import type { Unsubscribe } from '../ipc/events';
import { logFailure, reasonOf } from '../ipc/log';

/** How long the host has to answer a restart request. */
export const ANSWER_MS = 10_000;
/** The watch interval of the active waits. */
export const TICK_MS = 4_000;
/** Pause after a failed connect attempt. */
export const RETRY_MS = 15_000;
/** The whole wait, from the request on. */
export const LIMIT_MS = 600_000;
/** A host that still holds the old session this long after the request did not restart. */
export const NO_RESTART_MS = 180_000;
/** Without presence: how long after the old session ended the first attempt comes. */
export const UNKNOWN_PRESENCE_MS = 45_000;
/** Presence says online while still "leaving": the attempt comes this long after the start. */
export const ONLINE_LEAVING_MS = 120_000;
/** Presence must say online this long before an attempt from "offline". */
export const ONLINE_SETTLE_MS = 3_000;

export type RestartPhase = 'leaving' | 'offline' | 'connecting' | 'done' | 'failed' | 'canceled';
export type FailReason = 'host' | 'timeout' | 'noRestart';

export interface RestartWait {
  /** The target, its id without white space. */
  target: Target;
  mode: SessionMode;
  startedAt: number;
  phase: RestartPhase;
  onlineAt: number | null;
  endedAt: number | null;
  nextTryAt: number;
  attempts: number;
  reason: FailReason | null;
  error: string;
}

export type WaitEvent =
  | { kind: 'cancel' }
  | { kind: 'host-error'; error: string }
  | { kind: 'connected' }
  | { kind: 'connect-failed'; now: number; error: string }
  /** `online`: null while presence is unknown. */
  | { kind: 'tick'; now: number; online: boolean | null; sessionLive: boolean };

const ACTIVE: readonly RestartPhase[] = ['leaving', 'offline', 'connecting'];

export const isActive = (w: RestartWait): boolean => ACTIVE.includes(w.phase);
export const compactId = (id: string): string => id.replace(/\s+/g, '');

export function newWait(target: Target, mode: SessionMode, now: number): RestartWait {
  return {
    target: { name: target.name, id: compactId(target.id) },
    mode,
    startedAt: now,
    phase: 'leaving',
    onlineAt: null,
    endedAt: null,
    nextTryAt: now,
    attempts: 0,
    reason: null,
    error: ''
  };
}

/** Applies one event: the new wait, and whether the watcher connects now. */
export function step(w: RestartWait, e: WaitEvent): { wait: RestartWait; attempt: boolean } {
  const keep = { wait: w, attempt: false };
  if (!isActive(w)) return keep;
  switch (e.kind) {
    case 'cancel':
      return { wait: { ...w, phase: 'canceled' }, attempt: false };
    case 'host-error':
      return { wait: { ...w, phase: 'failed', reason: 'host', error: e.error }, attempt: false };
    case 'connected':
      return w.phase === 'connecting' ? { wait: { ...w, phase: 'done', error: '' }, attempt: false } : keep;
    case 'connect-failed':
      if (w.phase !== 'connecting') return keep;
      if (e.now - w.startedAt >= LIMIT_MS) return { wait: { ...w, phase: 'failed', reason: 'timeout', error: e.error }, attempt: false };
      return { wait: { ...w, phase: 'offline', nextTryAt: e.now + RETRY_MS, onlineAt: null, error: e.error }, attempt: false };
    case 'tick':
      return tick(w, e.now, e.online, e.sessionLive);
  }
}

function tick(w: RestartWait, now: number, online: boolean | null, sessionLive: boolean): { wait: RestartWait; attempt: boolean } {
  if (w.phase === 'connecting') return { wait: w, attempt: false };
  if (now - w.startedAt >= LIMIT_MS) return { wait: { ...w, phase: 'failed', reason: 'timeout' }, attempt: false };
  const next: RestartWait = { ...w, endedAt: sessionLive ? null : (w.endedAt ?? now) };
  const stay = { wait: next, attempt: false };
  const attempt = () => ({ wait: { ...next, phase: 'connecting' as const, attempts: next.attempts + 1 }, attempt: true });
  if (next.phase === 'leaving') {
    if (sessionLive && now - next.startedAt >= NO_RESTART_MS) return { wait: { ...next, phase: 'failed', reason: 'noRestart' }, attempt: false };
    if (sessionLive && online !== false) return stay;
    if (online === false) return { wait: { ...next, phase: 'offline', onlineAt: null }, attempt: false };
    if (online === null) return next.endedAt !== null && now - next.endedAt >= UNKNOWN_PRESENCE_MS ? attempt() : stay;
    return now - next.startedAt >= ONLINE_LEAVING_MS ? attempt() : stay;
  }
  // "offline"
  if (online === false) return { wait: { ...next, onlineAt: null }, attempt: false };
  if (online === null) return now >= next.nextTryAt ? attempt() : stay;
  const onlineAt = next.onlineAt ?? now;
  const seen = { ...next, onlineAt };
  if (now - onlineAt >= ONLINE_SETTLE_MS && now >= next.nextTryAt) return { wait: { ...seen, phase: 'connecting', attempts: seen.attempts + 1 }, attempt: true };
  return { wait: seen, attempt: false };
}

/** What the watcher does with the sessions of the main window. */
export interface RestartAdapter {
  /** A session tab to that target (ids compared without white space) in that mode exists. */
  isLive(targetId: string, mode: SessionMode): boolean;
  endSessions(targetId: string, mode: SessionMode): void;
  /** Connects; true when afterwards a tab to that target in that mode exists. */
  connect(target: Target, mode: SessionMode): Promise<boolean>;
}

export interface RestartDeps {
  hostRestart(id: number): Promise<unknown>;
  /** The online ids among `ids`. */
  presence(ids: string[]): Promise<unknown>;
  onPlayRestart(handler: (p: { id: number; error: string | null }) => void): Promise<Unsubscribe>;
  /** Outside the shell the host's answer counts as received at once. */
  inShell: boolean;
  now?(): number;
}

interface Pending {
  resolve(): void;
  reject(error: string): void;
  timer: ReturnType<typeof setTimeout>;
}

export class RestartWatcher {
  waits = $state<RestartWait[]>([]);

  private adapter: RestartAdapter | null = null;
  private readonly pending = new Map<number, Pending>();
  /** Play id → the target id of the wait it started. */
  private readonly startedBy = new Map<number, string>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private ticking = false;
  private subscribed = false;

  constructor(private readonly deps: RestartDeps) {}

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  bind(adapter: RestartAdapter): void {
    this.adapter = adapter;
  }

  /** Asks the host of `playId` to restart; resolves once it agreed and the wait started. */
  async request(playId: number, target: Target, mode: SessionMode): Promise<void> {
    if (!this.subscribed) {
      this.subscribed = true;
      void this.deps.onPlayRestart((p) => this.onAnswer(Number(p.id), p.error));
    }
    const answer = new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(playId);
        reject(t('restart.noAnswer'));
      }, ANSWER_MS);
      this.pending.set(playId, { resolve, reject, timer });
    });
    answer.catch(() => {
      // awaited below; this only keeps an answer that fails while the restart command is out from counting as unhandled
    });
    try {
      await this.deps.hostRestart(playId);
    } catch (e) {
      this.drop(playId);
      throw reasonOf(e);
    }
    if (!this.deps.inShell) this.settle(playId, null);
    await answer;
    this.startedBy.set(playId, compactId(target.id));
    this.start(target, mode);
  }

  private drop(playId: number): void {
    const p = this.pending.get(playId);
    if (!p) return;
    clearTimeout(p.timer);
    this.pending.delete(playId);
  }

  private settle(playId: number, error: string | null): boolean {
    const p = this.pending.get(playId);
    if (!p) return false;
    this.drop(playId);
    if (error) p.reject(error);
    else p.resolve();
    return true;
  }

  private onAnswer(playId: number, error: string | null | undefined): void {
    if (this.settle(playId, error || null)) return;
    const id = this.startedBy.get(playId);
    if (id !== undefined && error) this.apply(id, { kind: 'host-error', error });
  }

  /** Starts (or restarts) the wait of a target. */
  start(target: Target, mode: SessionMode): void {
    const wait = newWait(target, mode, this.now());
    this.waits = [...this.waits.filter((w) => w.target.id !== wait.target.id), wait];
    this.timer ??= setInterval(() => void this.tick(), TICK_MS);
  }

  cancel(targetId: string): void {
    this.apply(compactId(targetId), { kind: 'cancel' });
  }

  /** Removes the ended waits of a target. */
  dismiss(targetId: string): void {
    const id = compactId(targetId);
    this.waits = this.waits.filter((w) => w.target.id !== id || isActive(w));
  }

  private apply(id: string, e: WaitEvent): boolean {
    let attempt = false;
    this.waits = this.waits.map((w) => {
      if (w.target.id !== id) return w;
      const r = step(w, e);
      attempt ||= r.attempt;
      return r.wait;
    });
    if (e.kind === 'cancel' || e.kind === 'connected')
      this.waits = this.waits.filter((w) => w.target.id !== id || (w.phase !== 'done' && w.phase !== 'canceled'));
    this.stopWhenIdle();
    return attempt;
  }

  private stopWhenIdle(): void {
    if (this.waits.some(isActive) || this.timer === null) return;
    clearInterval(this.timer);
    this.timer = null;
  }

  /** One watch step over the waits that are leaving or offline; never two at once. */
  async tick(): Promise<void> {
    const adapter = this.adapter;
    if (this.ticking || !adapter) return;
    this.ticking = true;
    try {
      const watched = this.waits.filter((w) => w.phase === 'leaving' || w.phase === 'offline');
      const ids = [...new Set(watched.map((w) => w.target.id).filter((id) => /^\d{9}$/.test(id)))];
      let online: Set<string> | null = null;
      if (ids.length > 0) {
        try {
          const got = await this.deps.presence(ids);
          const list = Array.isArray(got) ? got : (got as { online?: unknown } | null)?.online;
          if (Array.isArray(list)) online = new Set(list.map((x) => compactId(String(x))));
        } catch (e) {
          // presence stays unknown for this tick
          logFailure('restart: read presence', e, 'once');
        }
      }
      for (const w of watched) {
        const now = this.now();
        const known = online !== null && /^\d{9}$/.test(w.target.id);
        const attempt = this.apply(w.target.id, {
          kind: 'tick',
          now,
          online: known ? online!.has(w.target.id) : null,
          sessionLive: adapter.isLive(w.target.id, w.mode)
        });
        if (attempt) await this.attempt(adapter, w);
      }
    } finally {
      this.ticking = false;
    }
  }

  private async attempt(adapter: RestartAdapter, w: RestartWait): Promise<void> {
    adapter.endSessions(w.target.id, w.mode);
    let ok = false;
    try {
      ok = await adapter.connect(w.target, w.mode);
    } catch (e) {
      logFailure('restart: connect again', e);
      ok = false;
    }
    this.apply(w.target.id, ok ? { kind: 'connected' } : { kind: 'connect-failed', now: this.now(), error: '' });
  }

  dispose(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    for (const id of [...this.pending.keys()]) this.drop(id);
  }
}

/** The watcher's view of the sessions store. */
export function sessionsAdapter(store: SessionsStore): RestartAdapter {
  const tabsOf = (targetId: string, mode: SessionMode) =>
    store.sessions.filter((s) => compactId(s.target.id) === compactId(targetId) && s.mode === mode);
  return {
    isLive: (id, mode) => tabsOf(id, mode).length > 0,
    endSessions: (id, mode) => {
      for (const s of tabsOf(id, mode)) store.endSession(s.tabId);
    },
    connect: async (target, mode) => {
      await store.startConnect(target, mode);
      const ok = tabsOf(target.id, mode).length > 0;
      if (!ok) store.connectErr = '';
      return ok;
    }
  };
}

/** The notice text of a wait. */
export function waitText(w: RestartWait): string {
  const name = w.target.name || w.target.id;
  if (w.phase === 'connecting') return t('restart.connecting', { name });
  if (w.phase === 'failed') {
    if (w.reason === 'host') return t('restart.failedHost', { name, error: w.error });
    if (w.reason === 'noRestart') return t('restart.failedNoRestart', { name });
    return t('restart.failedTimeout', { name });
  }
  return t('restart.waiting', { name });
}
