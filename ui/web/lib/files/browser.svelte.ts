// The two-pane file browser of one viewer session: this computer's folders and the host's, with
// downloads from the host and sends to it through one transfer queue, each with its line in
// `transfers`.
//
//   const b = new FileBrowser(playId);
//   b.start();
//   await b.openRemote('Documents');
//   b.download({ name: 'a.txt', dir: false, size: 3 });
//   b.transfers.list;   // "Downloading a.txt… 1.0 KB of 3.0 KB · …", then how it ended
//   b.stop();
//
// A file sent lands in the host's "Quillory Received" folder, whatever folder the Remote pane
// shows; the pane's listing is asked for again once a send is done. Paths are relative to the
// home folder, parts joined with "/", '' being home. Runs on the page's script thread; nothing
// is applied after `stop`.

import { t } from '../i18n';
import { api } from '../ipc/commands';
import { events, type Unsubscribe } from '../ipc/events';
import { logFailure, reasonOf } from '../ipc/log';
import type { FsEntry } from '../ipc/types';
import { DownloadQueue, expectedName } from './queue';
import { Transfers } from './transfers.svelte';

interface ProgressEvent {
  peer: string;
  name: string;
  received: number;
  total: number;
  xferId: number;
}

export interface BrowserDeps {
  localLs(path: string): Promise<unknown>;
  fsList(id: number, path: string): Promise<unknown>;
  fsGet(id: number, path: string): Promise<unknown>;
  sendFilePath(id: number, path: string): Promise<unknown>;
  onFsEntries(h: (p: { id: number; path: string; entries: FsEntry[] }) => void): Promise<Unsubscribe>;
  onFileBegin(h: (p: { peer: string; name: string; xferId: number }) => void): Promise<Unsubscribe>;
  onFileRecv(h: (p: { peer: string; name: string; ok: boolean; xferId: number }) => void): Promise<Unsubscribe>;
  onFileProgress(h: (p: ProgressEvent) => void): Promise<Unsubscribe>;
  onFileSendProgress(h: (p: ProgressEvent) => void): Promise<Unsubscribe>;
  /** Milliseconds, for the rates. */
  now(): number;
}

export const pageDeps: BrowserDeps = {
  localLs: (path) => api.localLs(path),
  fsList: (id, path) => api.fsList(id, path),
  fsGet: (id, path) => api.fsGet(id, path),
  sendFilePath: (id, path) => api.sendFilePath(id, path),
  onFsEntries: (h) => events.onFsEntries(h),
  onFileBegin: (h) => events.onFileBegin(h),
  onFileRecv: (h) => events.onFileRecv(h),
  onFileProgress: (h) => events.onFileProgress(h),
  onFileSendProgress: (h) => events.onFileSendProgress(h),
  now: () => Date.now()
};

const join = (path: string, name: string) => (path ? `${path}/${name}` : name);

function entries(v: unknown): FsEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e) => e && typeof e === 'object')
    .map((e) => {
      const r = e as Record<string, unknown>;
      return { name: String(r.name ?? ''), size: Number(r.size) || 0, dir: r.dir === true, sentinel: r.sentinel === true || undefined };
    });
}

export class FileBrowser {
  localPath = $state('');
  local = $state<FsEntry[]>([]);
  localLoading = $state(false);
  remotePath = $state('');
  remote = $state<FsEntry[]>([]);
  remoteLoading = $state(false);
  /** The sends and downloads of this start, each with its line. */
  readonly transfers: Transfers;

  private queue = new DownloadQueue();
  private subs: Promise<Unsubscribe>[] = [];
  private localSeq = 0;
  private started = false;

  constructor(
    readonly playId: number,
    private readonly deps: BrowserDeps = pageDeps
  ) {
    this.transfers = new Transfers(() => deps.now());
  }

  /** Subscribes the events and lists both home folders. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.queue = new DownloadQueue();
    this.transfers.clear();
    const d = this.deps;
    const peer = String(this.playId);
    const mine = (p: { peer: string }) => this.started && String(p.peer) === peer;
    this.subs = [
      d.onFsEntries((p) => {
        if (Number(p.id) !== this.playId || p.path !== this.remotePath || !this.started) return;
        this.remote = entries(p.entries);
        this.remoteLoading = false;
      }),
      d.onFileBegin((p) => {
        if (!mine(p)) return;
        this.queue.begin(String(p.name), Number(p.xferId));
        this.transfers.bind('download', String(p.name), Number(p.xferId));
      }),
      d.onFileProgress((p) => {
        if (!mine(p)) return;
        const line = this.transfers.bound('download', Number(p.xferId));
        if (line) this.transfers.progress(line.key, Number(p.received), Number(p.total));
      }),
      d.onFileSendProgress((p) => {
        if (!mine(p)) return;
        const xfer = Number(p.xferId);
        const line = this.transfers.bound('send', xfer) ?? this.transfers.bind('send', String(p.name), xfer);
        if (line) this.transfers.progress(line.key, Number(p.received), Number(p.total));
      }),
      d.onFileRecv((p) => {
        if (!mine(p)) return;
        const xfer = Number(p.xferId);
        const name = String(p.name);
        // a file that arrives after its download timed out unbound is still downloaded
        const line = this.transfers.bound('download', xfer) ?? this.lateDownload(name);
        if (line && p.ok) this.transfers.finish(line.key, name);
        else if (line) this.transfers.fail(line.key, t('files.notWhole'));
        this.queue.complete(xfer);
      })
    ];
    void this.openLocal('');
    void this.openRemote('');
  }

  /** Drops the subscriptions and the queue; nothing is shown after. */
  stop(): void {
    if (!this.started) return;
    this.started = false;
    this.queue.dispose();
    for (const s of this.subs) void s.then((off) => off());
    this.subs = [];
  }

  async openLocal(path: string): Promise<void> {
    const seq = ++this.localSeq;
    this.localPath = path;
    this.localLoading = true;
    let list: FsEntry[] = [];
    try {
      list = entries(await this.deps.localLs(path));
    } catch (e) {
      // an unreadable folder lists as empty
      logFailure('files: list a local folder', e);
    }
    if (seq !== this.localSeq || !this.started) return;
    this.local = list;
    this.localLoading = false;
  }

  async openRemote(path: string): Promise<void> {
    this.remotePath = path;
    this.remoteLoading = true;
    try {
      await this.deps.fsList(this.playId, path);
    } catch (e) {
      logFailure('files: list a remote folder', e);
      if (this.remotePath === path) this.remoteLoading = false;
    }
  }

  /** Asks the host for a file of the shown remote folder. */
  download(entry: FsEntry): void {
    if (!this.started) return;
    const name = entry.name;
    const path = join(this.remotePath, name);
    const queue = this.queue;
    const list = this.transfers;
    const key = list.add('download', name, expectedName(name));
    queue.enqueue(async () => {
      // timed out: the host never began it, or began it and never finished it
      const why = () => (list.get(key)?.xfer === undefined ? t('files.noBegin') : t('files.noEnd'));
      const e = queue.expect(expectedName(name), () => list.fail(key, why()));
      try {
        await this.deps.fsGet(this.playId, path);
      } catch (err) {
        e.cancel();
        list.fail(key, reasonOf(err));
      }
      await e.done;
    });
  }

  /** Sends a file of the shown local folder to the host, into its "Quillory Received". */
  send(entry: FsEntry): void {
    if (!this.started) return;
    const name = entry.name;
    const path = join(this.localPath, name);
    const queue = this.queue;
    const list = this.transfers;
    const key = list.add('send', name, name);
    queue.enqueue(async () => {
      try {
        await this.deps.sendFilePath(this.playId, path);
      } catch (err) {
        list.fail(key, reasonOf(err));
        return;
      }
      list.finish(key);
      if (queue === this.queue && !queue.isDisposed) void this.refreshRemote();
    });
  }

  /** Lists the shown remote folder again, keeping the rows until the new listing comes. */
  async refreshRemote(): Promise<void> {
    try {
      await this.deps.fsList(this.playId, this.remotePath);
    } catch (e) {
      logFailure('files: list a remote folder again', e);
    }
  }

  /** The newest download of `name` that timed out before its transfer began. */
  private lateDownload(name: string) {
    return this.transfers.list.findLast((l) => l.dir === 'download' && l.state === 'failed' && l.xfer === undefined && l.match === name);
  }
}
