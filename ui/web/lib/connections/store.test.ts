import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { t } from '../i18n';
import {
  accessText,
  ConnectionsStore,
  elapsed,
  formatId,
  recordsHere,
  rowIdentity,
  sessionNote,
  type ConnectionsDeps,
  type ConnRow
} from './store.svelte';
import { HostToasts, TOAST_MS } from './toasts.svelte';

function setUp(over: Partial<ConnectionsDeps> = {}) {
  const handlers = new Map<string, (p: unknown) => void>();
  const sent: { cmd: string; args: unknown[] }[] = [];
  let list: unknown[] = [];
  const deps: ConnectionsDeps = {
    listConnections: async () => list,
    hostRecordings: async () => [],
    setViewOnly: async (...args) => void sent.push({ cmd: 'set_view_only', args }),
    disconnectPeer: async (...args) => void sent.push({ cmd: 'disconnect_peer', args }),
    hostSendChat: async (...args) => void sent.push({ cmd: 'host_send_chat', args }),
    chatLog: async () => [],
    annotSessions: async () => [],
    annotClearSession: async () => null,
    on: async (event, h) => {
      handlers.set(event, h as (p: unknown) => void);
      return () => {};
    },
    now: () => Date.now(),
    ...over
  };
  const store = new ConnectionsStore(deps);
  store.init();
  return {
    store,
    sent,
    setList: (l: unknown[]) => (list = l),
    emit: (event: string, p: unknown) => handlers.get(event)!(p),
    settle: () => vi.advanceTimersByTimeAsync(0)
  };
}

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

describe('rows', () => {
  it('a "connected" event for a listed sid adds no row; a refresh keeps the row’s own since', async () => {
    const s = setUp();
    s.setList([{ sid: 4, peer: '111222333', since_ms: 500, view_only: false, mode: 'remote' }]);
    await s.store.refresh();
    expect(s.store.rows.map((r) => [r.sid, r.since])).toEqual([[4, 500]]);
    s.emit('session', { kind: 'connected', peer: '111222333', sid: 4, detail: '' });
    await s.settle();
    expect(s.store.rows.map((r) => [r.sid, r.since])).toEqual([[4, 500]]);

    // a row first seen by its event keeps the event time
    s.setList([
      { sid: 4, peer: '111222333', since_ms: 500, view_only: false, mode: 'remote' },
      { sid: 5, peer: '10.0.0.2:5000', since_ms: 999, view_only: true, mode: 'game', name: 'Bob' }
    ]);
    s.emit('session', { kind: 'connected', peer: '10.0.0.2:5000', sid: 5, detail: '' });
    await s.settle();
    expect(s.store.rows.map((r) => [r.sid, r.since, r.viewOnly, r.mode])).toEqual([
      [4, 500, false, 'remote'],
      [5, 1_000_000, true, 'game']
    ]);
    expect(s.store.names['10.0.0.2:5000']).toBe('Bob');

    s.emit('terminal-access', { sid: 5, kind: 'open' });
    s.emit('fs-access', { sid: 5, kind: 'get', peer: 'x', path: '/a' });
    s.emit('host-recording', { sid: 5, client: true, host: false, file: '' });
    s.emit('session', { kind: 'disconnected', peer: '', sid: 5, detail: '' });
    expect(s.store.rows.map((r) => r.sid)).toEqual([4]);
    expect([s.store.terminals, s.store.fileAccess, s.store.recording]).toEqual([{}, {}, {}]);
  });

  it('several rows of one peer are numbered; one row gets no note', () => {
    const rows = [
      { sid: 1, peer: 'a', since: 0, viewOnly: false, mode: 'remote' as const },
      { sid: 2, peer: 'b', since: 0, viewOnly: false, mode: 'remote' as const },
      { sid: 3, peer: 'a', since: 0, viewOnly: false, mode: 'remote' as const }
    ];
    expect(rows.map((r) => sessionNote(rows, r, t))).toEqual(['session 1/2', '', 'session 2/2']);
  });

  it('terminal counts: a close with no count leaves no entry', () => {
    const s = setUp();
    s.emit('terminal-access', { sid: 3, kind: 'close' });
    expect(s.store.terminals).toEqual({});
    s.emit('terminal-access', { sid: 3, kind: 'open' });
    s.emit('terminal-access', { sid: 3, kind: 'open' });
    s.emit('terminal-access', { sid: 3, kind: 'refused' });
    expect(s.store.terminals).toEqual({ 3: 2 });
    s.emit('terminal-access', { sid: 3, kind: 'close' });
    s.emit('terminal-access', { sid: 3, kind: 'close' });
    expect(s.store.terminals).toEqual({});
  });

  it('pictures and names of events are kept only for device-like peers', () => {
    const s = setUp();
    s.emit('peer-name', { peer: '7', name: 'Session seven' });
    s.emit('peer-name', { peer: '111 222 333', name: 'Ann' });
    s.emit('peer-avatar', { peer: '7', dataUrl: 'data:x' });
    expect(s.store.names).toEqual({ '111 222 333': 'Ann' });
    expect(s.store.avatars).toEqual({});
  });

  it('an avatar event without a picture keeps the picture there is', () => {
    const s = setUp();
    s.emit('peer-avatar', { peer: '111 222 333', dataUrl: 'data:x' });
    s.emit('peer-avatar', { peer: '111 222 333', dataUrl: null });
    expect(s.store.avatars).toEqual({ '111 222 333': 'data:x' });
  });
});

describe('chat', () => {
  it('keeps 200 lines a peer and 32 peers; the 33rd drops the least recent with its unread count', () => {
    const s = setUp();
    for (let i = 0; i < 201; i++) s.emit('host-chat', { peer: 'p0', text: `line ${i}` });
    expect(s.store.history.p0).toHaveLength(200);
    expect(s.store.history.p0[0].text).toBe('line 1');
    expect(s.store.unread.p0).toBe(200);
    for (let i = 1; i < 32; i++) s.emit('host-chat', { peer: `p${i}`, text: 'hi' });
    expect(Object.keys(s.store.history)).toHaveLength(32);
    s.emit('host-chat', { peer: 'p32', text: 'hi' });
    expect(Object.keys(s.store.history)).toHaveLength(32);
    expect(s.store.history.p0).toBeUndefined();
    expect(s.store.unread.p0).toBeUndefined();
    expect(s.store.unreadTotal).toBe(32);
  });

  it('unread stops at 200; a line while the dialog is open is not unread', () => {
    const s = setUp();
    for (let i = 0; i < 205; i++) s.emit('host-chat', { peer: 'a', text: 'x' });
    expect(s.store.unread.a).toBe(200);
    s.store.openChat('a');
    expect(s.store.unread.a).toBe(0);
    s.emit('host-chat', { peer: 'a', text: 'while open' });
    expect(s.store.unread.a).toBe(0);
    s.store.closeChat();
    s.emit('host-chat', { peer: 'a', text: 'after' });
    expect(s.store.unread.a).toBe(1);
  });

  it('the log comes before lines that arrived meanwhile; its peers by last appearance', async () => {
    let release: (v: unknown) => void = () => {};
    const s = setUp({ chatLog: () => new Promise((r) => (release = r)) });
    s.emit('host-chat', { peer: 'b', text: 'live' });
    release([
      ['a', 'one', false],
      ['b', 'two', true],
      ['a', 'three', false]
    ]);
    await s.settle();
    expect(s.store.history).toEqual({
      a: [
        { me: false, text: 'one' },
        { me: false, text: 'three' }
      ],
      b: [
        { me: true, text: 'two' },
        { me: false, text: 'live' }
      ]
    });
  });

  it('a sent line joins the history only after success', async () => {
    const s = setUp();
    const row = { sid: 2, peer: 'a', since: 0, viewOnly: false, mode: 'remote' as const };
    await s.store.sendChat(row, 'hello');
    expect(s.sent).toEqual([{ cmd: 'host_send_chat', args: [2, 'hello'] }]);
    expect(s.store.history.a).toEqual([{ me: true, text: 'hello' }]);
    const failing = setUp({ hostSendChat: () => Promise.reject('gone') });
    await expect(failing.store.sendChat(row, 'x')).rejects.toBe('gone');
    expect(failing.store.history).toEqual({});
  });
});

describe('view-only', () => {
  it('a second click while busy sends nothing; a failure sets the control error', async () => {
    const s = setUp();
    s.setList([{ sid: 4, peer: 'a', since_ms: 1, view_only: false, mode: 'remote' }]);
    await s.store.refresh();
    const row = s.store.rows[0];
    const first = s.store.toggleViewOnly(row);
    const second = s.store.toggleViewOnly(row);
    await Promise.all([first, second]);
    expect(s.sent).toEqual([{ cmd: 'set_view_only', args: [4, true] }]);
    expect(s.store.rows[0].viewOnly).toBe(true);

    const failing = setUp({ setViewOnly: () => Promise.reject(new Error('peer gone')) });
    failing.setList([{ sid: 4, peer: 'a', since_ms: 1, view_only: false, mode: 'remote' }]);
    await failing.store.refresh();
    await failing.store.toggleViewOnly(failing.store.rows[0]);
    expect(failing.store.controlError).toBe('peer gone');
    expect(t('conns.controlFailed', { detail: failing.store.controlError })).toBe('Could not change remote control: peer gone');
    expect(failing.store.controlBusy).toEqual({});
  });
});

describe('formats', () => {
  it.each([
    [0, '0s'],
    [59_999, '59s'],
    [60_000, '1m'],
    [3_599_000, '59m'],
    [3_660_000, '1h 1m'],
    [-5_000, '0s']
  ])('elapsed %d ms', (ms, text) => expect(elapsed(0, ms, t)).toBe(text));

  it('ids', () => {
    expect([formatId('111222333'), formatId(' 111 222 333 '), formatId(' 10.0.0.2:5 '), formatId('12345')]).toEqual([
      '111 222 333',
      '111 222 333',
      '10.0.0.2:5',
      '12345'
    ]);
  });
});

describe('what a row tells of its viewer', () => {
  const row = (sid: number, peer: string): ConnRow => ({ sid, peer, since: 0, viewOnly: false, mode: 'remote' });

  it('marks a recording viewer on the first of its rows, whichever of its sessions records', () => {
    const rows = [row(1, 'vm'), row(2, 'desk'), row(3, 'vm')];
    const recording = { 3: { sid: 3, client: true, host: false, file: '' }, 2: { sid: 2, client: false, host: true, file: '' } };
    expect(rows.map((r) => recordsHere(rows, recording, r))).toEqual([true, false, false]);
    expect(rows.map((r) => recordsHere(rows, {}, r))).toEqual([false, false, false]);
  });

  it('names a viewer known only by its address by the id it reported, marked as its own claim', () => {
    const cases: [string, string | undefined, boolean, ReturnType<typeof rowIdentity>][] = [
      ['10.81.0.3:58111', '123456789', true, { line: '', title: '10.81.0.3:58111', claimed: true }],
      ['[fd00::3]:58111', '123456789', false, { line: '', title: '[fd00::3]:58111', claimed: true }],
      ['10.81.0.3:58111', undefined, true, { line: '10.81.0.3:58111', title: '', claimed: true }],
      ['10.81.0.3:58111', undefined, false, { line: '10.81.0.3:58111', title: '', claimed: false }],
      ['111 222 333', '123456789', true, { line: '111 222 333', title: '', claimed: false }]
    ];
    for (const [peer, reported, named, want] of cases) expect(rowIdentity(row(1, peer), reported, named), peer).toEqual(want);
  });

  it('tells a clipboard item the viewer got from this computer’s side, files as before', () => {
    const cases: [string, string, string][] = [
      ['get', 'clipboard image 120×80', 'vm took the clipboard image 120×80'],
      ['get', 'clipboard text (12 characters)', 'vm took the clipboard text (12 characters)'],
      ['get', 'clipboard image 120×80.png', 'Downloaded: clipboard image 120×80.png'],
      ['get', '', 'Downloaded: ~'],
      ['denied', '.ssh/id', 'Asked for a protected file (refused): .ssh/id'],
      ['list', 'Documents', 'Browses your files: Documents']
    ];
    for (const [kind, path, want] of cases) expect(accessText({ kind, path }, 'vm', t)).toBe(want);
  });

  it('keeps where a viewer’s drop went until the session ends', async () => {
    const s = setUp();
    s.setList([{ sid: 6, peer: '111222333', since_ms: 500, view_only: false, mode: 'remote', name: 'vm' }]);
    await s.store.refresh();
    s.emit('session', { kind: 'drop', peer: 'vm', sid: 6, detail: '1 files in /home/u/.cache/quillory/drops/3' });
    s.emit('session', { kind: 'drop', peer: 'vm', sid: 7, detail: 'something else' });
    expect(s.store.drops).toEqual({ 6: { n: 1, path: '/home/u/.cache/quillory/drops/3' } });
    expect(t('host.dropOne', { peer: 'vm', path: s.store.drops[6].path })).toBe(
      'vm dropped 1 file on this screen. It is kept in /home/u/.cache/quillory/drops/3'
    );
    s.emit('session', { kind: 'disconnected', peer: 'vm', sid: 6, detail: '' });
    expect(s.store.drops).toEqual({});
  });
});

describe('host toasts', () => {
  it('at most four; each goes after 9 s; a second batch of a box merges and restarts its time', async () => {
    const toasts = new HostToasts();
    for (let i = 0; i < 5; i++) toasts.add({ kind: 'chat', peer: 'a', text: `m${i}` });
    expect(toasts.shown.map((x) => x.text)).toEqual(['m1', 'm2', 'm3', 'm4']);
    toasts.dispose();

    toasts.add({ kind: 'box', peer: 'Ann', text: 'a.txt', box: 'h:4', n: 1 });
    await vi.advanceTimersByTimeAsync(TOAST_MS - 1_000);
    toasts.add({ kind: 'box', peer: 'Ann', text: 'b.txt, c.txt', box: 'h:4', n: 2 });
    toasts.add({ kind: 'box', peer: 'Bob', text: 'd.txt', box: 'h:5', n: 1 });
    expect(toasts.shown.map((x) => [x.box, x.n, x.text])).toEqual([
      ['h:4', 3, 'a.txt, b.txt, c.txt'],
      ['h:5', 1, 'd.txt']
    ]);
    await vi.advanceTimersByTimeAsync(TOAST_MS - 1);
    expect(toasts.shown).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(toasts.shown).toEqual([]);
  });
});
