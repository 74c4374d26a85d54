// The sessions and tabs store of the main window: the outgoing session tabs with what the backend
// said about each play session, the active tab, full screen, the split layout with its panes and
// the connect error. One store per main window, owned by the frame and disposed with it.
//
//   const sessions = new SessionsStore({ authDone: (id) => prompts.closeFor(id) });
//   const tabId = await sessions.startConnect({ name: 'Office', id: '123 456 789' });
//   sessions.enterSplit('h2'); sessions.connectIntoPane(1, target);
//   onDestroy(() => sessions.dispose());

import { api } from '../ipc/commands';
import { inShell } from '../ipc/env';
import { events, type Unsubscribe } from '../ipc/events';
import { invoke } from '../ipc/invoke';
import { logFailure, logged } from '../ipc/log';
import { setFullscreen } from '../ipc/system';
import type { HostDisplay, PlayInfo } from '../ipc/types';
import { peers as sharedPeers, prefs as sharedPrefs } from '../stores';
import { CONNECT_TIMED_OUT, connectErrorText, failureMessage } from './connErr';
import { ConnectDeadline } from './deadline';
import { compactTarget } from './target';

export type SessionMode = 'remote' | 'game';
export type SplitMode = 'off' | 'h2' | 'v2' | 'grid4';
export type SplitLayout = Exclude<SplitMode, 'off'>;

export interface Target {
  name: string;
  id: string;
}

/** A display of a host as the start answer lists it. */
export type TabDisplay = HostDisplay & { virtual_screen?: boolean };

/** One outgoing session tab. */
export interface SessionTab {
  tabId: number;
  /** The backend's play id; −1 until the start returns (outside the shell the tab id). */
  playId: number;
  phase: 'connecting' | 'active';
  target: Target;
  mode: SessionMode;
  conn: 'direct' | 'relay';
  wsPort: number;
  audioWsPort: number;
  /** Token of the loopback media sockets (ws://127.0.0.1:<port>/<token>). */
  wsToken: string;
  native: boolean;
  embedded: boolean;
  macLayer: boolean;
  local: boolean;
  hostCodecs: string[];
  hostEncoders: string[];
  hostDisplays: TabDisplay[];
  hostFeatures: string[];
  clientCodecs: string[];
  displayIdx: number | null;
  windowHwnd: number | null;
  ready: boolean;
  /** When the session became ready (ms since the epoch), null before. */
  since: number | null;
  label: string | null;
  detached: boolean;
  /** The whole start answer, null until it came. */
  info: PlayInfo | null;
}

export interface StartOptions {
  displayIdx?: number | null;
  windowHwnd?: number | null;
  password?: string | null;
  linkId?: string | null;
  /** Waited for before the backend is asked. */
  holdConnecting?: Promise<unknown>;
}

export const FIRST_CONNECT_MS = 45_000;
export const AFTER_PASSWORD_MS = 30_000;
export const READY_FALLBACK_MS = 10_000;
export const PLAY_PORT = 9000;

/** What the store sends and reads; the defaults are the page's facade and shared stores. */
export interface SessionsDeps {
  /** "authentication done" for a target id: the password prompt queue closes its prompt. */
  authDone?(id: string): void;
  inShell?: boolean;
  startRemotePlay?(args: StartArgs): Promise<PlayInfo>;
  stopStream?(id: number): Promise<unknown>;
  setPlayResolution?(id: number, width: number, height: number): Promise<unknown>;
  setActiveSession?(playId: number): Promise<unknown>;
  setPaneCount?(count: number): Promise<unknown>;
  setWindowFullscreen?(on: boolean): Promise<unknown>;
  closeSessionWindow?(id: number): Promise<unknown>;
  focusSessionWindow?(tab: SessionTab): void;
  onPlayReady?(handler: (id: number) => void): Promise<Unsubscribe>;
  onPlayEnded?(handler: (id: number) => void): Promise<Unsubscribe>;
  /** Notes a connection in the peers list. */
  recordConnection?(id: string, name: string, kind: string, mode: SessionMode): void;
  /** The UI preferences that go with a start. */
  startPrefs?(): { codec: string; encoder: string; gamepad: boolean; quality: string; touchpadAsMouse: boolean };
  now?(): number;
}

export interface StartArgs {
  target: string;
  port: number;
  codec: string;
  encoder: string;
  gamepad: boolean;
  gameMode: boolean;
  quality: string;
  touchpadAsMouse: boolean;
  displayIdx: number | null;
  windowHwnd: number | null;
  password: string | null;
  linkId: string | null;
}

const defaultDeps: Required<Omit<SessionsDeps, 'authDone' | 'inShell' | 'focusSessionWindow'>> = {
  startRemotePlay: (a) =>
    api.startRemotePlay(
      a.target,
      a.port,
      a.codec,
      a.encoder,
      a.gamepad,
      a.gameMode,
      a.quality,
      a.touchpadAsMouse,
      a.displayIdx,
      a.windowHwnd,
      a.password,
      a.linkId
    ),
  stopStream: (id) => api.stopStream(id),
  setPlayResolution: (id, w, h) => api.setPlayResolution(id, w, h),
  setActiveSession: (id) => api.setActiveSession(id),
  setPaneCount: (n) => api.setPaneCount(n),
  setWindowFullscreen: (on) => setFullscreen(on),
  closeSessionWindow: (id) => invoke('close_session_window', { id }),
  onPlayReady: (h) => events.onPlayReady(h),
  onPlayEnded: (h) => events.onPlayEnded(h),
  recordConnection: (id, name, kind, mode) => sharedPeers.recordConnection(id, name, kind, mode),
  startPrefs: () => {
    const p = sharedPrefs.value;
    return {
      codec: p.codec,
      encoder: p.encoder,
      gamepad: p.forwardControllers,
      quality: p.quality,
      touchpadAsMouse: p.touchpadAsMouse
    };
  },
  now: () => Date.now()
};

/** Pane count of a layout. */
export function paneCountOf(layout: SplitLayout): number {
  return layout === 'grid4' ? 4 : 2;
}

/** The capture size a pane asks of its host: 0 × 0 (its own size) for one pane. */
export function paneVideoSize(activePanes: number): { width: number; height: number } {
  if (activePanes <= 1) return { width: 0, height: 0 };
  if (activePanes === 2) return { width: 1280, height: 720 };
  return { width: 960, height: 540 };
}

type EarlyEvent = 'ready' | 'ended';

interface PendingStart {
  peer: string;
  deadline: ConnectDeadline<PlayInfo>;
}

/** A command nobody waits for: its failure is only logged, as `what`. */
const unawaited = (what: string, p: Promise<unknown> | undefined) => void p?.catch(logged(what));

export class SessionsStore {
  sessions = $state<SessionTab[]>([]);
  activeTab = $state<'home' | number>('home');
  fullscreen = $state(false);
  connectErr = $state('');
  splitMode = $state<SplitMode>('off');
  panes = $state<(number | null)[]>([]);
  focusedPane = $state(0);

  private readonly d: typeof defaultDeps;
  private readonly shell: boolean;
  private nextTabId = 0;
  private readonly openPrompts = new Set<string>();
  private readonly pending = new Map<number, PendingStart>();
  private readonly early = new Map<number, EarlyEvent>();
  private readonly readyTimers = new Map<number, ReturnType<typeof setTimeout>>();
  private readonly subscriptions: Promise<Unsubscribe>[] = [];
  /** Grows whenever the panes are made anew (enter split, exit split). */
  private panesGeneration = 0;
  private disposed = false;

  constructor(private readonly deps: SessionsDeps = {}) {
    this.d = { ...defaultDeps, ...stripUndefined(deps) } as typeof defaultDeps;
    this.shell = deps.inShell ?? inShell;
    const listening = (what: string, s: Promise<Unsubscribe>) =>
      s.catch((e) => {
        logFailure(`sessions: listen for ${what}`, e);
        return () => undefined;
      });
    this.subscriptions.push(
      listening('play-ready', this.d.onPlayReady((id) => this.playEvent(id, 'ready'))),
      listening('play-ended', this.d.onPlayEnded((id) => this.playEvent(id, 'ended')))
    );
  }

  // ---- derived values

  /** The tab with that id, or undefined. */
  tab(tabId: number): SessionTab | undefined {
    return this.sessions.find((s) => s.tabId === tabId);
  }

  /** The active session tab, or undefined on the Home tab. */
  get activeSession(): SessionTab | undefined {
    return this.activeTab === 'home' ? undefined : this.tab(this.activeTab);
  }

  get split(): boolean {
    return this.splitMode !== 'off';
  }

  get paneCount(): number {
    return this.splitMode === 'off' ? 0 : paneCountOf(this.splitMode);
  }

  /** 1 when split is off, else the filled panes, at least 1. */
  get activePaneCount(): number {
    if (this.splitMode === 'off') return 1;
    return Math.max(1, this.panes.filter((p) => p !== null).length);
  }

  get paneSize(): { width: number; height: number } {
    return paneVideoSize(this.activePaneCount);
  }

  get detachedCount(): number {
    return this.sessions.filter((s) => s.detached).length;
  }

  /** The pane index that holds the tab, or −1. */
  paneOf(tabId: number): number {
    return this.panes.indexOf(tabId);
  }

  // ---- starting a connection

  async startConnect(target: Target, mode: SessionMode = 'remote', options: StartOptions = {}): Promise<number | undefined> {
    this.connectErr = '';
    const peer = compactTarget(target.id);
    const displayIdx = options.displayIdx ?? null;
    const windowHwnd = options.windowHwnd ?? null;
    if (peer && displayIdx === null && windowHwnd === null) {
      const same = this.sessions.find((s) => compactTarget(s.target.id) === peer && s.mode === mode);
      if (same) {
        this.showSession(same.tabId);
        return same.tabId;
      }
    }
    const tabId = this.nextTabId++;
    this.sessions.push(newTab(tabId, { name: target.name, id: target.id }, mode, displayIdx, windowHwnd));
    this.activeTab = tabId;

    if (options.holdConnecting) {
      try {
        await options.holdConnecting;
      } catch (e) {
        // a failed hold still lets the connect go on
        logFailure('sessions: hold the connecting screen', e);
      }
    }
    if (this.disposed || !this.tab(tabId)) return undefined;

    const deadline = new ConnectDeadline<PlayInfo>(() => this.openPrompts.has(peer), FIRST_CONNECT_MS, CONNECT_TIMED_OUT);
    this.pending.set(tabId, { peer, deadline });
    try {
      const p = this.d.startPrefs();
      const start = Promise.resolve().then(() =>
        this.d.startRemotePlay({
          target: target.id,
          port: PLAY_PORT,
          codec: p.codec,
          encoder: p.encoder,
          gamepad: p.gamepad,
          gameMode: mode === 'game',
          quality: p.quality,
          touchpadAsMouse: p.touchpadAsMouse,
          displayIdx,
          windowHwnd,
          password: options.password ?? null,
          linkId: options.linkId ?? null
        })
      );
      let info: PlayInfo;
      try {
        info = await deadline.wait(start, (late) => {
          this.early.delete(late.id);
          unawaited('sessions: stop a stream that started after its deadline', this.d.stopStream(late.id));
        });
      } catch (e) {
        if (!this.disposed && this.tab(tabId)) {
          this.connectErr = connectErrorText(failureMessage(e));
          this.removeTab(tabId);
        }
        return undefined;
      }
      const early = this.early.get(info.id);
      this.early.delete(info.id);
      const tab = this.tab(tabId);
      if (this.disposed || !tab || early === 'ended') {
        unawaited('sessions: stop a stream nobody wants', this.d.stopStream(info.id));
        if (!this.disposed && tab) this.dropTab(tabId);
        return undefined;
      }
      this.applyStart(tab, info);
      this.readyTimers.set(
        tabId,
        setTimeout(() => this.markReady(tabId), READY_FALLBACK_MS)
      );
      if (early === 'ready') this.markReady(tabId);
      this.d.recordConnection(target.id, target.name, mode === 'game' ? 'console' : 'pc', mode);
      return tabId;
    } finally {
      this.pending.delete(tabId);
      if (this.pending.size === 0) this.early.clear();
      if (![...this.pending.values()].some((s) => s.peer === peer)) {
        this.openPrompts.delete(peer);
        this.deps.authDone?.(target.id);
      }
    }
  }

  private applyStart(tab: SessionTab, info: PlayInfo): void {
    tab.playId = this.shell ? info.id : tab.tabId;
    tab.phase = this.shell && info.native ? 'connecting' : 'active';
    tab.conn = info.transport === 'relay' ? 'relay' : 'direct';
    tab.wsPort = info.ws_port ?? 0;
    tab.audioWsPort = info.audio_ws_port ?? 0;
    tab.wsToken = info.ws_token ?? '';
    tab.native = !!info.native;
    tab.embedded = !!info.embedded;
    tab.macLayer = !!info.mac_layer;
    tab.local = !!info.local;
    tab.hostCodecs = [...(info.host_codecs ?? [])];
    tab.hostEncoders = [...((info.host_encoders as string[] | undefined) ?? [])];
    tab.hostDisplays = [...((info.host_displays as TabDisplay[] | undefined) ?? [])];
    tab.hostFeatures = [...(info.host_features ?? [])];
    tab.clientCodecs = [...(info.client_codecs ?? [])];
    tab.info = info;
  }

  /** Connects from the connect view of an empty pane and puts the new tab into that pane. */
  async connectIntoPane(
    index: number,
    target: Target,
    choice: { displayIdx?: number | null; windowHwnd?: number | null } = {}
  ): Promise<number | undefined> {
    if (!this.split || index < 0 || index >= this.panes.length) return undefined;
    const windowHwnd = choice.windowHwnd ?? null;
    const displayIdx = windowHwnd === null ? (choice.displayIdx ?? this.firstFreeDisplay(target.id)) : null;
    const generation = this.panesGeneration;
    const tabId = await this.startConnect(target, 'remote', { displayIdx, windowHwnd });
    if (tabId === undefined || generation !== this.panesGeneration || index >= this.panes.length) return tabId;
    const before = this.panes.indexOf(tabId);
    if (before >= 0 && before !== index) this.panes[before] = null;
    this.panes[index] = tabId;
    this.focusPane(index);
    this.reportPaneCount();
    this.sendPaneResolutions();
    return tabId;
  }

  // ---- password prompts

  /** The password prompt for a peer opened: its starts do not time out meanwhile. */
  notifyAuthStart(peer: string): void {
    this.openPrompts.add(compactTarget(peer));
  }

  /** The user answered the prompt: the peer's starts get 30 s from now if they already expired. */
  notifyAuthSubmit(peer: string): void {
    const key = compactTarget(peer);
    this.openPrompts.delete(key);
    for (const start of this.pending.values()) if (start.peer === key) start.deadline.resume(AFTER_PASSWORD_MS);
  }

  // ---- play events

  private playEvent(id: number, kind: EarlyEvent): void {
    if (this.disposed) return;
    const tab = this.sessions.find((s) => s.playId === id && s.playId >= 0 && s.info !== null);
    if (tab) {
      if (kind === 'ready') this.markReady(tab.tabId);
      else this.endSession(tab.tabId);
      return;
    }
    if (this.pending.size === 0 || !Number.isSafeInteger(id) || id < 0) return;
    if (this.early.get(id) === 'ended') return;
    this.early.set(id, kind);
  }

  /** The first frame was drawn (or the fallback time passed). */
  markReady(tabId: number): void {
    const timer = this.readyTimers.get(tabId);
    if (timer !== undefined) clearTimeout(timer);
    this.readyTimers.delete(tabId);
    const tab = this.tab(tabId);
    if (!tab || (tab.phase === 'active' && tab.ready)) return;
    tab.phase = 'active';
    tab.ready = true;
    tab.since ??= this.d.now();
    if (this.split) {
      const pane = this.panes.indexOf(tabId);
      if (pane >= 0 && tab.playId >= 0) {
        const size = this.paneSize;
        unawaited('sessions: set a pane resolution', this.d.setPlayResolution(tab.playId, size.width, size.height));
        if (pane === this.focusedPane) unawaited('sessions: set the active session', this.d.setActiveSession(tab.playId));
      }
    }
  }

  // ---- tabs

  /** Makes a tab (or "home") active; a session tab with a play id gets the input. */
  /** Brings a session to the front: the window of a detached one, else its tab. */
  showSession(tab: 'home' | number): void {
    const s = tab === 'home' ? undefined : this.tab(tab);
    if (s?.detached) this.deps.focusSessionWindow?.(s);
    else this.selectTab(tab);
  }

  selectTab(tab: 'home' | number): void {
    if (tab !== 'home' && !this.tab(tab)) return;
    this.activeTab = tab;
    const s = tab === 'home' ? undefined : this.tab(tab);
    if (s && s.playId >= 0 && !this.split) unawaited('sessions: set the active session', this.d.setActiveSession(s.playId));
  }

  /** Removes a tab without stopping its stream. */
  removeTab(tabId: number): void {
    const index = this.sessions.findIndex((s) => s.tabId === tabId);
    this.pending.get(tabId)?.deadline.cancel();
    const timer = this.readyTimers.get(tabId);
    if (timer !== undefined) clearTimeout(timer);
    this.readyTimers.delete(tabId);
    if (index < 0) return;
    this.sessions.splice(index, 1);
    if (this.activeTab === tabId) this.activeTab = this.lastAttached() ?? 'home';
    if (this.split) {
      const pane = this.panes.indexOf(tabId);
      if (pane >= 0) this.panes[pane] = null;
      this.reportPaneCount();
      this.sendPaneResolutions();
    }
  }

  /** Ends a session: stops its stream (or closes its window) and removes its tab. */
  endSession(tabId: number): void {
    const tab = this.tab(tabId);
    if (!tab) return;
    if (tab.playId >= 0 && tab.info !== null) {
      const id = tab.playId;
      if (tab.detached)
        this.d.closeSessionWindow(id).catch((e) => {
          logFailure('sessions: close a session window', e);
          unawaited('sessions: stop a stream', this.d.stopStream(id));
        });
      else unawaited('sessions: stop a stream', this.d.stopStream(id));
    }
    this.dropTab(tabId);
  }

  private dropTab(tabId: number): void {
    this.removeTab(tabId);
    if (this.sessions.length === 0 && this.fullscreen) this.setFullscreenState(false);
  }

  /** Gives the tab the user's name; an empty text brings back the target's name. */
  renameTab(tabId: number, text: string): void {
    const tab = this.tab(tabId);
    if (!tab) return;
    const label = text.trim();
    tab.label = label ? label : null;
  }

  /** Marks a tab as living in its own session window, or back in the main window. */
  setDetached(tabId: number, detached: boolean): void {
    const tab = this.tab(tabId);
    if (!tab || tab.detached === detached) return;
    tab.detached = detached;
    if (detached) {
      if (this.activeTab === tabId) this.activeTab = this.lastAttached() ?? 'home';
      const pane = this.panes.indexOf(tabId);
      if (pane >= 0) this.panes[pane] = null;
    }
    this.reportPaneCount();
    this.sendPaneResolutions();
  }

  private lastAttached(): number | undefined {
    for (let i = this.sessions.length - 1; i >= 0; i--) if (!this.sessions[i].detached) return this.sessions[i].tabId;
    return undefined;
  }

  // ---- full screen

  toggleFullscreen(): void {
    this.setFullscreenState(!this.fullscreen);
  }

  setFullscreenState(on: boolean): void {
    this.fullscreen = on;
    if (this.shell) unawaited('sessions: set full screen', this.d.setWindowFullscreen(on));
  }

  // ---- split layouts

  enterSplit(layout: SplitLayout): void {
    this.panesGeneration++;
    this.splitMode = layout;
    const panes: (number | null)[] = new Array(paneCountOf(layout)).fill(null);
    const active = this.activeSession;
    if (active && !active.detached) panes[0] = active.tabId;
    this.panes = panes;
    this.focusedPane = 0;
    this.reportPaneCount();
    this.sendPaneResolutions();
    if (this.panes[0] !== null) this.focusPane(0);
  }

  setLayout(layout: SplitLayout): void {
    if (!this.split) {
      this.enterSplit(layout);
      return;
    }
    const count = paneCountOf(layout);
    const panes = this.panes.slice(0, count);
    while (panes.length < count) panes.push(null);
    this.splitMode = layout;
    this.panes = panes;
    if (this.focusedPane >= count) this.focusedPane = 0;
    this.reportPaneCount();
    this.sendPaneResolutions();
    this.focusPane(this.focusedPane);
  }

  exitSplit(): void {
    if (!this.split) return;
    const focused = this.panes[this.focusedPane] ?? null;
    const first = this.panes.find((p) => p !== null && this.tab(p)) ?? null;
    const pick = focused !== null && this.tab(focused) ? focused : first;
    this.activeTab = pick ?? this.lastAttached() ?? 'home';
    this.panesGeneration++;
    this.splitMode = 'off';
    this.panes = [];
    this.focusedPane = 0;
    this.reportPaneCount();
    for (const s of this.sessions) {
      if (s.playId < 0 || s.info === null || s.detached) continue;
      unawaited('sessions: reset a pane resolution', this.d.setPlayResolution(s.playId, 0, 0));
    }
    const active = this.activeSession;
    if (active && active.playId >= 0) unawaited('sessions: set the active session', this.d.setActiveSession(active.playId));
  }

  focusPane(index: number): void {
    if (index < 0 || index >= this.panes.length) return;
    this.focusedPane = index;
    const tabId = this.panes[index];
    const tab = tabId === null ? undefined : this.tab(tabId);
    if (tab && tab.playId >= 0) unawaited('sessions: set the active session', this.d.setActiveSession(tab.playId));
  }

  /** Sends `set_pane_count` with the active pane count plus the detached tabs. */
  reportPaneCount(): void {
    unawaited('sessions: set the pane count', this.d.setPaneCount(this.activePaneCount + this.detachedCount));
  }

  private sendPaneResolutions(): void {
    if (!this.split) return;
    const size = this.paneSize;
    for (const tabId of this.panes) {
      const tab = tabId === null ? undefined : this.tab(tabId);
      if (tab && tab.playId >= 0 && tab.info !== null) {
        unawaited('sessions: set a pane resolution', this.d.setPlayResolution(tab.playId, size.width, size.height));
      }
    }
  }

  // ---- host displays

  private tabsTo(id: string): SessionTab[] {
    const key = compactTarget(id);
    return this.sessions.filter((s) => compactTarget(s.target.id) === key);
  }

  /** The displays of that host known from any tab to it. */
  hostDisplaysOf(id: string): TabDisplay[] {
    return this.tabsTo(id).find((s) => s.hostDisplays.length > 0)?.hostDisplays ?? [];
  }

  /** The live play id of any tab to that host, or null. */
  livePlayIdOf(id: string): number | null {
    return this.tabsTo(id).find((s) => s.playId >= 0 && s.info !== null)?.playId ?? null;
  }

  /** The display indexes used by the tabs to that host other than `exceptTab` (no request: 0). */
  usedDisplaysOf(id: string, exceptTab?: number): number[] {
    return this.tabsTo(id)
      .filter((s) => s.tabId !== exceptTab && s.windowHwnd === null)
      .map((s) => s.displayIdx ?? 0);
  }

  /** The first display of that host no tab shows, only when a tab to it exists; else null. */
  firstFreeDisplay(id: string): number | null {
    if (this.tabsTo(id).length === 0) return null;
    const known = this.hostDisplaysOf(id);
    const candidates = known.length > 0 ? known.filter((d) => !d.virtual_screen).map((d) => d.idx) : [0, 1, 2, 3];
    const used = new Set(this.usedDisplaysOf(id));
    return candidates.find((c) => !used.has(c)) ?? null;
  }

  // ---- life

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const s of this.subscriptions) s.then((off) => off()).catch(logged('sessions: stop listening for play events'));
    this.early.clear();
    for (const start of this.pending.values()) start.deadline.cancel();
    for (const timer of this.readyTimers.values()) clearTimeout(timer);
    this.readyTimers.clear();
  }
}

function newTab(tabId: number, target: Target, mode: SessionMode, displayIdx: number | null, windowHwnd: number | null): SessionTab {
  return {
    tabId,
    playId: -1,
    phase: 'connecting',
    target,
    mode,
    conn: 'direct',
    wsPort: 0,
    audioWsPort: 0,
    wsToken: '',
    native: false,
    embedded: false,
    macLayer: false,
    local: false,
    hostCodecs: [],
    hostEncoders: [],
    hostDisplays: [],
    hostFeatures: [],
    clientCodecs: [],
    displayIdx,
    windowHwnd,
    ready: false,
    since: null,
    label: null,
    detached: false,
    info: null
  };
}

function stripUndefined<T extends object>(o: T): Partial<T> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as Partial<T>;
}
