// The connections store: the devices connected to this computer and what the page knows about
// them (names, pictures, chat, file access, drawing, recording, terminals). One per page,
// started once at page start; its subscriptions last as long as the page.
//
//   connections.init();
//   connections.rows            // [{ sid, peer, since, viewOnly, mode }]
//   await connections.toggleViewOnly(row);

import { api } from '../ipc/commands';
import { events, type Unsubscribe } from '../ipc/events';
import { logged } from '../ipc/log';
import { recording } from '../ipc/recording';
import { isPeerAddress } from '../frame/state.svelte';

/** The events of the store that the main window's start-up subscribes as root events. */
export const ROOT_FED = ['session', 'fs-access', 'terminal-access', 'peer-avatar', 'peer-name', 'peer-id'] as const;

/** Chat lines kept per peer, and peers kept. */
export const CHAT_LINES = 200;
export const CHAT_PEERS = 32;
/** Unread counts stop here. */
export const UNREAD_CAP = 200;

export interface ConnRow {
  sid: number;
  peer: string;
  /** When it began, ms since the epoch. */
  since: number;
  viewOnly: boolean;
  mode: 'remote' | 'game';
}

export interface ChatLine {
  me: boolean;
  text: string;
}

export interface FileAccess {
  kind: string;
  path: string;
  peer: string;
  sid: number;
}

/** Files a viewer dropped on this screen: how many, and the folder that keeps them. */
export interface DropNote {
  n: number;
  path: string;
}

export interface RecordingState {
  sid: number;
  client: boolean;
  host: boolean;
  file: string;
}

type Handler = (payload: never) => void;

/** What the store calls; the page's facade unless a test gives its own. */
export interface ConnectionsDeps {
  listConnections(): Promise<unknown>;
  hostRecordings(): Promise<unknown>;
  setViewOnly(sid: number, on: boolean): Promise<unknown>;
  disconnectPeer(sid: number): Promise<unknown>;
  hostSendChat(sid: number, text: string): Promise<unknown>;
  chatLog(): Promise<unknown>;
  annotSessions(): Promise<unknown>;
  annotClearSession(sid: number): Promise<unknown>;
  /** Subscribes to a backend event by name (payload as the event table hands it over). */
  on(event: string, handler: Handler): Promise<Unsubscribe>;
  now?(): number;
}

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));
const int = (v: unknown): number => (typeof v === 'number' ? v : Number(v));

export const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : str(rec(e).message) || str(rec(e).error) || String(e);

const EVENT_FN: Record<string, (h: (p: never) => void) => Promise<Unsubscribe>> = {
  session: events.onSession as never,
  'annot-sessions': events.onAnnotSessions as never,
  'fs-access': events.onFsAccess as never,
  'host-recording': events.onHostRecording as never,
  'terminal-access': events.onTerminalAccess as never,
  'peer-avatar': events.onPeerAvatar as never,
  'peer-name': events.onPeerName as never,
  'peer-id': events.onPeerId as never,
  'host-chat': events.onHostChat as never
};

export const pageDeps: ConnectionsDeps = {
  listConnections: () => api.listConnections(),
  hostRecordings: () => recording.hostRecordings(),
  setViewOnly: (sid, on) => api.setViewOnly(sid, on),
  disconnectPeer: (sid) => api.disconnectPeer(sid),
  hostSendChat: (sid, text) => api.hostSendChat(sid, text),
  chatLog: () => api.chatLog(),
  annotSessions: () => api.annotSessions(),
  annotClearSession: (sid) => api.annotClearSession(sid),
  on: (event, handler) => (EVENT_FN[event] ?? (() => Promise.resolve(() => {})))(handler)
};

export class ConnectionsStore {
  rows = $state<ConnRow[]>([]);
  controlBusy = $state<Record<number, true>>({});
  controlError = $state('');
  avatars = $state<Record<string, string>>({});
  names = $state<Record<string, string>>({});
  clientIds = $state<Record<string, string>>({});
  history = $state<Record<string, ChatLine[]>>({});
  unread = $state<Record<string, number>>({});
  chatOpenFor = $state<string | null>(null);
  fileAccess = $state<Record<number, FileAccess>>({});
  drawing = $state<number[]>([]);
  recording = $state<Record<number, RecordingState>>({});
  terminals = $state<Record<number, number>>({});
  /** The last drop of files of each session. */
  drops = $state<Record<number, DropNote>>({});

  /** Peers of `history`, the least recent chat first. */
  private order: string[] = [];
  private started = false;
  /** Called with each chat line that arrives from a device (the host toasts listen). */
  private chatListeners: ((peer: string, text: string) => void)[] = [];

  constructor(private readonly deps: ConnectionsDeps = pageDeps) {}

  get unreadTotal(): number {
    return Object.values(this.unread).reduce((a, b) => a + b, 0);
  }

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  /**
   * Handlers of the events the main window's start-up already subscribes (its root events); the
   * frame hands them on when the store is started with `{ rootFromFrame: true }`.
   */
  readonly rootHandlers: Record<(typeof ROOT_FED)[number], (payload: unknown) => void> = {
    session: (p) => this.onSession(rec(p)),
    'fs-access': (p) => {
      const r = rec(p);
      const sid = int(r.sid);
      this.fileAccess = { ...this.fileAccess, [sid]: { kind: str(r.kind), path: str(r.path), peer: str(r.peer), sid } };
    },
    'terminal-access': (p) => this.onTerminal(rec(p)),
    'peer-avatar': (p) => {
      const r = rec(p);
      const peer = str(r.peer);
      if (isPeerAddress(peer) && typeof r.dataUrl === 'string') this.avatars = { ...this.avatars, [peer]: r.dataUrl };
    },
    'peer-name': (p) => {
      const r = rec(p);
      const peer = str(r.peer);
      if (isPeerAddress(peer)) this.names = { ...this.names, [peer]: str(r.name) };
    },
    'peer-id': (p) => {
      const r = rec(p);
      this.clientIds = { ...this.clientIds, [str(r.peer)]: str(r.id) };
    }
  };

  /** Starts the store once; later calls do nothing. */
  init({ rootFromFrame = false }: { rootFromFrame?: boolean } = {}): void {
    if (this.started) return;
    this.started = true;
    const d = this.deps;
    void this.refresh();
    if (!rootFromFrame) for (const name of ROOT_FED) void d.on(name, this.rootHandlers[name]);
    d.annotSessions().then((ids) => this.setDrawing(ids), logged('connections: list the drawing sessions'));
    void d.on('annot-sessions', (ids) => this.setDrawing(ids));
    void d.on('host-recording', (p) => this.applyRecording(rec(p)));
    d.chatLog().then((log) => this.mergeLog(log), logged('connections: read the chat log'));
    void d.on('host-chat', (p) => {
      const r = rec(p);
      const peer = str(r.peer);
      const text = str(r.text);
      this.append(peer, { me: false, text });
      if (this.chatOpenFor !== peer) this.unread = { ...this.unread, [peer]: Math.min(UNREAD_CAP, (this.unread[peer] ?? 0) + 1) };
      for (const l of this.chatListeners) l(peer, text);
    });
  }

  /** Called for every chat line from a device, after the store took it. */
  onChatLine(listener: (peer: string, text: string) => void): () => void {
    this.chatListeners.push(listener);
    return () => (this.chatListeners = this.chatListeners.filter((l) => l !== listener));
  }

  /** Reloads the recordings and the connection list; failures keep the previous state. */
  async refresh(): Promise<void> {
    const d = this.deps;
    await Promise.all([
      d.hostRecordings().then(
        (list) => Array.isArray(list) && list.forEach((r) => this.applyRecording(rec(r))),
        logged('connections: list the host recordings')
      ),
      d.listConnections().then(
        (list) => Array.isArray(list) && this.applyList(list),
        logged('connections: list the connections')
      )
    ]);
  }

  private applyList(list: unknown[]): void {
    const rows: ConnRow[] = [];
    const avatars = { ...this.avatars };
    const names = { ...this.names };
    const clientIds = { ...this.clientIds };
    for (const item of list) {
      const r = rec(item);
      const sid = int(r.sid);
      const peer = str(r.peer);
      const old = this.rows.find((x) => x.sid === sid);
      rows.push({ sid, peer, since: old ? old.since : int(r.since_ms), viewOnly: r.view_only === true, mode: r.mode === 'game' ? 'game' : 'remote' });
      if (typeof r.avatar === 'string' && r.avatar) avatars[peer] = r.avatar;
      if (typeof r.name === 'string' && r.name) names[peer] = r.name;
      if (typeof r.client_id === 'string' && r.client_id) clientIds[peer] = r.client_id;
    }
    this.rows = rows;
    this.avatars = avatars;
    this.names = names;
    this.clientIds = clientIds;
  }

  private onSession(r: Record<string, unknown>): void {
    const sid = int(r.sid);
    switch (str(r.kind)) {
      case 'connected':
        if (!this.rows.some((x) => x.sid === sid)) this.rows = [...this.rows, { sid, peer: str(r.peer), since: this.now(), viewOnly: false, mode: 'remote' }];
        void this.refresh();
        break;
      case 'disconnected': {
        this.rows = this.rows.filter((x) => x.sid !== sid);
        this.applyRecording({ sid, client: false, host: false, file: '' });
        const { [sid]: _t, ...terminals } = this.terminals;
        const { [sid]: _f, ...fileAccess } = this.fileAccess;
        const { [sid]: _d, ...drops } = this.drops;
        this.terminals = terminals;
        this.fileAccess = fileAccess;
        this.drops = drops;
        break;
      }
      case 'stream':
        void this.refresh();
        break;
      case 'drop': {
        const note = dropNote(str(r.detail));
        if (note) this.drops = { ...this.drops, [sid]: note };
        break;
      }
    }
  }

  private setDrawing(ids: unknown): void {
    if (Array.isArray(ids)) this.drawing = ids.map(int);
  }

  private applyRecording(r: Record<string, unknown>): void {
    const sid = int(r.sid);
    if (!Number.isFinite(sid)) return;
    const state = { sid, client: r.client === true, host: r.host === true, file: str(r.file) };
    const { [sid]: _, ...rest } = this.recording;
    this.recording = state.client || state.host ? { ...rest, [sid]: state } : rest;
  }

  private onTerminal(r: Record<string, unknown>): void {
    const sid = int(r.sid);
    const kind = str(r.kind);
    const count = (this.terminals[sid] ?? 0) + (kind === 'open' ? 1 : kind === 'close' ? -1 : 0);
    const { [sid]: _, ...rest } = this.terminals;
    this.terminals = count > 0 ? { ...rest, [sid]: count } : rest;
  }

  // ---- chat

  private mergeLog(log: unknown): void {
    if (!Array.isArray(log)) return;
    const byPeer = new Map<string, ChatLine[]>();
    const last = new Map<string, number>();
    log.forEach((item, i) => {
      if (!Array.isArray(item)) return;
      const peer = str(item[0]);
      if (!byPeer.has(peer)) byPeer.set(peer, []);
      byPeer.get(peer)!.push({ me: item[2] === true, text: str(item[1]) });
      last.set(peer, i);
    });
    const merged: Record<string, ChatLine[]> = { ...this.history };
    for (const [peer, lines] of byPeer) merged[peer] = [...lines, ...(this.history[peer] ?? [])];
    const fromLog = [...last.entries()].sort((a, b) => a[1] - b[1]).map(([p]) => p);
    this.order = [...fromLog.filter((p) => !this.order.includes(p)), ...this.order].slice(-CHAT_PEERS);
    this.rebuild(merged);
  }

  private append(peer: string, line: ChatLine): void {
    const merged = { ...this.history, [peer]: [...(this.history[peer] ?? []), line] };
    this.order = [...this.order.filter((p) => p !== peer && p in this.history), peer].slice(-CHAT_PEERS);
    this.rebuild(merged);
  }

  private rebuild(lines: Record<string, ChatLine[]>): void {
    const history: Record<string, ChatLine[]> = {};
    for (const p of this.order) history[p] = (lines[p] ?? []).slice(-CHAT_LINES);
    this.history = history;
    const unread: Record<string, number> = {};
    for (const [p, n] of Object.entries(this.unread)) if (p in history) unread[p] = n;
    this.unread = unread;
  }

  openChat(peer: string): void {
    this.chatOpenFor = peer;
    const { [peer]: _, ...rest } = this.unread;
    this.unread = peer in this.history ? { ...rest, [peer]: 0 } : rest;
  }

  closeChat(): void {
    this.chatOpenFor = null;
  }

  /** Sends a line to the viewer of the row; rejects with the command's failure. */
  async sendChat(row: ConnRow, text: string): Promise<void> {
    await this.deps.hostSendChat(row.sid, text);
    this.append(row.peer, { me: true, text });
  }

  // ---- row actions

  async toggleViewOnly(row: ConnRow): Promise<void> {
    const sid = row.sid;
    if (this.controlBusy[sid]) return;
    this.controlBusy = { ...this.controlBusy, [sid]: true };
    this.controlError = '';
    const on = !row.viewOnly;
    try {
      await this.deps.setViewOnly(sid, on);
      this.rows = this.rows.map((x) => (x.sid === sid ? { ...x, viewOnly: on } : x));
    } catch (e) {
      this.controlError = errorText(e);
    } finally {
      const { [sid]: _, ...rest } = this.controlBusy;
      this.controlBusy = rest;
    }
  }

  clearDrawing(row: ConnRow): void {
    this.drawing = this.drawing.filter((s) => s !== row.sid);
    this.deps.annotClearSession(row.sid).catch(logged('connections: clear a drawing'));
  }

  disconnect(row: ConnRow): void {
    this.deps.disconnectPeer(row.sid).catch(logged('connections: disconnect a viewer'));
  }
}

/** The page's one store. */
export const connections = new ConnectionsStore();

/** A 9-digit id (white space aside) in groups of three; anything else trimmed. */
export function formatId(value: string): string {
  const compact = value.replace(/\s+/g, '');
  return /^\d{9}$/.test(compact) ? `${compact.slice(0, 3)} ${compact.slice(3, 6)} ${compact.slice(6)}` : value.trim();
}

/** "{n}s", "{n}m" or "{h}h {m}m" since `since`. */
export function elapsed(since: number, now: number, t: (key: 'host.elapsedSec' | 'host.elapsedMin' | 'host.elapsedHour', v: Record<string, number>) => string): string {
  const s = Math.max(0, Math.floor((now - since) / 1000));
  if (s < 60) return t('host.elapsedSec', { n: s });
  const m = Math.floor(s / 60);
  if (m < 60) return t('host.elapsedMin', { n: m });
  return t('host.elapsedHour', { h: Math.floor(m / 60), m: m % 60 });
}

/** "session i/n" for rows whose peer has several rows, else the empty text. */
export function sessionNote(rows: ConnRow[], row: ConnRow, t: (key: 'host.sessionN', v: Record<string, number>) => string): string {
  const same = rows.filter((r) => r.peer === row.peer);
  if (same.length < 2) return '';
  return t('host.sessionN', { i: same.findIndex((r) => r.sid === row.sid) + 1, n: same.length });
}

/** The host's report of a drop ("{n} files in {folder}", or "{n} files"); null for any other text. */
export function dropNote(detail: string): DropNote | null {
  const m = /^(\d+) files(?: in ([\s\S]+))?$/.exec(detail);
  return m ? { n: Number(m[1]), path: m[2] ?? '' } : null;
}

/**
 * Whether the row carries its viewer's recording mark: the first row of a peer does, while the
 * viewer records any of its sessions, so that the mark shows where the viewer's rows begin.
 */
export function recordsHere(rows: ConnRow[], recording: Record<number, RecordingState>, row: ConnRow): boolean {
  const same = rows.filter((r) => r.peer === row.peer);
  return same[0]?.sid === row.sid && same.some((r) => recording[r.sid]?.client === true);
}

/** A peer label that is an address ("10.0.0.3:5000", "[::1]:5"), not a device id. */
export function isAddressLabel(peer: string): boolean {
  return !/^\d{9}$/.test(peer.replace(/\s+/g, '')) && peer.includes(':');
}

/**
 * What a row names its viewer by under the name: for a viewer the host knows only by its address,
 * the device id it reported of itself (when it did) in place of the address, which becomes the
 * tooltip; otherwise the formatted peer label. `claimed` marks a name and id the viewer gave
 * itself without the account or the relay vouching for them.
 */
export function rowIdentity(row: ConnRow, reported: string | undefined, named: boolean): { line: string; title: string; claimed: boolean } {
  if (!isAddressLabel(row.peer)) return { line: formatId(row.peer), title: '', claimed: false };
  if (!reported) return { line: formatId(row.peer), title: '', claimed: named };
  return { line: '', title: row.peer, claimed: true };
}

/** The report texts of the host's clipboard watch ("clipboard image 120×80", "clipboard text (12 characters)"). */
const CLIPBOARD_REPORT = /^clipboard (image \d+×\d+|text \(\d+ characters\))$/;

/**
 * The note of a row's last file access. A clipboard item the viewer got is told from this
 * computer's side ("vm took the clipboard image 120×80"); the rest as the host notes them.
 */
export function accessText(
  access: Pick<FileAccess, 'kind' | 'path'>,
  name: string,
  t: (key: 'host.fsGet' | 'host.fsDenied' | 'host.fsList' | 'host.fsTook', v: Record<string, string>) => string
): string {
  const path = access.path || '~';
  if (access.kind === 'get' && CLIPBOARD_REPORT.test(access.path)) return t('host.fsTook', { peer: name, what: access.path });
  if (access.kind === 'get') return t('host.fsGet', { path });
  if (access.kind === 'denied') return t('host.fsDenied', { path });
  return t('host.fsList', { path });
}
