// Detach and re-attach between the main window and session windows, with the backend and with
// pop-ups (preview), on fake timers and a scripted window.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { playInfo } from '../sessions/play-info-test-support';
import { SessionsStore } from '../sessions/store.svelte';
import type { TransferState } from '../session/state.svelte';
import { PAYLOAD_FUNCTION, POPUP_BLOCKED, POPUP_CHECK_MS, REATTACH_FUNCTION, SessionMoves, type DetachPayload } from './moves.svelte';

vi.mock('../ipc/invoke', () => ({
  invoke: vi.fn(async () => null),
  shellApi: vi.fn(async () => ({ post: async () => null })),
  previewApi: vi.fn()
}));

const VIEW: TransferState = { controls: null, sidechannels: {} as TransferState['sidechannels'], fit: 'fit', hostAudioSilent: false };

class FakePopup {
  closed = false;
  focused = 0;
  location = { origin: 'http://127.0.0.1:1' };
  close() {
    this.closed = true;
  }
  focus() {
    this.focused++;
  }
}

function fakeWindow(block = false) {
  const target = new EventTarget() as EventTarget & Record<string, unknown>;
  const opened: { url: string; name: string; features: string; popup: FakePopup }[] = [];
  Object.assign(target, {
    location: { origin: 'http://127.0.0.1:1' },
    open: (url: string, name: string, features: string) => {
      if (block) return null;
      const popup = new FakePopup();
      opened.push({ url, name, features, popup });
      return popup;
    }
  });
  const giveBack = (source: unknown, payload: unknown) => (target[REATTACH_FUNCTION] as (w: unknown, p: unknown) => boolean)(source, payload);
  return { win: target as unknown as Window, opened, giveBack, fn: () => target[PAYLOAD_FUNCTION] as (id: number) => unknown };
}

async function setUp(opts: { inShell?: boolean; block?: boolean; detachSession?: (id: number, p: DetachPayload) => Promise<unknown> } = {}) {
  const stopped: number[] = [];
  const store = new SessionsStore({
    inShell: true,
    startRemotePlay: async () => playInfo(12),
    stopStream: async (id) => void stopped.push(id),
    closeSessionWindow: async (id) => moves.closePopup(id),
    onPlayReady: async () => () => {},
    onPlayEnded: async () => () => {},
    recordConnection: () => {},
    startPrefs: () => ({ codec: 'auto', encoder: 'auto', gamepad: true, quality: 'auto', touchpadAsMouse: true })
  });
  const w = fakeWindow(opts.block);
  let error = '';
  const moves: SessionMoves = new SessionMoves({
    sessions: store,
    setError: (t) => (error = t),
    selfId: () => '111222333',
    inShell: opts.inShell ?? false,
    detachSession: opts.detachSession,
    win: w.win
  });
  moves.start();
  const tabId = (await store.startConnect({ name: 'Office', id: '123 456 789' }))!;
  store.markReady(tabId);
  let busy = false;
  moves.register(tabId, { transferState: async () => (busy ? Promise.reject('Wait for the current changes to finish before moving this session.') : VIEW) });
  return { store, moves, w, tabId, error: () => error, stopped, setBusy: (b: boolean) => (busy = b) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('detach through the backend', () => {
  it('sends {session, view, selfId} with the tab marked detached; the Home tab becomes active', async () => {
    const sent: [number, DetachPayload][] = [];
    const s = await setUp({ inShell: true, detachSession: async (id, p) => void sent.push([id, p]) });
    expect(s.store.activeTab).toBe(s.tabId);
    await s.moves.detach(s.tabId);
    expect(sent).toHaveLength(1);
    const [id, payload] = sent[0];
    expect(id).toBe(12);
    expect(Object.keys(payload).sort()).toEqual(['selfId', 'session', 'view']);
    expect(payload.view).toEqual(VIEW);
    expect(payload.selfId).toBe('111222333');
    expect(payload.session).toMatchObject({ tabId: s.tabId, playId: 12, target: { name: 'Office', id: '123 456 789' } });
    expect(s.store.tab(s.tabId)?.detached).toBe(true);
    expect(s.store.activeTab).toBe('home');
  });

  it('a refusing view or a backend failure leaves the tab in place with the text', async () => {
    const s = await setUp({ inShell: true, detachSession: () => Promise.reject('Session already has a window') });
    s.setBusy(true);
    await s.moves.detach(s.tabId);
    expect(s.error()).toBe('Wait for the current changes to finish before moving this session.');
    s.setBusy(false);
    await s.moves.detach(s.tabId);
    expect(s.error()).toBe('Session already has a window');
    expect(s.store.tab(s.tabId)?.detached).toBe(false);
  });

  it('a re-attach in split mode leaves split and activates the tab with its view state', async () => {
    const s = await setUp({ inShell: true, detachSession: async () => null });
    await s.moves.detach(s.tabId);
    s.store.enterSplit('h2');
    expect(s.store.splitMode).toBe('h2');
    const view = { ...VIEW, fit: 'fill' };
    s.moves.reattached({ session: { playId: 12 }, view, selfId: '' });
    expect(s.store.splitMode).toBe('off');
    expect(s.store.tab(s.tabId)?.detached).toBe(false);
    expect(s.store.activeTab).toBe(s.tabId);
    expect(s.moves.saved[s.tabId]).toEqual(view);
  });
});

describe('pop-ups outside the shell', () => {
  it('opens the session pop-up and offers the payload to it', async () => {
    const s = await setUp();
    await s.moves.detach(s.tabId);
    expect(s.w.opened.map((o) => [o.url, o.name, o.features])).toEqual([['/?session=12', 'quillory-session-12', 'popup,width=1100,height=720']]);
    expect(s.w.fn()(12)).toMatchObject({ view: VIEW, selfId: '111222333' });
    expect(s.w.fn()(13)).toBeNull();
    s.moves.focus(s.store.tab(s.tabId)!);
    expect(s.w.opened[0].popup.focused).toBe(1);
  });

  it('a blocked pop-up fails the detach with its text and drops the copy', async () => {
    const s = await setUp({ block: true });
    await s.moves.detach(s.tabId);
    expect(s.error()).toBe(POPUP_BLOCKED);
    expect(s.error()).toBe('Allow pop-up windows to detach this session.');
    expect(s.store.tab(s.tabId)?.detached).toBe(false);
    expect(s.w.fn()(12)).toBeNull();
  });

  it('only the pop-up opened for that play id may hand it back', async () => {
    const s = await setUp();
    await s.moves.detach(s.tabId);
    const payload = { session: { playId: 12 }, view: VIEW };
    const popup = s.w.opened[0].popup;
    // a cross-origin window cannot be read
    const foreign = Object.defineProperty(new FakePopup(), 'location', {
      get() {
        throw new DOMException('Blocked a frame', 'SecurityError');
      }
    });
    const elsewhere = Object.assign(new FakePopup(), { location: { origin: 'http://evil.test' } });
    const cases: [string, unknown, unknown][] = [
      ['another window', new FakePopup(), payload],
      ['a cross-origin window', foreign, payload],
      ['another origin', elsewhere, payload],
      ['another play id', popup, { session: { playId: 13 }, view: VIEW }],
      ['no window', null, payload]
    ];
    for (const [what, source, p] of cases) {
      expect(s.w.giveBack(source, p), what).toBe(false);
      expect(s.store.tab(s.tabId)?.detached, what).toBe(true);
    }
    expect(s.w.giveBack(popup, payload)).toBe(true);
    expect(s.store.tab(s.tabId)?.detached).toBe(false);
    expect(s.store.activeTab).toBe(s.tabId);
    expect(s.moves.saved[s.tabId]).toEqual(VIEW);
  });

  it('a pop-up that hands its session back and closes at once leaves the session attached', async () => {
    const s = await setUp();
    await s.moves.detach(s.tabId);
    const popup = s.w.opened[0].popup;
    expect(s.w.giveBack(popup, { session: { playId: 12 }, view: VIEW })).toBe(true);
    popup.close();
    await vi.advanceTimersByTimeAsync(POPUP_CHECK_MS * 2);
    expect(s.store.tab(s.tabId)).toMatchObject({ detached: false, phase: 'active' });
    expect(s.store.activeTab).toBe(s.tabId);
  });

  it('a closed pop-up ends its session within 500 ms; ending a detached session closes its pop-up', async () => {
    const s = await setUp();
    await s.moves.detach(s.tabId);
    s.w.opened[0].popup.closed = true;
    await vi.advanceTimersByTimeAsync(POPUP_CHECK_MS);
    expect(s.store.tab(s.tabId)).toBeUndefined();

    const t = await setUp();
    await t.moves.detach(t.tabId);
    t.store.endSession(t.tabId);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.w.opened[0].popup.closed).toBe(true);
    expect(t.store.tab(t.tabId)).toBeUndefined();
  });
});
