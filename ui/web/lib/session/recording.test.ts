import { describe, expect, test } from 'vitest';
import { durationText, type RecState } from '../ipc';
import { ManualClock } from './decoder-test-support';
import { baseName, HOST_RECORDS_LAPSE_MS, RecordingState, type RecordingClient } from './recording.svelte';

const settle = async () => {
  for (let k = 0; k < 10; k++) await Promise.resolve();
};

function record(over: Partial<RecState> = {}): RecState {
  return { id: 4, on: false, since_ms: 0, file: '', files: [], duration_ms: 0, error: '', ...over };
}

/** A recording client whose start and stop wait until the test answers them. */
function setUp(id = 4) {
  const clock = new ManualClock();
  clock.t = 1_000_000;
  const calls: unknown[][] = [];
  const pending: { name: string; resolve: (v: RecState) => void; reject: (e: unknown) => void }[] = [];
  const stateHandlers = new Set<(s: RecState) => void>();
  const hostHandlers = new Set<(v: { id: number; on: boolean }) => void>();
  let status: RecState | null = null;
  const wait = (name: string) => new Promise<RecState>((resolve, reject) => pending.push({ name, resolve, reject }));
  const client: RecordingClient = {
    start: (...a) => (calls.push(['start', ...a]), wait('start')),
    stop: (...a) => (calls.push(['stop', ...a]), wait('stop')),
    status: async (...a) => (calls.push(['status', ...a]), status),
    reveal: async (path) => void calls.push(['reveal', path]),
    onState: async (h) => (stateHandlers.add(h), () => void stateHandlers.delete(h)),
    onHostRecords: async (h) => (hostHandlers.add(h), () => void hostHandlers.delete(h))
  };
  const rec = new RecordingState(() => ({ name: 'Office PC', id: '123456789' }), {
    client,
    now: clock.now,
    timers: { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout }
  });
  const answer = async (name: string, value: RecState | Error) => {
    await settle();
    const i = pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no ${name} waits`);
    const [p] = pending.splice(i, 1);
    if (value instanceof Error) p.reject(value.message);
    else p.resolve(value);
    await settle();
  };
  return {
    clock,
    calls,
    rec,
    answer,
    setStatus: (s: RecState | null) => (status = s),
    start: async () => {
      rec.setPlay(id);
      await settle();
    },
    emitState: (s: RecState) => stateHandlers.forEach((h) => h(s)),
    emitHost: (v: { id: number; on: boolean }) => hostHandlers.forEach((h) => h(v)),
    listeners: () => stateHandlers.size + hostHandlers.size
  };
}

describe('recording state', () => {
  test('a running recording found at start is taken, and its elapsed time follows the clock', async () => {
    const s = setUp();
    s.setStatus(record({ on: true, since_ms: s.clock.t - 3000 }));
    await s.start();
    expect(s.calls).toContainEqual(['status', 4]);
    expect(s.rec.on).toBe(true);
    expect(durationText(s.rec.elapsed)).toBe('00:03');
    s.clock.advance(3722_000);
    expect(durationText(s.rec.elapsed)).toBe('1:02:05');
  });

  test('a finished recording found at start is not shown', async () => {
    const s = setUp();
    s.setStatus(record({ files: ['/v/a.mp4'] }));
    await s.start();
    expect(s.rec.saved).toBeNull();
    expect(s.rec.shown).toBe(false);
  });

  test('start: busy until answered, a second toggle meanwhile does nothing, the peer goes along', async () => {
    const s = setUp();
    await s.start();
    void s.rec.toggle();
    void s.rec.toggle();
    expect(s.rec.busy).toBe(true);
    expect(s.calls.filter((c) => c[0] === 'start')).toEqual([['start', 4, 'Office PC', '123456789']]);
    await s.answer('start', record({ on: true, since_ms: 0 }));
    expect(s.rec.busy).toBe(false);
    expect(s.rec.on).toBe(true);
    // since 0: the recording starts now
    expect(s.rec.since).toBe(s.clock.t);
  });

  test('a split recording: the saved text names the first file and the count, Show in folder reveals the last', async () => {
    const s = setUp();
    await s.start();
    s.emitState(record({ on: true, since_ms: s.clock.t }));
    void s.rec.toggle();
    expect(s.calls.at(-1)).toEqual(['stop', 4]);
    await s.answer('stop', record({ files: ['/home/u/Videos/Quillory/office-1.mp4', '/v/office-2.mp4', 'C:\\v\\office-3.mp4'] }));
    expect(s.rec.savedText()).toBe('Saved office-1.mp4 and 3 parts in total');
    await s.rec.reveal();
    expect(s.calls.at(-1)).toEqual(['reveal', 'C:\\v\\office-3.mp4']);
    s.rec.dismiss();
    expect(s.rec.shown).toBe(false);
  });

  test('one file reads "Saved {name}"; a new start clears the note', async () => {
    const s = setUp();
    await s.start();
    s.emitState(record({ files: ['/v/one.mp4'] }));
    expect(s.rec.savedText()).toBe('Saved one.mp4');
    void s.rec.toggle();
    expect(s.rec.saved).toBeNull();
    await s.answer('start', record({ on: true, since_ms: s.clock.t }));
  });

  test.each([
    ['a finished record without files', async (s: ReturnType<typeof setUp>) => s.emitState(record({ error: 'No keyframe came from the host, so no file was written.' })), 'No keyframe came from the host, so no file was written.'],
    ['a refused start', async (s: ReturnType<typeof setUp>) => {
      void s.rec.toggle();
      await s.answer('start', new Error('Cannot start the recording'));
    }, 'Cannot start the recording']
  ])('%s shows its error', async (_name, act, want) => {
    const s = setUp();
    await s.start();
    await act(s);
    expect(s.rec.error).toBe(want);
    expect(s.rec.busy).toBe(false);
    expect(s.rec.shown).toBe(true);
  });

  test('records of other plays are ignored', async () => {
    const s = setUp();
    await s.start();
    s.emitState(record({ id: 9, on: true }));
    expect(s.rec.on).toBe(false);
  });

  test('the host mark: for this play or every play, gone 15 s after its last event', async () => {
    const s = setUp();
    await s.start();
    s.emitHost({ id: 8, on: true });
    expect(s.rec.hostRecords).toBe(false);
    s.emitHost({ id: -1, on: true });
    expect(s.rec.hostRecords).toBe(true);
    s.clock.advance(10_000);
    s.emitHost({ id: 4, on: true });
    s.clock.advance(HOST_RECORDS_LAPSE_MS);
    expect(s.rec.hostRecords).toBe(true);
    s.clock.advance(1000);
    expect(s.rec.hostRecords).toBe(false);
  });

  test('a new play id drops the old subscriptions, timers and late answers', async () => {
    const s = setUp();
    await s.start();
    void s.rec.toggle();
    s.rec.setPlay(5);
    await settle();
    await s.answer('start', record({ id: 4, on: true }));
    expect(s.rec.on).toBe(false);
    expect(s.rec.busy).toBe(false);
    expect(s.listeners()).toBe(2);
    s.rec.teardown();
    expect(s.listeners()).toBe(0);
    expect(s.clock.pending()).toBe(0);
  });

  test('base names after a slash or a backslash', () => {
    expect(['/a/b.mp4', 'C:\\x\\y.mp4', 'plain.mp4'].map(baseName)).toEqual(['b.mp4', 'y.mp4', 'plain.mp4']);
  });
});
