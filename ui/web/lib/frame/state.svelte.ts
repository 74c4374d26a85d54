// The main window's frame state: the Home tab's view, the incoming sessions and host activity fed
// by the root-level events, the pending connect-back request, the controller toast and the notes
// of the frame. Views get it from the frame (`getFrame()`) together with the sessions store and
// the password prompt queue.
//
//   const frame = new FrameState({ sessions, prompts, host });
//   frame.handlers['fs-access']?.({ sid: 3, kind: 'read', peer: 'Ann', path: '/tmp' });

import { getContext, setContext } from 'svelte';
import { api } from '../ipc/commands';
import { logged } from '../ipc/log';
import { t } from '../i18n';
import type { AccountStatus } from '../ipc/types';
import { account as sharedAccount, peers as sharedPeers } from '../stores';
import type { PasswordQueue } from '../sessions/prompts.svelte';
import type { SessionMode, SessionsStore, StartOptions, Target } from '../sessions/store.svelte';

export type ViewId = 'home' | 'devices' | 'tunnels' | 'org' | 'agent' | 'scripts' | 'settings' | 'connections' | 'files';

export const VIEW_IDS: readonly ViewId[] = ['home', 'devices', 'tunnels', 'org', 'agent', 'scripts', 'settings', 'connections', 'files'];

export interface HostSession {
  sid: number;
  peer: string;
  /** When it connected (ms since the epoch). */
  since: number;
}

export interface PadToast {
  name: string;
  battery?: number | null;
}

/** "loading" without a status, "account" signed in, "guest" in guest mode, else "gate". */
export type AccountMode = 'loading' | 'account' | 'guest' | 'gate';

export function accountMode(status: AccountStatus | null | undefined): AccountMode {
  if (!status) return 'loading';
  if (status.signed_in) return 'account';
  if (status.guest) return 'guest';
  return 'gate';
}

/** What the sidebar and the Connect view read of this computer's reachability. */
export interface HostOnlineView {
  readonly id: string;
  readonly password: string;
  readonly online: boolean;
  readonly connecting: boolean;
  readonly error: string;
  readonly versionBlocked: boolean;
  goOnline(): Promise<unknown>;
  /** `session-password`: the new one-time password. */
  takePassword?(password: string): void;
  /** `node-id`: this device's id. */
  takeId?(id: string): void;
  /** `node-version-error`: incompatible with the relay. */
  markIncompatible?(text: string): void;
  /** Stops going online when the main page is torn down. */
  dispose?(): void;
}

/** The reachability stand-in used until the host online state plugs in. */
export class PlainHostOnline implements HostOnlineView {
  id = $state('');
  password = $state('');
  online = $state(false);
  connecting = $state(false);
  error = $state('');
  versionBlocked = $state(false);
  async goOnline(): Promise<unknown> {
    this.connecting = true;
    try {
      this.id = await api.goOnline();
      this.online = true;
      this.error = '';
    } catch (e) {
      this.error = String(e);
    } finally {
      this.connecting = false;
    }
    return this.id;
  }
  takePassword(password: string) {
    this.password = password;
  }
  takeId(id: string) {
    this.id = id;
    this.online = true;
  }
  markIncompatible(text: string) {
    this.versionBlocked = true;
    this.error = text;
  }
}

export const ACTIVITY_LIMIT = 8;
export const PAD_TOAST_MS = 4_500;
export const REMOTE_DEVICE = 'Remote device';

/** A peer text is an address when, spaces removed, it is nine digits or holds "." or ":". */
export function isPeerAddress(peer: string): boolean {
  const compact = peer.replace(/\s+/g, '');
  return /^\d{9}$/.test(compact) || compact.includes('.') || compact.includes(':');
}

export interface FrameParts {
  sessions: SessionsStore;
  prompts: PasswordQueue;
  host?: HostOnlineView;
  /** Account status source; defaults to the page's shared holder. */
  accountStatus?(): AccountStatus | null;
  /** Peers list for names and pictures of peers; defaults to the shared list. */
  notePeer?(id: string, info: { name?: string; avatar?: string }): void;
  now?(): number;
}

type Handler = (payload?: unknown) => void;

const str = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : v == null ? fallback : String(v));
const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

export class FrameState {
  view = $state<ViewId>('home');
  splitPickerOpen = $state(false);
  hostSessions = $state<HostSession[]>([]);
  hostClientIds = $state<Record<string, string>>({});
  hostNames = $state<Record<string, string>>({});
  activity = $state<string[]>([]);
  reverseRequest = $state<{ id: string; peer: string } | null>(null);
  padToast = $state<PadToast | null>(null);
  guestNotice = $state('');
  detachError = $state('');
  /** An id put into the connect box by another view; `prefillSeq` grows with each one. */
  prefill = $state('');
  prefillSeq = $state(0);
  /** Page-wide count of open modal dialogs. */
  openDialogs = $state(0);

  readonly sessions: SessionsStore;
  readonly prompts: PasswordQueue;
  host: HostOnlineView;
  private padTimer: ReturnType<typeof setTimeout> | null = null;
  private lastFsAccess: string | null = null;

  constructor(private readonly parts: FrameParts) {
    this.sessions = parts.sessions;
    this.prompts = parts.prompts;
    this.host = parts.host ?? new PlainHostOnline();
  }

  get accountStatus(): AccountStatus | null {
    return this.parts.accountStatus ? this.parts.accountStatus() : sharedAccount.status;
  }

  get accountMode(): AccountMode {
    return accountMode(this.accountStatus);
  }

  get guest(): boolean {
    return this.accountMode === 'guest';
  }

  private now(): number {
    return this.parts.now ? this.parts.now() : Date.now();
  }

  // ---- navigation

  setView(view: ViewId): void {
    this.view = view;
  }

  /** Opens the Connections view from elsewhere (and the Home tab when split is off). */
  openConnections(): void {
    this.openHomeView('connections');
  }

  /** Opens the Files view from elsewhere (and the Home tab when split is off). */
  openFiles(): void {
    this.openHomeView('files');
  }

  private openHomeView(view: ViewId): void {
    this.view = view;
    if (!this.sessions.split) this.sessions.selectTab('home');
  }

  /** Puts an id into the connect box and shows it. */
  prefillConnect(id: string): void {
    this.prefill = id;
    this.prefillSeq++;
    this.view = 'home';
    this.sessions.selectTab('home');
  }

  /** Starts a connection through the sessions store. */
  connect(target: Target, mode: SessionMode = 'remote', options: StartOptions = {}): Promise<number | undefined> {
    return this.sessions.startConnect(target, mode, options);
  }

  /** Ends an incoming session. */
  disconnectPeer(sid: number): void {
    api.disconnectPeer(sid).catch(logged('frame: disconnect an incoming session'));
    this.hostSessions = this.hostSessions.filter((s) => s.sid !== sid);
  }

  // ---- activity

  addActivity(line: string): void {
    this.activity = [line, ...this.activity].slice(0, ACTIVITY_LIMIT);
  }

  /** Handlers of the root-level events, by event name. */
  readonly handlers: Record<string, Handler> = {
    'open-screen': (p) => {
      const r = rec(p);
      const id = str(r.id);
      if (!id) return;
      void this.connect({ name: str(r.name) || REMOTE_DEVICE, id }, 'remote');
    },
    'session-password': (p) => this.host.takePassword?.(str(p)),
    'node-id': (p) => this.host.takeId?.(str(p)),
    'node-version-error': () => this.host.markIncompatible?.(t('connErr.incompatibleVersion')),
    session: (p) => this.onSession(rec(p)),
    'peer-avatar': (p) => {
      const r = rec(p);
      const peer = str(r.peer);
      if (isPeerAddress(peer) && typeof r.dataUrl === 'string') this.notePeer(peer, { avatar: r.dataUrl });
    },
    'peer-name': (p) => {
      const r = rec(p);
      const peer = str(r.peer);
      const name = str(r.name);
      if (isPeerAddress(peer)) this.notePeer(peer, { name });
      this.hostNames = { ...this.hostNames, [peer]: name };
    },
    'peer-id': (p) => {
      const r = rec(p);
      this.hostClientIds = { ...this.hostClientIds, [str(r.peer)]: str(r.id) };
    },
    'controller-connected': (p) => {
      if (this.sessions.sessions.length > 0) return;
      const r = rec(p);
      this.showPadToast({ name: str(r.name), battery: typeof r.battery === 'number' ? r.battery : null });
    },
    'reverse-request': (p) => {
      const r = rec(p);
      const id = str(r.id);
      if (this.guest || !id) return;
      this.reverseRequest = { id, peer: str(r.peer) };
    },
    'terminal-access': (p) => {
      const r = rec(p);
      const peer = str(r.peer);
      const reason = str(r.reason) || 'closed';
      const kind = str(r.kind);
      const key = kind === 'open' ? 'activity.terminalOpen' : kind === 'close' ? 'activity.terminalClose' : 'activity.terminalRefused';
      this.addActivity(t(key, { peer, reason }));
    },
    'fs-access': (p) => {
      const r = rec(p);
      const kind = str(r.kind);
      const path = str(r.path) || '~';
      const signature = JSON.stringify([r.sid ?? null, kind, path]);
      if (signature === this.lastFsAccess) return;
      this.lastFsAccess = signature;
      this.addActivity(t(kind === 'denied' ? 'activity.filesDenied' : 'activity.files', { peer: str(r.peer), path }));
    },
    'peer-recording': (p) => {
      const r = rec(p);
      this.addActivity(t(r.on ? 'activity.recording' : 'activity.recordingStop', { peer: str(r.peer) }));
    },
    'fullscreen-toggle': () => this.sessions.toggleFullscreen(),
    'auth-prompt': (p) => {
      const r = rec(p);
      if (typeof r.req !== 'number') return;
      this.prompts.receive({ req: r.req, peer: str(r.peer) });
    }
  };

  private notePeer(peer: string, info: { name?: string; avatar?: string }): void {
    if (this.parts.notePeer) this.parts.notePeer(peer, info);
    else sharedPeers.notePeer(peer, info);
  }

  private onSession(r: Record<string, unknown>): void {
    const peer = str(r.peer);
    const sid = typeof r.sid === 'number' ? r.sid : Number(r.sid);
    const detail = str(r.detail);
    switch (str(r.kind)) {
      case 'request':
        this.addActivity(t('activity.wants', { peer }));
        break;
      case 'connected':
        if (!this.hostSessions.some((s) => s.sid === sid)) this.hostSessions = [...this.hostSessions, { sid, peer, since: this.now() }];
        this.addActivity(t('activity.connected', { peer }));
        break;
      case 'disconnected':
        this.hostSessions = this.hostSessions.filter((s) => s.sid !== sid);
        this.addActivity(t('activity.left', { peer }));
        break;
      case 'rejected':
        this.addActivity(t('activity.rejected', { peer }));
        break;
      case 'stream':
        this.addActivity(t('activity.stream', { peer, detail }));
        break;
      case 'pw-locked':
        this.addActivity(t('activity.pwLocked'));
        break;
      case 'restart':
        this.addActivity(detail ? t('activity.restartFailed', { peer, detail }) : t('activity.restart', { peer }));
        break;
    }
  }

  // ---- notices

  showPadToast(toast: PadToast): void {
    if (this.padTimer !== null) clearTimeout(this.padTimer);
    this.padToast = toast;
    this.padTimer = setTimeout(() => {
      this.padTimer = null;
      this.padToast = null;
    }, PAD_TOAST_MS);
  }

  /** Connect back: clears the request and connects to the asking device's id. */
  acceptReverse(): void {
    const r = this.reverseRequest;
    this.reverseRequest = null;
    if (r) void this.connect({ name: REMOTE_DEVICE, id: r.id }, 'remote');
  }

  ignoreReverse(): void {
    this.reverseRequest = null;
  }

  dispose(): void {
    if (this.padTimer !== null) clearTimeout(this.padTimer);
    this.padTimer = null;
  }
}

const FRAME_KEY = Symbol('quillory.frame');

export function setFrame(frame: FrameState): void {
  setContext(FRAME_KEY, frame);
}

/** The main window's frame state, from inside any component of the frame. */
export function getFrame(): FrameState {
  return getContext<FrameState>(FRAME_KEY);
}
