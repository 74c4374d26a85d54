import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FsEntry } from '../ipc/types';
import { FileBrowser, type BrowserDeps } from './browser.svelte';
import { DownloadQueue, browserSize, expectedName } from './queue';
import { ReceivedFiles } from './received.svelte';
import { lineText } from './transfers.svelte';

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('received files', () => {
  it('keep the newest 20: the 21st drops the oldest', async () => {
    let emit: (p: { name: string; peer: string; bytes: number; ok: boolean }) => void = () => {};
    const list = new ReceivedFiles({ onFileRecv: async (h) => ((emit = h), () => {}), now: () => Date.now(), preview: false });
    list.ensure();
    for (let i = 1; i <= 21; i++) emit({ name: `f${i}`, peer: '1', bytes: i, ok: true });
    expect(list.received).toHaveLength(20);
    expect(list.received[0]).toEqual({ name: 'f21', peer: '1', bytes: 21, ok: true, at: 1_000_000 });
    expect(list.received.at(-1)!.name).toBe('f2');
  });

  it('the preview shows its three demonstration entries only with filesPage, newest first', async () => {
    const cases: [boolean, string, string[]][] = [
      [true, '?filesPage', ['backup.tar', 'site-photo.jpg', 'quarterly-report.pdf']],
      [true, '?filesPage=1&theme=dark', ['backup.tar', 'site-photo.jpg', 'quarterly-report.pdf']],
      [true, '?theme=dark', []],
      [false, '?filesPage', []]
    ];
    for (const [preview, query, names] of cases) {
      const list = new ReceivedFiles({ onFileRecv: async () => () => {}, now: () => Date.now(), preview, query: () => new URLSearchParams(query) });
      list.ensure();
      expect(list.received.map((f) => f.name), `${preview} ${query}`).toEqual(names);
    }
    let emit: (p: { name: string; peer: string; bytes: number; ok: boolean }) => void = () => {};
    const list = new ReceivedFiles({ onFileRecv: async (h) => ((emit = h), () => {}), now: () => Date.now(), preview: true, query: () => new URLSearchParams('?filesPage') });
    list.ensure();
    expect(list.received).toEqual([
      { name: 'backup.tar', bytes: 0, ok: false, peer: '552918604', at: 1_000_000 - 30_000 },
      { name: 'site-photo.jpg', bytes: 402_113, ok: true, peer: '552918604', at: 1_000_000 - 140_000 },
      { name: 'quarterly-report.pdf', bytes: 1_843_200, ok: true, peer: '552918604', at: 1_000_000 - 320_000 }
    ]);
    await settle();
    emit({ name: 'notes.txt', peer: '2', bytes: 12, ok: true });
    expect(list.received.map((f) => f.name)).toEqual(['notes.txt', 'backup.tar', 'site-photo.jpg', 'quarterly-report.pdf']);
  });

  it('open selects the box when given and shows the Files view', () => {
    const list = new ReceivedFiles({ onFileRecv: async () => () => {}, now: () => 0, preview: false });
    let shown = 0;
    list.bind(() => shown++);
    list.openBox(true, 4);
    expect([list.selected, shown]).toEqual(['h:4', 1]);
    list.open();
    expect([list.selected, shown]).toEqual(['h:4', 2]);
  });
});

describe('download queue', () => {
  it('of seven tasks six run, the seventh starts when one ends', async () => {
    const q = new DownloadQueue();
    const started: number[] = [];
    const finish: (() => void)[] = [];
    for (let i = 1; i <= 7; i++) q.enqueue(() => new Promise<void>((r) => (started.push(i), (finish[i] = r))));
    await settle();
    expect(started).toEqual([1, 2, 3, 4, 5, 6]);
    finish[3]();
    await settle();
    expect(started).toEqual([1, 2, 3, 4, 5, 6, 7]);
  });

  it('a failing task frees its place too', async () => {
    const q = new DownloadQueue();
    const started: number[] = [];
    for (let i = 1; i <= 6; i++) q.enqueue(() => (started.push(i), i === 2 ? Promise.reject(new Error('x')) : new Promise(() => {})));
    q.enqueue(async () => void started.push(7));
    await settle();
    expect(started).toEqual([1, 2, 3, 4, 5, 6, 7]);
  });

  it('matches two expectations of one name to transfers in the order asked', async () => {
    const q = new DownloadQueue();
    const ended: string[] = [];
    const first = q.expect('a.txt', () => ended.push('first timed out'));
    const second = q.expect('a.txt', () => ended.push('second timed out'));
    void first.done.then(() => ended.push('first'));
    void second.done.then(() => ended.push('second'));
    q.begin('a.txt', 10);
    q.begin('a.txt', 11);
    q.complete(11);
    await settle();
    expect(ended).toEqual(['second']);
    q.complete(10);
    await settle();
    expect(ended).toEqual(['second', 'first']);
  });

  it('times out 30 s before the transfer begins and 120 s after; cancel calls nothing', async () => {
    const q = new DownloadQueue();
    const timedOut: string[] = [];
    q.expect('never.txt', () => timedOut.push('never'));
    q.expect('slow.txt', () => timedOut.push('slow'));
    q.expect('gone.txt', () => timedOut.push('gone')).cancel();
    await vi.advanceTimersByTimeAsync(29_999);
    q.begin('slow.txt', 5);
    await vi.advanceTimersByTimeAsync(1);
    expect(timedOut).toEqual(['never']);
    await vi.advanceTimersByTimeAsync(119_998);
    expect(timedOut).toEqual(['never']);
    await vi.advanceTimersByTimeAsync(1);
    expect(timedOut).toEqual(['never', 'slow']);
    q.begin('gone.txt', 6); // the cancelled one is not waiting any more
    q.complete(6);
  });

  it('a second begin of a bound transfer ends the first as timed out', async () => {
    const q = new DownloadQueue();
    const timedOut: string[] = [];
    q.expect('a', () => timedOut.push('a'));
    q.expect('b', () => timedOut.push('b'));
    q.begin('a', 1);
    q.begin('b', 1);
    expect(timedOut).toEqual(['a']);
  });

  it('dispose drops waiting tasks, ends expectations silently and refuses new work', async () => {
    const q = new DownloadQueue();
    const started: number[] = [];
    for (let i = 1; i <= 7; i++) q.enqueue(() => (started.push(i), new Promise(() => {})));
    const timedOut: string[] = [];
    const e = q.expect('a', () => timedOut.push('a'));
    q.dispose();
    await e.done;
    q.enqueue(async () => void started.push(8));
    await vi.advanceTimersByTimeAsync(200_000);
    expect(started).toEqual([1, 2, 3, 4, 5, 6]);
    expect(timedOut).toEqual([]);
    await q.expect('b', () => timedOut.push('b')).done;
  });

  it('expects the saved name of a request', () => {
    const cases: [string, string][] = [
      ['a.txt', 'a.txt'],
      ['docs/b.txt', 'b.txt'],
      ['dir\\c.txt', 'c.txt'],
      ['  d.txt  ', 'd.txt'],
      ['e\u0001.txt', 'e.txt'],
      ['   ', 'dosya'],
      ['.', 'dosya'],
      ['..', 'dosya'],
      ['x/', 'dosya']
    ];
    for (const [path, name] of cases) expect(expectedName(path), JSON.stringify(path)).toBe(name);
  });

  it('shows browser sizes with one decimal above bytes', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [2048, '2.0 KB'],
      [1_572_864, '1.5 MB'],
      [5 * 1024 ** 4, '5120.0 GB']
    ];
    for (const [n, text] of cases) expect(browserSize(n)).toBe(text);
  });
});

function browserSetUp(over: Partial<BrowserDeps> = {}) {
  const handlers = new Map<string, (p: never) => void>();
  const calls: [string, ...unknown[]][] = [];
  const deps: BrowserDeps = {
    localLs: async (path) => (calls.push(['local_ls', path]), [{ name: 'notes.txt', dir: false, size: 2048 }]),
    fsList: async (id, path) => void calls.push(['fs_list', id, path]),
    fsGet: async (id, path) => void calls.push(['fs_get', id, path]),
    sendFilePath: async (id, path) => void calls.push(['send_file_path', id, path]),
    onFsEntries: async (h) => (handlers.set('fs-entries', h as never), () => {}),
    onFileBegin: async (h) => (handlers.set('file-begin', h as never), () => {}),
    onFileRecv: async (h) => (handlers.set('file-recv', h as never), () => {}),
    onFileProgress: async (h) => (handlers.set('file-progress', h as never), () => {}),
    onFileSendProgress: async (h) => (handlers.set('file-send-progress', h as never), () => {}),
    now: () => Date.now(),
    ...over
  };
  const b = new FileBrowser(7, deps);
  b.start();
  return {
    b,
    calls,
    emit: (event: string, p: unknown) => handlers.get(event)!(p as never),
    lines: () => b.transfers.list.map(lineText)
  };
}

const MB = 1024 * 1024;

const file = (name: string): FsEntry => ({ name, dir: false, size: 10 });

describe('file browser', () => {
  it('lists both home folders at start and ignores entries of a folder no longer shown', async () => {
    const s = browserSetUp();
    await settle();
    expect(s.calls).toEqual([
      ['local_ls', ''],
      ['fs_list', 7, '']
    ]);
    expect(s.b.local.map((e) => e.name)).toEqual(['notes.txt']);
    void s.b.openRemote('Documents');
    s.emit('fs-entries', { id: 7, path: '', entries: [file('old')] });
    s.emit('fs-entries', { id: 8, path: 'Documents', entries: [file('other session')] });
    expect([s.b.remoteLoading, s.b.remote]).toEqual([true, []]);
    s.emit('fs-entries', { id: 7, path: 'Documents', entries: [file('a.txt')] });
    expect([s.b.remoteLoading, s.b.remote.map((e) => e.name)]).toEqual([false, ['a.txt']]);
  });

  it('applies only the latest local listing', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const s = browserSetUp({ localLs: (path) => new Promise((r) => answers.push((v) => r(v ?? path))) });
    void s.b.openLocal('A');
    answers[1]([file('from A')]);
    answers[0]([file('from home')]);
    await settle();
    expect(s.b.local.map((e) => e.name)).toEqual(['from A']);
  });

  it('downloads into the remote path with a line fed by its progress events, and the line stays', async () => {
    const s = browserSetUp();
    await settle();
    void s.b.openRemote('Documents');
    s.b.download(file('a.txt'));
    expect(s.lines()).toEqual(['Downloading a.txt…']);
    await settle();
    expect(s.calls.at(-1)).toEqual(['fs_get', 7, 'Documents/a.txt']);
    s.emit('file-begin', { peer: '7', name: 'a.txt', xferId: 3 });
    s.emit('file-progress', { peer: '7', name: 'a.txt', received: 0, total: 100 * MB, xferId: 3 });
    await vi.advanceTimersByTimeAsync(2_000);
    s.emit('file-progress', { peer: '7', name: 'a.txt', received: 20 * MB, total: 100 * MB, xferId: 3 });
    s.emit('file-progress', { peer: '8', name: 'a.txt', received: 90 * MB, total: 100 * MB, xferId: 3 }); // another play's
    s.emit('file-progress', { peer: '7', name: 'a.txt', received: 90 * MB, total: 100 * MB, xferId: 4 }); // another transfer
    expect(s.lines()).toEqual(['Downloading a.txt… 20.0 MB of 100.0 MB · 10.0 MB/s · 8 s left']);
    s.emit('file-recv', { peer: '7', name: 'a (1).txt', ok: true, xferId: 3, bytes: 100 * MB });
    expect(s.lines()).toEqual(['a (1).txt downloaded to “Quillory Received”']);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(s.lines()).toEqual(['a (1).txt downloaded to “Quillory Received”']);
  });

  it('a failed download says why, and a file that arrives after its time-out is downloaded', async () => {
    const cases: [string, Partial<BrowserDeps>, (s: ReturnType<typeof browserSetUp>) => Promise<unknown>, string][] = [
      ['fs_get fails', { fsGet: async () => Promise.reject('dosya istenemedi') }, settle, 'Could not download a.txt: dosya istenemedi'],
      ['never begun', {}, () => vi.advanceTimersByTimeAsync(30_000), 'Could not download a.txt: the host did not start sending it'],
      [
        'begun, never finished',
        {},
        async (s) => {
          await settle();
          s.emit('file-begin', { peer: '7', name: 'a.txt', xferId: 3 });
          await vi.advanceTimersByTimeAsync(120_000);
        },
        'Could not download a.txt: it did not finish within 2 minutes'
      ],
      [
        'not whole',
        {},
        async (s) => {
          await settle();
          s.emit('file-begin', { peer: '7', name: 'a.txt', xferId: 3 });
          s.emit('file-recv', { peer: '7', name: 'a.txt', ok: false, xferId: 3, bytes: 0 });
        },
        'Could not download a.txt: it did not arrive whole'
      ]
    ];
    for (const [what, deps, run, line] of cases) {
      const s = browserSetUp(deps);
      s.b.download(file('a.txt'));
      await run(s);
      expect(s.lines(), what).toEqual([line]);
    }
    const late = browserSetUp();
    late.b.download(file('a.txt'));
    await vi.advanceTimersByTimeAsync(30_000);
    late.emit('file-recv', { peer: '7', name: 'a.txt', ok: true, xferId: 9, bytes: 10 });
    expect(late.lines()).toEqual(['a.txt downloaded to “Quillory Received”']);
  });

  it('a send shows bytes, rate and time left from its own events, stays when done, and lists the remote folder again', async () => {
    let finish!: () => void;
    const s = browserSetUp({
      sendFilePath: (id, path) => (s.calls.push(['send_file_path', id, path]), new Promise<void>((r) => (finish = r)))
    });
    await settle();
    await s.b.openLocal('Pictures');
    void s.b.openRemote('Documents');
    s.emit('fs-entries', { id: 7, path: 'Documents', entries: [file('old.txt')] });
    s.b.send(file('p.png'));
    expect(s.lines()).toEqual(['Sending p.png…']);
    await settle();
    expect(s.calls.at(-1)).toEqual(['send_file_path', 7, 'Pictures/p.png']);
    s.emit('file-send-progress', { peer: '7', name: 'p.png', received: 0, total: 200 * MB, xferId: 12 });
    await vi.advanceTimersByTimeAsync(1_000);
    s.emit('file-send-progress', { peer: '7', name: 'p.png', received: 20 * MB, total: 200 * MB, xferId: 12 });
    s.emit('file-send-progress', { peer: '8', name: 'p.png', received: 150 * MB, total: 200 * MB, xferId: 12 });
    expect(s.lines()).toEqual(['Sending p.png… 20.0 MB of 200.0 MB · 20.0 MB/s · 9 s left']);
    expect(s.calls.filter((c) => c[0] === 'fs_list')).toHaveLength(2);
    finish();
    await settle();
    expect(s.lines()).toEqual(['p.png sent']);
    // the host's pane asked again, its rows kept meanwhile
    expect(s.calls.filter((c) => c[0] === 'fs_list').at(-1)).toEqual(['fs_list', 7, 'Documents']);
    expect([s.b.remoteLoading, s.b.remote.map((e) => e.name)]).toEqual([false, ['old.txt']]);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(s.lines()).toEqual(['p.png sent']);
  });

  it('a failed send says why and stays; two sends of one name take their transfers in order', async () => {
    const f = browserSetUp({ sendFilePath: async () => Promise.reject("couldn't send the file") });
    f.b.send(file('p.png'));
    await settle();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(f.lines()).toEqual(["Could not send p.png: couldn't send the file"]);
    expect(f.calls.filter((c) => c[0] === 'fs_list')).toHaveLength(1);

    const s = browserSetUp({ sendFilePath: () => new Promise(() => {}) });
    s.b.send(file('p.png'));
    s.b.send(file('p.png'));
    await settle();
    s.emit('file-send-progress', { peer: '7', name: 'p.png', received: 1 * MB, total: 4 * MB, xferId: 1 });
    s.emit('file-send-progress', { peer: '7', name: 'p.png', received: 3 * MB, total: 4 * MB, xferId: 2 });
    s.emit('file-send-progress', { peer: '7', name: 'p.png', received: 2 * MB, total: 4 * MB, xferId: 1 });
    expect(s.b.transfers.list.map((l) => [l.xfer, l.bytes])).toEqual([
      [1, 2 * MB],
      [2, 3 * MB]
    ]);
  });

  it('after stop nothing is shown and no new work runs', async () => {
    const s = browserSetUp();
    await settle();
    s.b.stop();
    s.b.download(file('a.txt'));
    s.b.send(file('b.txt'));
    await settle();
    expect(s.lines()).toEqual([]);
    expect(s.calls.filter((c) => c[0] === 'fs_get' || c[0] === 'send_file_path')).toEqual([]);
  });
});
