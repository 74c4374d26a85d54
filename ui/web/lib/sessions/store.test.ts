// The sessions and tabs store with scripted backend answers and fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { t } from '../i18n';
import type { PlayInfo } from '../ipc/types';
import { playInfo } from './play-info-test-support';
import { SessionsStore, type StartArgs } from './store.svelte';

interface Pending {
  args: StartArgs;
  resolve(info: PlayInfo): void;
  reject(e: unknown): void;
}

function harness(inShell = true) {
  const log: string[] = [];
  const focused: number[] = [];
  const starts: Pending[] = [];
  const handlers: Record<string, (id: number) => void> = {};
  const authDone: string[] = [];
  const recorded: unknown[] = [];
  const cmd = (name: string) => async (...args: unknown[]) => void log.push(`${name} ${args.join(' ')}`);
  const store = new SessionsStore({
    inShell,
    authDone: (id) => authDone.push(id),
    focusSessionWindow: (tab) => void focused.push(tab.tabId),
    startRemotePlay: (args) => new Promise<PlayInfo>((resolve, reject) => starts.push({ args, resolve, reject })),
    stopStream: cmd('stop_stream'),
    setPlayResolution: cmd('set_play_resolution'),
    setActiveSession: cmd('set_active_session'),
    setPaneCount: cmd('set_pane_count'),
    setWindowFullscreen: cmd('set_window_fullscreen'),
    closeSessionWindow: cmd('close_session_window'),
    onPlayReady: async (h) => ((handlers.ready = h), () => {}),
    onPlayEnded: async (h) => ((handlers.ended = h), () => {}),
    recordConnection: (...a) => void recorded.push(a),
    startPrefs: () => ({ codec: 'auto', encoder: 'auto', gamepad: true, quality: 'auto', touchpadAsMouse: true }),
    now: () => 1_000
  });
  /** Starts a connection to `target` and answers that start with `info`; resolves to what the start returns. */
  async function connect(target: { name: string; id: string }, info: PlayInfo) {
    const run = store.startConnect(target);
    await settle();
    starts[starts.length - 1].resolve(info);
    return run;
  }
  return { store, log, starts, handlers, authDone, recorded, focused, connect };
}

const office = { name: 'Office', id: '123 456 789' };
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('starting a connection', () => {
  it('focuses the tab of the same target and mode; game mode opens a second tab', async () => {
    const h = harness();
    expect(await h.connect(office, playInfo(7))).toBe(0);
    h.store.selectTab('home');
    expect(await h.store.startConnect({ name: 'Again', id: '123456789' })).toBe(0);
    expect(h.store.activeTab).toBe(0);
    expect(h.starts).toHaveLength(1);
    void h.store.startConnect(office, 'game');
    await settle();
    expect(h.store.sessions.map((s) => [s.tabId, s.mode])).toEqual([
      [0, 'remote'],
      [1, 'game']
    ]);
    expect(h.starts[1].args).toMatchObject({ target: '123 456 789', port: 9000, gameMode: true, displayIdx: null, password: null });
  });

  it('a detached session is shown in its window, by a new connect to it as by showSession', async () => {
    const h = harness();
    expect(await h.connect(office, playInfo(7))).toBe(0);
    h.store.selectTab('home');
    h.store.setDetached(0, true);
    expect(await h.store.startConnect(office)).toBe(0);
    h.store.showSession(0);
    expect([h.focused, h.store.activeTab]).toEqual([[0, 0], 'home']);
    h.store.setDetached(0, false);
    h.store.showSession(0);
    expect([h.focused, h.store.activeTab]).toEqual([[0, 0], 0]);
  });

  it('gives up after 45 s without an answer with the time-out text, and stops a late success', async () => {
    const h = harness();
    const run = h.store.startConnect(office);
    await settle();
    await vi.advanceTimersByTimeAsync(44_999);
    expect(h.store.sessions).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await run).toBeUndefined();
    expect(h.store.sessions).toEqual([]);
    expect(h.store.connectErr).toBe(t('connErr.timeout'));
    expect(h.authDone).toEqual(['123 456 789']);
    h.starts[0].resolve(playInfo(9));
    await settle();
    expect(h.log).toEqual(['stop_stream 9']);
  });

  it('does not time out while the password prompt is open, and does 30 s after the answer', async () => {
    const h = harness();
    const run = h.store.startConnect(office);
    await vi.advanceTimersByTimeAsync(5_000);
    h.store.notifyAuthStart('123 456 789');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.store.sessions).toHaveLength(1);
    h.store.notifyAuthSubmit('123456789');
    await vi.advanceTimersByTimeAsync(29_999);
    expect(h.store.sessions).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await run).toBeUndefined();
    expect(h.store.connectErr).toBe(t('connErr.timeout'));
  });

  it('maps a failure of the backend and removes the tab', async () => {
    const h = harness();
    const run = h.store.startConnect(office);
    await settle();
    h.starts[0].reject('HOST_KEY_MISMATCH: 123 456 789');
    expect(await run).toBeUndefined();
    expect(h.store.sessions).toEqual([]);
    expect(h.store.connectErr).toBe(t('connErr.hostKey', { id: '123 456 789' }));
    expect(h.store.activeTab).toBe('home');
  });

  it('a start that returns after the user cancelled is stopped at once', async () => {
    const h = harness();
    const run = h.store.startConnect(office);
    await settle();
    h.store.endSession(0);
    expect(h.store.sessions).toEqual([]);
    h.starts[0].resolve(playInfo(4));
    expect(await run).toBeUndefined();
    await settle();
    expect(h.log).toEqual(['stop_stream 4']);
    expect(h.store.connectErr).toBe('');
  });
});

describe('play events', () => {
  it('a play-ended before the start returns ends the new tab and stops the stream', async () => {
    const h = harness();
    const run = h.store.startConnect(office);
    await settle();
    h.handlers.ended(5);
    h.starts[0].resolve(playInfo(5));
    expect(await run).toBeUndefined();
    expect(h.store.sessions).toEqual([]);
    expect(h.log).toEqual(['stop_stream 5']);
  });

  it('an early play-ready marks the tab ready as soon as it exists; without one the fallback does after 10 s', async () => {
    const h = harness();
    const run = h.store.startConnect(office);
    await settle();
    h.handlers.ready(5);
    h.starts[0].resolve(playInfo(5, { native: true }));
    expect(await run).toBe(0);
    expect(h.store.tab(0)).toMatchObject({ playId: 5, phase: 'active', ready: true, since: 1_000 });
    expect(h.recorded).toEqual([['123 456 789', 'Office', 'pc', 'remote']]);

    expect(await h.connect({ name: 'Den', id: '987654321' }, playInfo(6, { native: true, transport: 'relay' }))).toBe(1);
    expect(h.store.tab(1)).toMatchObject({ phase: 'connecting', conn: 'relay', ready: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.store.tab(1)).toMatchObject({ phase: 'active', ready: true });
  });

  it('a play-ended of a live tab ends it; ending the last session leaves full screen', async () => {
    const h = harness();
    await h.connect(office, playInfo(3));
    h.store.toggleFullscreen();
    h.handlers.ended(3);
    expect(h.store.sessions).toEqual([]);
    expect(h.store.fullscreen).toBe(false);
    expect(h.log).toEqual(['set_window_fullscreen true', 'stop_stream 3', 'set_window_fullscreen false']);
  });
});

describe('split panes', () => {
  async function withTabs(h: ReturnType<typeof harness>, ids: string[]) {
    for (const [i, id] of ids.entries()) {
      const run = h.store.startConnect({ name: `Host ${i}`, id });
      await settle();
      h.starts[i].resolve(playInfo(100 + i));
      await run;
    }
  }

  it('asks 1280×720 for two filled panes and 960×540 for more', async () => {
    const h = harness();
    await withTabs(h, ['111111111', '222222222', '333333333']);
    h.store.selectTab(0);
    h.log.length = 0;
    h.store.enterSplit('h2');
    expect(h.store.panes).toEqual([0, null]);
    expect(h.log).toEqual(['set_pane_count 1', 'set_play_resolution 100 0 0', 'set_active_session 100']);
    h.log.length = 0;
    const into = h.store.connectIntoPane(1, { name: 'Host 1', id: '222222222', }, { displayIdx: 1 });
    await settle();
    h.starts[3].resolve(playInfo(103));
    await into;
    expect(h.store.panes).toEqual([0, 3]);
    expect(h.log.filter((l) => l.startsWith('set_play_resolution'))).toEqual(['set_play_resolution 100 1280 720', 'set_play_resolution 103 1280 720']);
    h.log.length = 0;
    h.store.setLayout('grid4');
    h.store.panes[2] = 2;
    h.store.reportPaneCount();
    h.store.markReady(2);
    expect(h.store.paneSize).toEqual({ width: 960, height: 540 });
    expect(h.log).toContain('set_play_resolution 102 960 540');
  });

  it('leaving a 2×2 split from an empty pane activates the first filled pane', async () => {
    const h = harness();
    await withTabs(h, ['111111111', '222222222']);
    h.store.selectTab('home');
    h.store.enterSplit('grid4');
    h.store.panes[1] = 1;
    h.store.panes[3] = 0;
    h.store.focusPane(2);
    h.log.length = 0;
    h.store.exitSplit();
    expect(h.store.activeTab).toBe(1);
    expect(h.store.splitMode).toBe('off');
    expect(h.store.panes).toEqual([]);
    expect(h.log).toEqual(['set_pane_count 1', 'set_play_resolution 100 0 0', 'set_play_resolution 101 0 0', 'set_active_session 101']);
  });

  it('a host with displays 0 and virtual 1 and a tab on 0 has no free display', async () => {
    const h = harness();
    expect(h.store.firstFreeDisplay('123456789')).toBeNull();
    const run = h.store.startConnect(office);
    await settle();
    h.starts[0].resolve(
      playInfo(1, {
        host_displays: [
          { idx: 0, width: 1920, height: 1080, primary: true },
          { idx: 1, width: 1280, height: 720, primary: false, virtual_screen: true }
        ]
      })
    );
    await run;
    expect(h.store.firstFreeDisplay('123 456 789')).toBeNull();
    expect(h.store.usedDisplaysOf('123456789')).toEqual([0]);
    const other = harness();
    await other.connect(office, playInfo(1));
    expect(other.store.firstFreeDisplay('123456789')).toBe(1);
  });
});

describe('dispose', () => {
  it('stops a start that returns afterwards and ignores later events and timers', async () => {
    const h = harness();
    const run = h.store.startConnect(office);
    await settle();
    h.store.dispose();
    h.handlers.ready(1);
    h.starts[0].resolve(playInfo(1));
    expect(await run).toBeUndefined();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.log).toEqual(['stop_stream 1']);
    expect(h.store.connectErr).toBe('');
  });
});
