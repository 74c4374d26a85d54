import { afterEach, describe, expect, it, vi } from 'vitest';
import { t } from '../../i18n';
import { computerList, mixedShells, readiness, runTitle, selectAllReady, startsOpen, toggleSelected, type Run, type RunResult } from './rules';
import { POLL_MS, scriptsClient, ScriptsState, type ScriptsClient } from './state.svelte';

const device = (i: number, over: Record<string, unknown> = {}) => ({
  id: `d${i}`, name: `PC ${String(i).padStart(3, '0')}`, platform: 'linux', online: true, allow_shell: true, ...over
});
const result = (state: RunResult['state'], i = 0): RunResult => ({
  device_id: `d${i}`, device_name: `PC ${i}`, state, exit_code: state === 'done' ? 0 : null, timed_out: false, error: '', stdout: '', stderr: ''
});
const run = (id: string, states: RunResult['state'][]): Run => ({ id, name: '', created_at: '2026-01-01T00:00:00Z', results: states.map(result) });

describe('computers', () => {
  it.each([
    [{ platform: 'nanokvm', online: true, allow_shell: true }, 'kvm'],
    [{ platform: 'kvm', online: true, allow_shell: true }, 'kvm'],
    [{ platform: 'linux', online: true, allow_shell: false }, 'commandsOff'],
    [{ platform: 'linux', online: false, allow_shell: true }, 'offline'],
    [{ platform: 'windows', online: true, allow_shell: true }, 'ready']
  ])('%j is %s', (c, want) => {
    expect(readiness(c)).toBe(want);
  });

  it('never lists a KVM board and puts ready computers first, then by name', () => {
    const list = computerList([device(3, { name: 'b' }), device(1, { name: 'z' }), device(2, { name: 'a', online: false }), device(4, { platform: 'nanokvm' })]);
    expect(list.map((c) => c.id)).toEqual(['d3', 'd1', 'd2']);
    expect(computerList({ devices: [] })).toEqual([]);
  });

  it('selects the first 100 of 150 ready computers, then clears', () => {
    const list = computerList(Array.from({ length: 150 }, (_, i) => device(i)));
    const first = selectAllReady([], list);
    expect(first).toEqual(list.slice(0, 100).map((c) => c.id));
    expect(selectAllReady(first, list.slice(0, 100))).toEqual([]);
    expect(toggleSelected(first, 'd149')).toHaveLength(100);
    expect(toggleSelected(first, first[0])).toHaveLength(99);
  });

  it('warns for Windows and Linux together', () => {
    const list = computerList([device(1, { platform: 'windows' }), device(2)]);
    expect(mixedShells(['d1', 'd2'], list)).toBe(true);
    expect(mixedShells(['d1'], list)).toBe(false);
  });
});

describe('run titles and results', () => {
  it('takes the name, else the first non-blank line, cut at 60', () => {
    expect(runTitle(' Disk ', 'df')).toBe('Disk');
    expect(runTitle('', '\n  \n  df -h /\nmore')).toBe('df -h /');
    const title = runTitle('', 'x'.repeat(70));
    expect(title).toBe(`${'x'.repeat(59)}…`);
    expect(title).toHaveLength(60);
    expect(runTitle('', '   ')).toBe('');
  });

  it('opens 3 finished results and none of 4', () => {
    const three = run('r', ['done', 'failed', 'done']);
    expect(three.results.map((r) => startsOpen(three, r))).toEqual([true, true, true]);
    const four = run('r', ['done', 'done', 'done', 'done']);
    expect(four.results.some((r) => startsOpen(four, r))).toBe(false);
  });
});

function client(over: Partial<ScriptsClient> = {}): ScriptsClient {
  return {
    list: vi.fn(async () => []),
    create: vi.fn(async (name: string, body: string) => ({ id: 's1', name, body, created_at: '', updated_at: '' })),
    update: vi.fn(),
    remove: vi.fn(async () => {}),
    runs: vi.fn(async () => []),
    run: vi.fn(async (id: string) => run(id, ['done'])),
    start: vi.fn(async () => run('r1', ['running'])),
    ...over
  };
}

describe('ScriptsState', () => {
  afterEach(() => vi.useRealTimers());

  it('allows 16,000 characters and refuses 16,001', () => {
    const view = new ScriptsState(client(), async () => []);
    view.selected = ['d1'];
    view.body = 'x'.repeat(16_000);
    expect(view.canRun && view.canSave).toBe(true);
    view.body += 'x';
    expect(view.tooLong).toBe(true);
    expect(view.canRun || view.canSave).toBe(false);
  });

  it('asks for a name before saving and selects the saved script', async () => {
    const c = client();
    const view = new ScriptsState(c, async () => []);
    view.body = 'df -h /';
    await view.save();
    expect(view.error).toBe(t('scripts.needName'));
    expect(c.create).not.toHaveBeenCalled();
    view.name = ' Disk ';
    vi.mocked(c.list).mockResolvedValue([{ id: 's1', name: 'Disk', body: 'df -h /', created_at: '', updated_at: '' }]);
    await view.save();
    expect(c.create).toHaveBeenCalledWith('Disk', 'df -h /');
    expect(view.selectedId).toBe('s1');
    expect(view.changed).toBe(false);
    expect(view.notice).toBe(t('scripts.saved'));
  });

  it('runs with an empty name and polls one timer only after two quick runs', async () => {
    vi.useFakeTimers();
    const c = client({ run: vi.fn(async (id: string) => run(id, ['running'])) });
    let n = 0;
    vi.mocked(c.start).mockImplementation(async () => run(`r${++n}`, ['running']));
    const view = new ScriptsState(c, async () => []);
    view.body = 'uptime';
    view.selected = ['d1'];
    await view.run();
    await view.run();
    expect(c.start).toHaveBeenCalledWith('', 'uptime', ['d1'], 60);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(vi.mocked(c.run).mock.calls).toEqual([['r2']]);
    expect(vi.getTimerCount()).toBe(1);
    vi.mocked(c.run).mockImplementation(async (id: string) => run(id, ['done']));
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(view.shown?.results[0].state).toBe('done');
    expect(vi.getTimerCount()).toBe(0);
    view.dispose();
  });

  it('stops polling on a failure and when the view goes', async () => {
    vi.useFakeTimers();
    const c = client({ run: vi.fn(async () => Promise.reject({ status: 404, detail: 'Unknown run.' })) });
    const view = new ScriptsState(c, async () => []);
    view.body = 'uptime';
    view.selected = ['d1'];
    await view.run();
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(view.error).toBe('Unknown run.');
    expect(vi.getTimerCount()).toBe(0);
    await view.run();
    view.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('arms Remove first and removes on the second click', async () => {
    const c = client({ list: vi.fn(async () => [{ id: 's 1', name: 'A', body: 'a', created_at: '', updated_at: '' }]) });
    const view = new ScriptsState(c, async () => []);
    await view.loadLibrary();
    view.select(view.scripts[0]);
    await view.remove();
    expect(view.removeArmed).toBe(true);
    expect(c.remove).not.toHaveBeenCalled();
    await view.remove();
    expect(c.remove).toHaveBeenCalledWith('s 1');
    expect(view.selectedId).toBeNull();
  });

  it('keeps a failed library load apart from the run line, until a load succeeds', async () => {
    const list = vi.fn(async (): Promise<Awaited<ReturnType<ScriptsClient['list']>>> => {
      throw Object.assign(new Error('HTTP 401'), { detail: 'You are signed out. Sign in again.' });
    });
    const view = new ScriptsState(client({ list }), async () => []);
    await view.loadLibrary();
    expect(view.libraryError).toBe('You are signed out. Sign in again.');
    expect(view.error).toBe('');
    expect(view.loadingLibrary).toBe(false);
    list.mockResolvedValueOnce([{ id: 's1', name: 'A', body: 'a', created_at: '', updated_at: '' }]);
    await view.loadLibrary();
    expect(view.libraryError).toBe('');
    expect(view.scripts.map((s) => s.id)).toEqual(['s1']);
  });

  it('empties the computer list when it cannot load', async () => {
    const devices = vi.fn(async (): Promise<unknown> => [device(1)]);
    const view = new ScriptsState(client(), devices);
    await view.loadComputers();
    expect(view.computers).toHaveLength(1);
    devices.mockRejectedValueOnce({ status: 500, detail: 'x' });
    await view.loadComputers();
    expect(view.computers).toEqual([]);
  });
});

describe('script client', () => {
  it('sends the calls with encoded ids and takes the answer members', async () => {
    const call = vi.fn(async (_m: string, path: string) => (path.includes('/runs/') ? { run: { id: 'r/1' } } : { scripts: [] }));
    const c = scriptsClient(call);
    await c.list();
    expect(await c.run('r/1')).toEqual({ id: 'r/1' });
    await c.start('', 'ls', ['d1'], 30);
    expect(call.mock.calls).toEqual([
      ['GET', '/v1/scripts', null],
      ['GET', '/v1/scripts/runs/r%2F1', null],
      ['POST', '/v1/scripts/runs', { name: '', body: 'ls', devices: ['d1'], timeout_seconds: 30 }]
    ]);
  });
});
