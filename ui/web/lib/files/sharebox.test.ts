import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ShareBoxStore, tileHue, tileText, type NewFiles, type ShareBoxDeps } from './sharebox.svelte';

type Call = { cmd: string; args: unknown[] };

function setUp(over: Partial<ShareBoxDeps> = {}) {
  const handlers = new Map<string, (p: unknown) => void>();
  const calls: Call[] = [];
  let state: unknown = { host: false, id: 3, mine: [], theirs: [] };
  const deps: ShareBoxDeps = {
    boxState: async (...args) => (calls.push({ cmd: 'box_state', args }), structuredClone(state)),
    boxAdd: async (host, id, paths) => (
      calls.push({ cmd: 'box_add', args: [host, id, paths] }),
      { box: { host, id, mine: paths.map((p, i) => ({ id: i + 1, name: p, size: 1 })), theirs: [] }, skipped: 1 }
    ),
    boxRemove: async (host, id, item) => (calls.push({ cmd: 'box_remove', args: [host, id, item] }), { host, id, mine: [], theirs: [] }),
    boxGet: async (...args) => (calls.push({ cmd: 'box_get', args }), null),
    pickFiles: async () => [],
    on: async (event, h) => (handlers.set(event, h as (p: unknown) => void), () => {}),
    preview: false,
    ...over
  };
  const store = new ShareBoxStore(deps);
  store.ensure();
  const notices: NewFiles[] = [];
  store.onNewFiles((n) => notices.push(n));
  return {
    store,
    calls,
    notices,
    setState: (s: unknown) => (state = s),
    emit: (event: string, p: unknown) => handlers.get(event)!(p)
  };
}

const item = (id: number, name: string, size = 1000) => ({ id, name, size });

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

describe('new-files notices', () => {
  it('a second load with the same items raises none; one new peer item raises exactly one', async () => {
    const s = setUp();
    s.setState({ host: false, id: 3, mine: [], theirs: [item(1, 'a.txt')] });
    await s.store.load(false, 3);
    expect(s.notices).toEqual([{ host: false, id: 3, items: [item(1, 'a.txt')] }]);
    await s.store.load(false, 3);
    expect(s.notices).toHaveLength(1);
    s.emit('share-box', { host: false, id: 3, mine: [item(7, 'mine.txt')], theirs: [item(1, 'a.txt'), item(2, 'b.txt')] });
    expect(s.notices).toHaveLength(2);
    expect(s.notices[1]).toEqual({ host: false, id: 3, items: [item(2, 'b.txt')] });
    expect(s.store.get(false, 3).mine).toEqual([item(7, 'mine.txt')]);
  });

  it('a box never loaded reads empty; host and viewer boxes of one id are apart', async () => {
    const s = setUp();
    s.emit('share-box', { host: true, id: 3, mine: [], theirs: [item(1, 'h.txt')] });
    expect(s.store.get(false, 3)).toEqual({ host: false, id: 3, mine: [], theirs: [] });
    expect(s.store.get(true, 3).theirs).toEqual([item(1, 'h.txt')]);
  });

  it('a failed load keeps the previous view', async () => {
    const failing = setUp({ boxState: async () => Promise.reject('gone') });
    failing.emit('share-box', { host: false, id: 3, mine: [item(1, 'x')], theirs: [] });
    await failing.store.load(false, 3);
    expect(failing.store.get(false, 3).mine).toEqual([item(1, 'x')]);
  });
});

describe('adding', () => {
  it('an empty pick makes no call; a pick adds, stores the box without a notice and answers the skipped count', async () => {
    const s = setUp();
    expect(await s.store.pickAndAdd(false, 3)).toBe(0);
    expect(s.calls).toEqual([]);

    const picked = setUp({ pickFiles: async () => ['/tmp/a.pdf'] });
    expect(await picked.store.pickAndAdd(false, 3)).toBe(1);
    expect(picked.calls).toEqual([{ cmd: 'box_add', args: [false, 3, ['/tmp/a.pdf']] }]);
    expect(picked.store.get(false, 3).mine.map((i) => i.name)).toEqual(['/tmp/a.pdf']);
    expect(picked.notices).toEqual([]);
  });

  it('a failed picker counts as no paths', async () => {
    const s = setUp({ pickFiles: async () => Promise.reject('no portal') });
    expect(await s.store.pickAndAdd(false, 3)).toBe(0);
    expect(s.calls).toEqual([]);
  });
});

describe('downloads', () => {
  it('completes by the numbered form of the name, not by another spelling', async () => {
    const cases: [string, boolean][] = [
      ['report.pdf', true],
      ['report (1).pdf', true],
      ['report-1.pdf', false],
      ['report (1).txt', false]
    ];
    for (const [saved, done] of cases) {
      const s = setUp();
      await s.store.download(false, 3, item(5, 'report.pdf'), '3');
      s.emit('file-recv', { peer: '3', name: saved, bytes: 1000, ok: true, xferId: 1 });
      expect(s.store.downloadState(false, 3, 5)?.state, saved).toBe(done ? 'done' : 'downloading');
      if (done) expect(s.store.downloadState(false, 3, 5)?.savedAs).toBe(saved);
    }
  });

  it('a file of another peer completes nothing', async () => {
    const s = setUp();
    await s.store.download(false, 3, item(5, 'report.pdf'), '3');
    s.emit('file-recv', { peer: '4', name: 'report.pdf', bytes: 1000, ok: true, xferId: 1 });
    expect(s.store.downloadState(false, 3, 5)?.state).toBe('downloading');
  });

  it('5,000,000 bytes fail after 130 s without progress; each progress event re-arms for the rest', async () => {
    const s = setUp();
    await s.store.download(false, 3, item(5, 'big.iso', 5_000_000), '3');
    await vi.advanceTimersByTimeAsync(129_999);
    expect(s.store.downloadState(false, 3, 5)?.state).toBe('downloading');
    await vi.advanceTimersByTimeAsync(1);
    expect(s.store.downloadState(false, 3, 5)?.state).toBe('failed');

    const p = setUp();
    await p.store.download(false, 3, item(5, 'big.iso', 5_000_000), '3');
    await vi.advanceTimersByTimeAsync(120_000);
    // 2,500,000 left: 30 s + 50 s from now
    p.emit('file-progress', { peer: '3', name: 'big.iso', received: 2_500_000, total: 0, xferId: 1 });
    expect(p.store.downloadState(false, 3, 5)).toMatchObject({ received: 2_500_000, size: 5_000_000 });
    await vi.advanceTimersByTimeAsync(79_999);
    expect(p.store.downloadState(false, 3, 5)?.state).toBe('downloading');
    await vi.advanceTimersByTimeAsync(1);
    expect(p.store.downloadState(false, 3, 5)?.state).toBe('failed');
    // a completion after the time-out changes nothing
    p.emit('file-recv', { peer: '3', name: 'big.iso', bytes: 5_000_000, ok: true, xferId: 1 });
    expect(p.store.downloadState(false, 3, 5)?.state).toBe('failed');
  });

  it('a failed box_get fails the download at once', async () => {
    const s = setUp({ boxGet: async () => Promise.reject('no such item') });
    await s.store.download(false, 3, item(5, 'a.txt'), '3');
    expect(s.store.downloadState(false, 3, 5)?.state).toBe('failed');
  });

  it('Download all runs one after another and skips the done ones; waiting counts what is not done', async () => {
    const s = setUp();
    const list = [item(1, 'one.txt'), item(2, 'two.txt'), item(3, 'three.txt')];
    s.emit('share-box', { host: false, id: 3, mine: [], theirs: list });
    await s.store.download(false, 3, list[1], '3');
    s.emit('file-recv', { peer: '3', name: 'two.txt', bytes: 1, ok: true, xferId: 1 });
    expect(s.store.waiting(false, 3)).toBe(2);

    const all = s.store.downloadAll(false, 3, list, '3');
    await vi.advanceTimersByTimeAsync(0);
    const gets = () => s.calls.filter((c) => c.cmd === 'box_get').map((c) => c.args[2]);
    expect(gets()).toEqual([2, 1]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(gets()).toEqual([2, 1]);
    s.emit('file-recv', { peer: '3', name: 'one.txt', bytes: 1, ok: true, xferId: 2 });
    await vi.advanceTimersByTimeAsync(250);
    expect(gets()).toEqual([2, 1, 3]);
    s.emit('file-recv', { peer: '3', name: 'three.txt', bytes: 1, ok: false, xferId: 3 });
    await vi.advanceTimersByTimeAsync(250);
    await all;
    expect(s.store.waiting(false, 3)).toBe(1);
    expect(s.store.downloadState(false, 3, 3)?.state).toBe('failed');
  });

  it('the preview simulates eight steps of progress and is done on the ninth tick', async () => {
    const s = setUp({ preview: true });
    await s.store.download(false, 1, item(5, 'plan.pdf', 800), '1');
    await vi.advanceTimersByTimeAsync(300 * 4);
    expect(s.store.downloadState(false, 1, 5)).toMatchObject({ state: 'downloading', received: 400 });
    await vi.advanceTimersByTimeAsync(300 * 5);
    expect(s.store.downloadState(false, 1, 5)).toMatchObject({ state: 'done', savedAs: 'plan.pdf' });
    expect(s.calls).toEqual([]);
  });
});

describe('tiles', () => {
  it('show a short extension in capitals, else "·"', () => {
    const cases: [string, string][] = [
      ['report.pdf', 'PDF'],
      ['archive.tar.gz', 'GZ'],
      ['Makefile', '·'],
      ['.bashrc', '·'],
      ['db.backup1', '·'],
      ['notes.', '·'],
      ['clip.webm5', 'WEBM5']
    ];
    for (const [name, text] of cases) expect(tileText(name), name).toBe(text);
  });

  it('hue is h × 31 + code mod 360 over the characters', () => {
    expect(tileHue('')).toBe(0);
    expect(tileHue('a')).toBe(97);
    expect(tileHue('ab')).toBe((97 * 31 + 98) % 360);
  });
});
