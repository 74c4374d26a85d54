// The two-pane file browser of one viewer session: this computer's folders and the host's, with
// downloads from the host and sends to it through one transfer queue.
//
//   const b = new FileBrowser(playId);
//   b.start();
//   await b.openRemote('Documents');
//   b.download({ name: 'a.txt', dir: false, size: 3 });
//   b.stop();
//
// Paths are relative to the home folder, parts joined with "/", '' being home. Runs on the
// page's script thread; nothing is applied after `stop`.

import { t } from '../i18n';
import { api } from '../ipc/commands';
import { events, type Unsubscribe } from '../ipc/events';
import type { FsEntry } from '../ipc/types';
import { DownloadQueue, expectedName } from './queue';

/** A notice stays this long. */
export const NOTICE_MS = 2_600;

export interface BrowserDeps {
  localLs(path: string): Promise<unknown>;
  fsList(id: number, path: string): Promise<unknown>;
  fsGet(id: number, path: string): Promise<unknown>;
  sendFilePath(id: number, path: string): Promise<unknown>;
  onFsEntries(h: (p: { id: number; path: string; entries: FsEntry[] }) => void): Promise<Unsubscribe>;
  onFileBegin(h: (p: { peer: string; name: string; xferId: number }) => void): Promise<Unsubscribe>;
  onFileRecv(h: (p: { peer: string; name: string; ok: boolean; xferId: number }) => void): Promise<Unsubscribe>;
}

export const pageDeps: BrowserDeps = {
  localLs: (path) => api.localLs(path),
  fsList: (id, path) => api.fsList(id, path),
  fsGet: (id, path) => api.fsGet(id, path),
  sendFilePath: (id, path) => api.sendFilePath(id, path),
  onFsEntries: (h) => events.onFsEntries(h),
  onFileBegin: (h) => events.onFileBegin(h),
  onFileRecv: (h) => events.onFileRecv(h)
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
  notice = $state('');

  private queue = new DownloadQueue();
  private subs: Promise<Unsubscribe>[] = [];
  private localSeq = 0;
  private started = false;
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    readonly playId: number,
    private readonly deps: BrowserDeps = pageDeps
  ) {}

  /** Subscribes the events and lists both home folders. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.queue = new DownloadQueue();
    this.notice = '';
    const d = this.deps;
    const peer = String(this.playId);
    this.subs = [
      d.onFsEntries((p) => {
        if (Number(p.id) !== this.playId || p.path !== this.remotePath || !this.started) return;
        this.remote = entries(p.entries);
        this.remoteLoading = false;
      }),
      d.onFileBegin((p) => {
        if (String(p.peer) === peer) this.queue.begin(String(p.name), Number(p.xferId));
      }),
      d.onFileRecv((p) => {
        if (String(p.peer) !== peer) return;
        const name = String(p.name);
        this.show(p.ok ? t('files.downloaded', { name }) : t('files.downloadFail', { name }));
        this.queue.complete(Number(p.xferId));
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
    clearTimeout(this.noticeTimer);
    this.notice = '';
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
    } catch {
      // an unreadable folder lists as empty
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
    } catch {
      if (this.remotePath === path) this.remoteLoading = false;
    }
  }

  /** Asks the host for a file of the shown remote folder. */
  download(entry: FsEntry): void {
    const name = entry.name;
    const path = join(this.remotePath, name);
    const queue = this.queue;
    this.show(t('files.downloading', { name }));
    queue.enqueue(async () => {
      const e = queue.expect(expectedName(name), () => this.show(t('files.downloadFail', { name })));
      try {
        await this.deps.fsGet(this.playId, path);
      } catch {
        e.cancel();
        if (queue === this.queue && !queue.isDisposed) this.show(t('files.downloadFail', { name }));
      }
      await e.done;
    });
  }

  /** Sends a file of the shown local folder to the host. */
  send(entry: FsEntry): void {
    const name = entry.name;
    const path = join(this.localPath, name);
    const queue = this.queue;
    this.show(t('session.fileSending', { name }));
    queue.enqueue(async () => {
      let ok = true;
      try {
        await this.deps.sendFilePath(this.playId, path);
      } catch {
        ok = false;
      }
      if (queue === this.queue && !queue.isDisposed) this.show(ok ? t('session.fileSent', { name }) : t('session.fileError', { name }));
    });
  }

  private show(text: string): void {
    if (!this.started) return;
    this.notice = text;
    clearTimeout(this.noticeTimer);
    this.noticeTimer = setTimeout(() => (this.notice = ''), NOTICE_MS);
  }
}
