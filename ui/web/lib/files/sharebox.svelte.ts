// The share-box store: one per page. It keeps every session's share box (the files this computer
// offers, `mine`, and the files the peer offers, `theirs`), the downloads of peer items, and tells
// its listeners when new files appear on a peer's side. Boxes and downloads stay for the page's
// life, so an item downloaded once keeps showing as saved.
//
//   shareBox.ensure();
//   const off = shareBox.onNewFiles(({ host, id, items }) => …);
//   await shareBox.load(false, playId);
//   shareBox.get(false, playId).theirs
//   await shareBox.download(false, playId, item, String(playId));
//
// Box keys are "h:" + sid for a session this computer hosts and "c:" + play id for a viewer
// session; a download's key is the box key, ":" and the item id. All of it runs on the page's
// script thread.

import { api } from '../ipc/commands';
import { inShell } from '../ipc/env';
import { events, type Unsubscribe } from '../ipc/events';
import { logFailure } from '../ipc/log';
import type { BoxItem, BoxView } from '../ipc/types';
import { previewQuery } from '../preview/params';
import { fileNameMatches, newItems } from '../stores/format';

/** A download never seen to finish fails after this, plus `PER_CHUNK_MS` for every `CHUNK_BYTES`. */
export const BASE_TIMEOUT_MS = 30_000;
export const PER_CHUNK_MS = 1_000;
export const CHUNK_BYTES = 50_000;
/** How often "Download all" looks whether the current item has ended. */
export const DOWNLOAD_ALL_POLL_MS = 250;
/** The preview's simulated progress: eight steps this far apart, done on the ninth tick. */
export const PREVIEW_TICK_MS = 300;
/** The preview's demonstration files appear this long after start (page parameter `boxToast`). */
export const PREVIEW_TOAST_MS = 1_500;

export type DownloadState = 'downloading' | 'done' | 'failed';

export interface Download {
  state: DownloadState;
  peerKey: string;
  name: string;
  size: number;
  received: number;
  savedAs?: string;
}

export interface NewFiles {
  host: boolean;
  id: number;
  items: BoxItem[];
}

/** What the store calls; the page's facade unless a test gives its own. */
export interface ShareBoxDeps {
  boxState(host: boolean, id: number): Promise<unknown>;
  boxAdd(host: boolean, id: number, paths: string[]): Promise<unknown>;
  boxRemove(host: boolean, id: number, item: number): Promise<unknown>;
  boxGet(host: boolean, id: number, item: number): Promise<unknown>;
  pickFiles(): Promise<unknown>;
  on(event: 'share-box' | 'file-recv' | 'file-progress', handler: (payload: never) => void): Promise<Unsubscribe>;
  /** True outside the shell: progress is simulated and the demonstration files may appear. */
  preview: boolean;
  /** The page's query, read for `boxToast` in preview mode. */
  query?: () => URLSearchParams;
}

const EVENT_FN = {
  'share-box': events.onShareBox,
  'file-recv': events.onFileRecv,
  'file-progress': events.onFileProgress
} as const;

export const pageDeps: ShareBoxDeps = {
  boxState: (host, id) => api.boxState(host, id),
  boxAdd: (host, id, paths) => api.boxAdd(host, id, paths),
  boxRemove: (host, id, item) => api.boxRemove(host, id, item),
  boxGet: (host, id, item) => api.boxGet(host, id, item),
  pickFiles: () => api.pickFiles(),
  on: (event, handler) => EVENT_FN[event](handler as never),
  preview: !inShell,
  query: previewQuery
};

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const boxKey = (host: boolean, id: number): string => `${host ? 'h' : 'c'}:${id}`;
export const downloadKey = (host: boolean, id: number, item: number): string => `${boxKey(host, id)}:${item}`;

function items(v: unknown): BoxItem[] {
  if (!Array.isArray(v)) return [];
  return v.map(rec).map((r) => ({ id: num(r.id), name: typeof r.name === 'string' ? r.name : '', size: num(r.size) }));
}

/** A box view as the backend sends it, or null when it is not one. */
export function readBoxView(v: unknown): BoxView | null {
  const r = rec(v);
  if (typeof r.host !== 'boolean' || typeof r.id !== 'number') return null;
  return { host: r.host, id: r.id, mine: items(r.mine), theirs: items(r.theirs) };
}

/** The time-out of a download with `bytes` still to come. */
export function timeoutFor(bytes: number): number {
  return BASE_TIMEOUT_MS + PER_CHUNK_MS * Math.floor(Math.max(0, bytes) / CHUNK_BYTES);
}

/** The percentage a progress bar shows: whole numbers, at most 100, 0 for an unknown size. */
export function percent(received: number, size: number): number {
  return size > 0 ? Math.min(100, Math.round((received / size) * 100)) : 0;
}

/** A file tile's text: the extension in capitals when it has 1 to 5 characters, else "·". */
export function tileText(name: string): string {
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1) : '';
  return ext.length > 0 && ext.length <= 5 ? ext.toUpperCase() : '·';
}

/** A file tile's hue from its name: h = (h × 31 + code) mod 360 over the characters. */
export function tileHue(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) % 360;
  return h;
}

export class ShareBoxStore {
  boxes = $state<Record<string, BoxView>>({});
  downloads = $state<Record<string, Download>>({});

  private started = false;
  private listeners: ((n: NewFiles) => void)[] = [];
  private timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(private readonly deps: ShareBoxDeps = pageDeps) {}

  /** Starts the store once: the box and file events, and the preview's demonstration files. */
  ensure(): void {
    if (this.started) return;
    this.started = true;
    const d = this.deps;
    void d.on('share-box', (p) => {
      const view = readBoxView(p);
      if (view) this.apply(view);
    });
    void d.on('file-recv', (p) => {
      const r = rec(p);
      const key = this.find(String(r.peer ?? ''), String(r.name ?? ''));
      if (key) this.finish(key, r.ok === true, String(r.name ?? ''));
    });
    void d.on('file-progress', (p) => this.onProgress(rec(p)));
    if (d.preview && (d.query?.() ?? new URLSearchParams()).has('boxToast')) {
      setTimeout(() => {
        const old = this.get(false, 1);
        const next = 9_000 + old.theirs.length;
        this.apply({
          ...old,
          theirs: [...old.theirs, { id: next, name: 'budget-2026.xlsx', size: 183_500 }, { id: next + 1, name: 'team photo.jpg', size: 2_400_000 }]
        });
      }, PREVIEW_TOAST_MS);
    }
  }

  onNewFiles(listener: (n: NewFiles) => void): () => void {
    this.listeners.push(listener);
    return () => (this.listeners = this.listeners.filter((l) => l !== listener));
  }

  /** The box view; a box never loaded reads as empty. */
  get(host: boolean, id: number): BoxView {
    return this.boxes[boxKey(host, id)] ?? { host, id, mine: [], theirs: [] };
  }

  /** Asks the backend for the box; a failure keeps what the store had. */
  async load(host: boolean, id: number): Promise<void> {
    this.ensure();
    try {
      const view = readBoxView(await this.deps.boxState(host, id));
      if (view) this.apply(view);
    } catch (e) {
      // the previous view stays
      logFailure('share box: load a box', e);
    }
  }

  /** Stores a box view and tells the listeners about peer items that were not there before. */
  apply(view: BoxView): void {
    const key = boxKey(view.host, view.id);
    const fresh = newItems(this.boxes[key]?.theirs ?? [], view.theirs);
    this.boxes = { ...this.boxes, [key]: view };
    if (fresh.length > 0) for (const l of this.listeners) l({ host: view.host, id: view.id, items: fresh });
  }

  private store(view: BoxView | null): void {
    if (view) this.boxes = { ...this.boxes, [boxKey(view.host, view.id)]: view };
  }

  /**
   * Adds files to this computer's side and answers how many were left out; no call for no
   * paths. Rejects with the command's failure.
   */
  async add(host: boolean, id: number, paths: string[]): Promise<number> {
    if (paths.length === 0) return 0;
    const r = rec(await this.deps.boxAdd(host, id, paths));
    this.store(readBoxView(r.box));
    return num(r.skipped);
  }

  /** Adds what the file picker gives (a failed picker gives nothing). */
  async pickAndAdd(host: boolean, id: number): Promise<number> {
    let paths: string[] = [];
    try {
      const picked = await this.deps.pickFiles();
      if (Array.isArray(picked)) paths = picked.filter((p): p is string => typeof p === 'string');
    } catch (e) {
      // nothing picked
      logFailure('share box: pick files', e);
    }
    return this.add(host, id, paths);
  }

  /** Takes an item off this computer's side; rejects with the command's failure. */
  async remove(host: boolean, id: number, item: number): Promise<void> {
    this.store(readBoxView(await this.deps.boxRemove(host, id, item)));
  }

  downloadState(host: boolean, id: number, item: number): Download | undefined {
    return this.downloads[downloadKey(host, id, item)];
  }

  /** Peer items not downloaded yet. */
  waiting(host: boolean, id: number): number {
    return this.get(host, id).theirs.filter((i) => this.downloadState(host, id, i.id)?.state !== 'done').length;
  }

  /** Every box's peer items not downloaded yet. */
  get waitingTotal(): number {
    return Object.values(this.boxes).reduce((n, b) => n + this.waiting(b.host, b.id), 0);
  }

  /** Starts the download of a peer item; it ends with the matching `file-recv` or its time-out. */
  async download(host: boolean, id: number, item: BoxItem, peerKey: string): Promise<void> {
    this.ensure();
    const key = downloadKey(host, id, item.id);
    this.set(key, { state: 'downloading', peerKey, name: item.name, size: item.size, received: 0 });
    this.arm(key, item.size);
    if (this.deps.preview) {
      this.simulate(key, item);
      return;
    }
    try {
      await this.deps.boxGet(host, id, item.id);
    } catch {
      this.finish(key, false);
    }
  }

  /** Downloads the items one after the other, skipping those already done. */
  async downloadAll(host: boolean, id: number, list: BoxItem[], peerKey: string): Promise<void> {
    for (const item of list) {
      if (this.downloadState(host, id, item.id)?.state === 'done') continue;
      await this.download(host, id, item, peerKey);
      while (this.downloadState(host, id, item.id)?.state === 'downloading') {
        await new Promise((r) => setTimeout(r, DOWNLOAD_ALL_POLL_MS));
      }
    }
  }

  private set(key: string, d: Download): void {
    this.downloads = { ...this.downloads, [key]: d };
  }

  private arm(key: string, bytes: number): void {
    const old = this.timers.get(key);
    if (old !== undefined) clearTimeout(old);
    this.timers.set(
      key,
      setTimeout(() => {
        if (this.downloads[key]?.state === 'downloading') this.finish(key, false);
      }, timeoutFor(bytes))
    );
  }

  /** The key of a running download from `peer` whose name was saved as `saved`. */
  private find(peer: string, saved: string): string | undefined {
    return Object.entries(this.downloads).find(([, d]) => d.state === 'downloading' && d.peerKey === peer && fileNameMatches(d.name, saved))?.[0];
  }

  private onProgress(r: Record<string, unknown>): void {
    const key = this.find(String(r.peer ?? ''), String(r.name ?? ''));
    if (!key) return;
    const d = this.downloads[key];
    const received = num(r.received);
    const total = num(r.total);
    this.set(key, { ...d, received, size: total !== 0 ? total : d.size });
    this.arm(key, d.size - received);
  }

  private finish(key: string, ok: boolean, savedAs?: string): void {
    const timer = this.timers.get(key);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(key);
    const d = this.downloads[key];
    if (d) this.set(key, { ...d, state: ok ? 'done' : 'failed', savedAs: ok ? savedAs : d.savedAs });
  }

  private simulate(key: string, item: BoxItem): void {
    let n = 0;
    const tick = () => {
      if (this.downloads[key]?.state !== 'downloading') return;
      n += 1;
      if (n > 8) return this.finish(key, true, item.name);
      this.set(key, { ...this.downloads[key], received: Math.round((item.size * n) / 8) });
      setTimeout(tick, PREVIEW_TICK_MS);
    };
    setTimeout(tick, PREVIEW_TICK_MS);
  }
}

/** The page's one store. */
export const shareBox = new ShareBoxStore();
