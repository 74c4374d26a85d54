// Moving a session between the main window and its own session window: detach, re-attach,
// showing a detached session and ending one. In the shell the backend opens and closes the
// session windows; outside it (preview) browser pop-ups stand in for them.
//
//   const moves = new SessionMoves({ sessions, frame });
//   moves.register(tabId, view);          // the session view of a tab, while mounted
//   await moves.detach(tabId);
//   moves.start();                        // `session-reattached`, the pop-ups' hand-offs and checks

import { tick } from 'svelte';
import { invoke } from '../ipc/invoke';
import { inShell } from '../ipc/env';
import { shellApi } from '../ipc/invoke';
import { subscribe, type Unsubscribe } from '../ipc/events';
import { logFailure, logged, reasonOf } from '../ipc/log';
import type { TransferState } from '../session/state.svelte';
import type { SessionTab, SessionsStore } from '../sessions/store.svelte';

export const POPUP_CHECK_MS = 500;
export const POPUP_BLOCKED = 'Allow pop-up windows to detach this session.';
export const NO_OPENER_PAYLOAD = 'The original session window is unavailable.';
export const MAIN_CLOSED = 'The main window is closed.';
/** The page function through which a pop-up takes its payload from the main window. */
export const PAYLOAD_FUNCTION = '__quilloryDetachedPayload';
/**
 * The page function through which a pop-up hands its session back: `(popup, payload) => boolean`.
 * A call, not a message, so that the main window has taken the session back before the pop-up
 * closes; a message could still be queued when the closed-pop-up check ends the session.
 */
export const REATTACH_FUNCTION = '__quilloryReattach';

/** What a session view gives up when it moves. */
export interface MovableView {
  transferState(): Promise<TransferState>;
}

export interface DetachPayload {
  session: Record<string, unknown>;
  view: TransferState | null;
  selfId: string;
}

export interface MovesParts {
  sessions: SessionsStore;
  /** Where the detach error is shown. */
  setError(text: string): void;
  selfId(): string;
  inShell?: boolean;
  detachSession?(id: number, payload: DetachPayload): Promise<unknown>;
  showWindow?(label: string): Promise<unknown>;
  win?: Window;
}

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

export const sessionLabel = (playId: number) => `session-${playId}`;

export class SessionMoves {
  /** The last transfer state per tab, for the next session view mounted for it. */
  saved = $state<Record<number, TransferState>>({});
  private readonly views = new Map<number, MovableView>();
  private readonly detaching = new Set<number>();
  private readonly popups = new Map<number, Window>();
  private readonly payloads = new Map<number, DetachPayload>();
  private stops: (() => void)[] = [];
  private readonly shell: boolean;

  constructor(private readonly parts: MovesParts) {
    this.shell = parts.inShell ?? inShell;
  }

  private get win(): Window {
    return this.parts.win ?? window;
  }

  register(tabId: number, view: MovableView | null | undefined): void {
    if (view) this.views.set(tabId, view);
    else this.views.delete(tabId);
  }

  /** Moves an active, attached tab into a session window; failures show as the detach error. */
  async detach(tabId: number): Promise<void> {
    const { sessions } = this.parts;
    const tab = sessions.tab(tabId);
    if (!tab || tab.phase !== 'active' || tab.detached || this.detaching.has(tabId)) return;
    this.detaching.add(tabId);
    try {
      let view: TransferState | null = null;
      try {
        const v = this.views.get(tabId);
        view = v ? await v.transferState() : (this.saved[tabId] ?? null);
      } catch (e) {
        this.parts.setError(reasonOf(e));
        return;
      }
      if (view) this.saved = { ...this.saved, [tabId]: view };
      const payload: DetachPayload = { session: $state.snapshot(tab) as unknown as Record<string, unknown>, view, selfId: this.parts.selfId() };
      const wasActive = sessions.activeTab === tabId;
      sessions.setDetached(tabId, true);
      if (wasActive) sessions.selectTab('home');
      this.parts.setError('');
      await tick();
      try {
        await this.send(tab.playId, payload);
      } catch (e) {
        sessions.setDetached(tabId, false);
        this.parts.setError(reasonOf(e));
      }
    } finally {
      this.detaching.delete(tabId);
    }
  }

  private send(playId: number, payload: DetachPayload): Promise<unknown> {
    if (this.shell) return (this.parts.detachSession ?? ((id, p) => invoke('detach_session', { id, payload: p })))(playId, payload);
    this.payloads.set(playId, payload);
    const popup = this.win.open(`/?session=${playId}`, `quillory-session-${playId}`, 'popup,width=1100,height=720');
    if (!popup) {
      this.payloads.delete(playId);
      return Promise.reject(POPUP_BLOCKED);
    }
    this.popups.set(playId, popup);
    return Promise.resolve(null);
  }

  /** A tab comes back from its session window with the payload's view state. */
  reattached(payload: unknown): void {
    const p = rec(payload);
    const playId = Number(rec(p.session).playId);
    const { sessions } = this.parts;
    const tab = sessions.sessions.find((s) => s.playId === playId);
    if (!tab) return;
    if (sessions.split) sessions.exitSplit();
    if (p.view && typeof p.view === 'object') this.saved = { ...this.saved, [tab.tabId]: p.view as TransferState };
    this.popups.delete(playId);
    this.payloads.delete(playId);
    sessions.setDetached(tab.tabId, false);
    sessions.selectTab(tab.tabId);
  }

  /** Shows and focuses the window of a detached session. */
  focus(tab: SessionTab): void {
    if (!this.shell) {
      this.popups.get(tab.playId)?.focus();
      return;
    }
    const show =
      this.parts.showWindow ?? ((label: string) => shellApi().then((s) => s.post('plugin:window|show_window', { label })));
    show(sessionLabel(tab.playId)).catch(logged('session windows: show a session window'));
  }

  /** Preview: closes the pop-up of an ended detached session and stops its stream. */
  closePopup(playId: number): Promise<unknown> {
    const popup = this.popups.get(playId);
    this.popups.delete(playId);
    this.payloads.delete(playId);
    try {
      popup?.close();
    } catch (e) {
      logFailure('session windows: close a pop-up', e, 'debug');
    }
    return invoke('stop_stream', { id: playId });
  }

  /** Listens for returning sessions; outside the shell also serves and watches the pop-ups. */
  start(): void {
    if (this.shell) {
      let unsubscribe: Unsubscribe | null = null;
      let stopped = false;
      void subscribe('session-reattached', (p) => this.reattached(p)).then((u) => (stopped ? void u() : (unsubscribe = u)));
      this.stops.push(() => {
        stopped = true;
        void unsubscribe?.();
      });
      return;
    }
    const w = this.win as Window & Record<string, unknown>;
    w[PAYLOAD_FUNCTION] = (playId: number) => {
      const payload = this.payloads.get(Number(playId));
      return payload ? JSON.parse(JSON.stringify(payload)) : null;
    };
    w[REATTACH_FUNCTION] = (source: unknown, payload: unknown): boolean => {
      let copy: unknown;
      try {
        // only a same-origin window can be read here, and only the pop-up of that play id counts
        if ((source as Window).location.origin !== w.location.origin) return false;
        copy = JSON.parse(JSON.stringify(payload ?? null));
      } catch {
        return false;
      }
      const playId = Number(rec(rec(copy).session).playId);
      if (!source || this.popups.get(playId) !== source) return false;
      this.reattached(copy);
      return true;
    };
    const timer = setInterval(() => this.checkPopups(), POPUP_CHECK_MS);
    this.stops.push(() => {
      clearInterval(timer);
      delete w[PAYLOAD_FUNCTION];
      delete w[REATTACH_FUNCTION];
    });
  }

  private checkPopups(): void {
    for (const [playId, popup] of [...this.popups]) {
      if (!popup.closed) continue;
      this.popups.delete(playId);
      const tab = this.parts.sessions.sessions.find((s) => s.playId === playId && s.detached);
      if (tab) this.parts.sessions.endSession(tab.tabId);
    }
  }

  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
  }
}
