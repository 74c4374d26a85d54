import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionMode, Target } from '../sessions/store.svelte';
import { RestartWatcher, step, newWait, waitText, type RestartAdapter } from './watcher.svelte';

const HOST: Target = { name: 'Office', id: '123 456 789' };
const ID = '123456789';

type Answer = (p: { id: number; error: string | null }) => void;

function setUp(opts: { presence?: (ids: string[]) => Promise<unknown>; live?: () => boolean; connect?: () => Promise<boolean> } = {}) {
  let answer: Answer = () => {};
  const calls = { presence: 0, connect: 0, end: 0, restart: [] as number[] };
  let live = true;
  const adapter: RestartAdapter = {
    isLive: (id: string, mode: SessionMode) => (opts.live ? opts.live() : live) && id === ID && mode === 'remote',
    endSessions: () => void calls.end++,
    connect: async () => {
      calls.connect++;
      return opts.connect ? opts.connect() : false;
    }
  };
  const watcher = new RestartWatcher({
    hostRestart: async (id) => void calls.restart.push(id),
    presence: async (ids) => {
      calls.presence++;
      return opts.presence ? opts.presence(ids) : Promise.reject('not signed in');
    },
    onPlayRestart: async (h) => {
      answer = h;
      return () => {};
    },
    inShell: true
  });
  watcher.bind(adapter);
  return {
    watcher,
    calls,
    answer: (p: { id: number; error: string | null }) => answer(p),
    endSession: () => (live = false),
    async restarted(playId = 7) {
      const done = watcher.request(playId, HOST, 'remote');
      await vi.advanceTimersByTimeAsync(0);
      answer({ id: playId, error: null });
      await done;
    },
    phase: () => watcher.waits[0]?.phase,
    at: async (ms: number) => vi.advanceTimersByTimeAsync(ms)
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the request', () => {
  it('fails with the no-answer text after 10 s and starts no wait', async () => {
    const s = setUp();
    const done = s.watcher.request(7, HOST, 'remote');
    const seen = done.catch((e) => e);
    await s.at(9_999);
    expect(s.watcher.waits).toEqual([]);
    await s.at(1);
    expect(await seen).toBe('The host did not answer. It may run an older version of Quillory.');
    expect(s.watcher.waits).toEqual([]);
    expect(s.calls.restart).toEqual([7]);
  });

  it('a host error or a failed call fails the request and starts no wait', async () => {
    const s = setUp();
    const done = s.watcher.request(7, HOST, 'remote').catch((e) => e);
    await s.at(0);
    s.answer({ id: 8, error: 'other session' });
    s.answer({ id: 7, error: 'This user cannot restart the computer.' });
    expect(await done).toBe('This user cannot restart the computer.');
    expect(s.watcher.waits).toEqual([]);

    const failing = new RestartWatcher({
      hostRestart: () => Promise.reject('session not found'),
      presence: async () => [],
      onPlayRestart: async () => () => {},
      inShell: true
    });
    expect(await failing.request(3, HOST, 'remote').catch((e) => e)).toBe('session not found');
    // the dropped answer leaves no timer behind
    expect(vi.getTimerCount()).toBe(0);
  });

  it('an answer starts the wait; a later error of that play id fails it', async () => {
    const s = setUp();
    await s.restarted(7);
    expect(s.watcher.waits.map((w) => [w.target.id, w.phase])).toEqual([[ID, 'leaving']]);
    s.answer({ id: 7, error: 'A restart of this computer is in progress already.' });
    expect(s.watcher.waits[0]).toMatchObject({ phase: 'failed', reason: 'host' });
    expect(waitText(s.watcher.waits[0])).toBe('Office could not restart: A restart of this computer is in progress already.');
  });

  it('outside the shell the answer counts as received at once', async () => {
    const w = new RestartWatcher({ hostRestart: async () => null, presence: async () => [], onPlayRestart: async () => () => {}, inShell: false });
    await w.request(2, HOST, 'game');
    expect(w.waits[0]).toMatchObject({ phase: 'leaving', mode: 'game' });
    w.dispose();
  });
});

describe('the wait', () => {
  it('a session still live after 3 min did not restart', async () => {
    const s = setUp({ presence: async () => [ID] });
    await s.restarted();
    await s.at(176_000);
    expect(s.phase()).toBe('leaving');
    await s.at(4_000);
    expect(s.phase()).toBe('failed');
    expect(waitText(s.watcher.waits[0])).toBe('Office did not restart.');
    expect(s.calls.connect).toBe(0);
    // the tick stopped with no active wait
    const asked = s.calls.presence;
    await s.at(40_000);
    expect(s.calls.presence).toBe(asked);
  });

  it('with unknown presence: 45 s after the session ended, then every 15 s after a failure', async () => {
    const s = setUp();
    await s.restarted();
    await s.at(8_000);
    s.endSession(); // seen gone at the tick of 12 s
    await s.at(4_000);
    expect(s.watcher.waits[0].endedAt).not.toBeNull();
    await s.at(40_000); // 52 s: 40 s after the end
    expect(s.calls.connect).toBe(0);
    await s.at(4_000); // 56 s: 44 s after the end
    expect(s.calls.connect).toBe(0);
    await s.at(4_000); // 60 s: 48 s after the end
    expect(s.calls.connect).toBe(1);
    expect(s.calls.end).toBe(1);
    expect(s.watcher.waits[0]).toMatchObject({ phase: 'offline', attempts: 1, nextTryAt: Date.now() + 15_000 });
    await s.at(12_000); // 72 s: 12 s after the failure
    expect(s.calls.connect).toBe(1);
    await s.at(4_000); // 76 s: 16 s after
    expect(s.calls.connect).toBe(2);
  });

  it('offline, then online for 3 s: the attempt; success removes the wait', async () => {
    let online: string[] = [];
    const s = setUp({ presence: async () => online, live: () => false, connect: async () => true });
    await s.restarted();
    await s.at(4_000);
    expect(s.phase()).toBe('offline');
    online = [ID];
    await s.at(4_000); // first online report
    expect(s.watcher.waits[0].onlineAt).toBe(Date.now());
    expect(s.calls.connect).toBe(0);
    await s.at(4_000); // 4 s online
    expect(s.calls.connect).toBe(1);
    expect(s.watcher.waits).toEqual([]);
  });

  it('cancel removes the notice; a failed one stays until dismissed', async () => {
    const s = setUp({ presence: async () => [], live: () => false });
    await s.restarted();
    await s.at(4_000);
    expect(s.phase()).toBe('offline');
    s.watcher.cancel('123 456 789');
    expect(s.watcher.waits).toEqual([]);

    await s.restarted(8);
    s.answer({ id: 8, error: 'refused' });
    expect(s.phase()).toBe('failed');
    s.watcher.cancel(ID);
    expect(s.phase()).toBe('failed');
    s.watcher.dismiss(ID);
    expect(s.watcher.waits).toEqual([]);
  });

  it('a second restart of the same target replaces the wait', async () => {
    const s = setUp();
    await s.restarted(7);
    await s.at(20_000);
    const first = s.watcher.waits[0].startedAt;
    await s.restarted(9);
    expect(s.watcher.waits).toHaveLength(1);
    expect(s.watcher.waits[0].startedAt).toBeGreaterThan(first);
    expect(s.phase()).toBe('leaving');
  });

  it('gives up after 10 minutes', async () => {
    const s = setUp({ live: () => false });
    await s.restarted();
    await s.at(600_000);
    expect(s.watcher.waits[0]).toMatchObject({ phase: 'failed', reason: 'timeout' });
    expect(waitText(s.watcher.waits[0])).toBe('Office did not come back online in 10 minutes.');
  });

  it('a slow presence query delays the ticks instead of overlapping them', async () => {
    let release: (v: unknown) => void = () => {};
    let inFlight = 0;
    let most = 0;
    const s = setUp({
      presence: () => {
        inFlight++;
        most = Math.max(most, inFlight);
        return new Promise((r) => (release = (v) => (inFlight--, r(v))));
      }
    });
    await s.restarted();
    await s.at(4_000);
    expect(s.calls.presence).toBe(1);
    await s.at(20_000);
    expect(s.calls.presence).toBe(1);
    release([ID]);
    await s.at(4_000);
    expect(s.calls.presence).toBe(2);
    expect(most).toBe(1);
  });
});

describe('step', () => {
  const w = newWait(HOST, 'remote', 0);
  it.each([
    ['leaving, live, online', { ...w }, { now: 4_000, online: true, sessionLive: true }, 'leaving', false],
    ['leaving, gone, online before 2 min', { ...w }, { now: 100_000, online: true, sessionLive: false }, 'leaving', false],
    ['leaving, gone, online at 2 min', { ...w }, { now: 120_000, online: true, sessionLive: false }, 'connecting', true],
    ['leaving, live, offline', { ...w }, { now: 4_000, online: false, sessionLive: true }, 'offline', false],
    ['offline, unknown, before the retry', { ...w, phase: 'offline', nextTryAt: 50_000 }, { now: 40_000, online: null, sessionLive: false }, 'offline', false],
    ['connecting stays', { ...w, phase: 'connecting' }, { now: 700_000, online: null, sessionLive: false }, 'connecting', false]
  ] as const)('%s', (_, wait, e, phase, attempt) => {
    const r = step(wait as typeof w, { kind: 'tick', ...e });
    expect([r.wait.phase, r.attempt]).toEqual([phase, attempt]);
  });

  it('events on an ended wait change nothing', () => {
    const done = { ...w, phase: 'done' as const };
    for (const e of [{ kind: 'cancel' }, { kind: 'connected' }, { kind: 'host-error', error: 'x' }] as const) expect(step(done, e).wait).toBe(done);
  });

  it('a failed attempt after 10 minutes fails with the timeout', () => {
    const r = step({ ...w, phase: 'connecting' }, { kind: 'connect-failed', now: 600_000, error: 'gone' });
    expect(r.wait).toMatchObject({ phase: 'failed', reason: 'timeout', error: 'gone' });
  });
});

describe('the sessions adapter', () => {
  it('live, ending and connecting by target id without white space and mode; a failed connect leaves no flash', async () => {
    const { SessionsStore } = await import('../sessions/store.svelte');
    const { sessionsAdapter } = await import('./watcher.svelte');
    let fail = false;
    const stopped: number[] = [];
    const store = new SessionsStore({
      inShell: true,
      startRemotePlay: async () => {
        if (fail) throw 'The host is offline.';
        return { id: 4, transport: 'direct', ws_port: 0, audio_ws_port: 0, ws_token: '', local: false, native: false, embedded: false, host_codecs: [], host_displays: [], host_features: [], client_codecs: [] };
      },
      stopStream: async (id) => void stopped.push(id),
      onPlayReady: async () => () => {},
      onPlayEnded: async () => () => {},
      recordConnection: () => {},
      startPrefs: () => ({ codec: 'auto', encoder: 'auto', gamepad: true, quality: 'auto', touchpadAsMouse: true })
    });
    const a = sessionsAdapter(store);
    expect(await a.connect(HOST, 'remote')).toBe(true);
    expect([a.isLive(ID, 'remote'), a.isLive(ID, 'game'), a.isLive('987654321', 'remote')]).toEqual([true, false, false]);
    a.endSessions(ID, 'remote');
    expect(a.isLive(ID, 'remote')).toBe(false);
    expect(stopped).toEqual([4]);
    fail = true;
    expect(await a.connect(HOST, 'remote')).toBe(false);
    expect(store.connectErr).toBe('');
  });
});
