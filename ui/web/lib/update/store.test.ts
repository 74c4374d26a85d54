import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { MemoryStorage } from '../stores/test-storage';
import { LAST_CHECK_KEY, oneShotUpdate, progressText, startUpdateSchedule, UpdateStore, type UpdateDeps } from './store.svelte';
import { NoUpdater, type DownloadEvent, type UpdateObject, type Updater } from './updater';

/** A fake updater: `offer` is what the next check finds; every object records its calls. */
function fakeUpdater() {
  const objects: (UpdateObject & { calls: string[] })[] = [];
  const state = {
    offer: null as string | null,
    checkFails: null as string | null,
    downloadFails: null as string | null,
    possible: true,
    size: 3_000_000 as number | null,
    restarts: 0,
    hangCheck: false
  };
  const make = (version: string) => {
    const calls: string[] = [];
    const o = {
      calls,
      currentVersion: '1.0.0',
      version,
      body: `notes ${version}`,
      async download(onEvent?: (e: DownloadEvent) => void) {
        calls.push('download');
        if (state.downloadFails) throw new Error(state.downloadFails);
        onEvent?.({ event: 'Started', data: { contentLength: state.size } });
        onEvent?.({ event: 'Progress', data: { chunkLength: 1_000_000 } });
        onEvent?.({ event: 'Finished' });
      },
      async install() {
        calls.push('install');
      },
      async close() {
        calls.push('close');
      }
    };
    objects.push(o);
    return o;
  };
  const updater: Updater = {
    async check() {
      if (state.hangCheck) return new Promise(() => {});
      if (state.checkFails) throw new Error(state.checkFails);
      return state.offer ? make(state.offer) : null;
    },
    async restart() {
      state.restarts++;
    },
    selfUpdatePossible: async () => state.possible
  };
  return { updater, objects, state };
}

function storeWith(auto = false) {
  const f = fakeUpdater();
  const storage = new MemoryStorage();
  const log: string[] = [];
  let now = 1_000_000;
  const deps: UpdateDeps = { updater: f.updater, storage: () => storage, autoUpdate: () => auto, log: (l) => log.push(l), now: () => now };
  return { f, storage, log, store: new UpdateStore(deps), advance: (ms: number) => (now += ms), setAuto: (v: boolean) => (auto = v) };
}

describe('update store', () => {
  test('autoUpdate off: a found update only sets available; same version keeps the handle but moves lastCheck', async () => {
    const s = storeWith(false);
    s.f.state.offer = '1.1.0';
    await s.store.check();
    expect([s.store.available, s.store.phase, s.store.from, s.store.to, s.store.notes]).toEqual([true, 'idle', '1.0.0', '1.1.0', 'notes 1.1.0']);
    expect(s.f.objects[0].calls).toEqual([]);
    expect(s.store.lastCheck).toBe(1_000_000);
    const first = s.store.handle;
    s.advance(5_000);
    await s.store.check();
    expect(s.store.handle).toBe(first);
    expect(s.f.objects[1].calls).toEqual(['close']);
    expect(s.store.lastCheck).toBe(1_005_000);
    expect(s.storage.getItem(LAST_CHECK_KEY)).toBe('1005000');
    expect(s.store.unseen).toBe(true);
    s.store.show();
    expect([s.store.open, s.store.unseen]).toEqual([true, false]);
  });

  test('autoUpdate on while busy downloads nothing; when not busy it downloads and installs', async () => {
    const s = storeWith(true);
    s.f.state.offer = '1.1.0';
    await s.store.check(() => true);
    expect(s.f.objects[0].calls).toEqual([]);
    expect(s.store.phase).toBe('idle');
    const t = storeWith(true);
    t.f.state.offer = '1.2.0';
    await t.store.check(() => false);
    expect(t.f.objects[0].calls).toEqual(['download', 'install']);
    expect([t.store.phase, t.f.state.restarts]).toEqual(['restarting', 1]);
  });

  test('progress: received and total; a failed download, then nothing found, clears available', async () => {
    const s = storeWith(false);
    s.f.state.offer = '1.1.0';
    await s.store.check();
    await s.store.download();
    expect([s.store.phase, s.store.received, s.store.total]).toEqual(['ready', 3_000_000, 3_000_000]);
    const t = storeWith(false);
    t.f.state.offer = '1.1.0';
    t.f.state.downloadFails = 'network down';
    await t.store.check();
    await t.store.download();
    expect([t.store.phase, t.store.error]).toEqual(['error', 'network down']);
    expect(t.log).toEqual(['[updater] download failed: network down']);
    t.f.state.offer = null;
    await t.store.check();
    expect([t.store.available, t.store.phase, t.store.lastResult]).toEqual([false, 'error', 'upToDate']);
    expect(t.f.objects[0].calls).toContain('close');
  });

  test('a failed check keeps lastCheck and logs; without self-update nothing downloads', async () => {
    const s = storeWith(true);
    s.f.state.checkFails = 'no plug-in';
    await s.store.check();
    expect([s.store.lastResult, s.store.lastCheck, s.store.checking]).toEqual(['error', 0, false]);
    expect(s.log).toEqual(['[updater] check skipped: no plug-in']);
    const t = storeWith(true);
    t.f.state.offer = '1.1.0';
    t.f.state.possible = false;
    await t.store.check();
    await t.store.download();
    expect([t.store.installable, t.store.phase]).toEqual([false, 'idle']);
    expect(t.f.objects[0].calls).toEqual([]);
  });

  test('a check that finds no updater in the build is told apart from a failed one', async () => {
    const s = storeWith(false);
    s.f.updater.check = async () => {
      throw new NoUpdater('Command plugin:updater|check not found');
    };
    await s.store.check();
    expect([s.store.lastResult, s.store.noUpdater, s.store.lastCheck]).toEqual(['error', true, 0]);
    expect(s.log).toEqual(['[updater] check skipped: Command plugin:updater|check not found']);
    s.f.updater.check = async () => {
      throw new Error('timed out');
    };
    await s.store.check();
    expect([s.store.lastResult, s.store.noUpdater]).toEqual(['error', false]);
  });
});

describe('schedule and one-shot update', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('downloaded while busy installs at the first tick after the last session', async () => {
    const s = storeWith(true);
    s.f.state.offer = '1.1.0';
    let busy = true;
    const stop = startUpdateSchedule(s.store, () => busy, { firstDelayMs: 3_000, intervalMs: 60_000, tickMs: 15_000 });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(s.store.available).toBe(true);
    expect(s.f.objects[0].calls).toEqual([]);
    await s.store.download(() => busy, true);
    expect(s.store.phase).toBe('ready');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(s.f.objects[0].calls).toEqual(['download']);
    busy = false;
    await vi.advanceTimersByTimeAsync(14_999);
    expect(s.f.objects[0].calls).toEqual(['download']);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.f.objects[0].calls).toEqual(['download', 'install']);
    stop();
  });

  test('the one-shot update abandoned at 60 s lets the start-up go on', async () => {
    const f = fakeUpdater();
    f.state.hangCheck = true;
    const log: string[] = [];
    let ended = false;
    void oneShotUpdate({ updater: f.updater, log: (l) => log.push(l) }, () => false).then(() => (ended = true));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(ended).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(ended).toBe(true);
    expect(log).toEqual(['[updater] skipped: updater timed out after 60000ms']);
  });

  test('the one-shot update: busy after the check skips; otherwise download, install, restart, close', async () => {
    const f = fakeUpdater();
    f.state.offer = '2.0.0';
    const log: string[] = [];
    await oneShotUpdate({ updater: f.updater, log: (l) => log.push(l) }, () => true);
    expect(log).toEqual(['[updater] skipped: a session started during the update check']);
    expect(f.objects[0].calls).toEqual(['close']);
    await oneShotUpdate({ updater: f.updater, log: (l) => log.push(l) }, () => false);
    expect(f.objects[1].calls).toEqual(['download', 'install', 'close']);
    expect(f.state.restarts).toBe(1);
    f.state.possible = false;
    await oneShotUpdate({ updater: f.updater, log: (l) => log.push(l) }, () => false);
    expect(log.at(-1)).toMatch(/^\[updater\] skipped: self-update unavailable/);
  });
});

test.each([
  [1_572_864, 3_145_728, 50, '1.5 / 3.0 MB (50%)'],
  [524_288, 0, 0, '0.5 MB'],
  [0, 10_485_760, 0, '0.0 / 10.0 MB (0%)']
])('progress text of %d of %d bytes', (received, total, pct, want) => {
  expect(progressText(received, total, pct)).toBe(want);
});
