// The preview's script API: a run finishes 1.5 s after it starts; a body with "fail" fails and one
// with "df" prints a disk table.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { previewScripts } from './scripts';

const DEVICES = [
  { id: 'pc', name: 'Office PC', platform: 'windows', online: true, allow_shell: true },
  { id: 'off', name: 'Board', platform: 'linux', online: false, allow_shell: true }
];

afterEach(() => vi.useRealTimers());

describe('script mock', () => {
  it.each([
    ['df -h /', 'done', /^Filesystem +Size/],
    ['echo fail', 'failed', /^$/],
    ['\nuptime\n', 'done', /^Office PC: uptime$/]
  ])('runs %j to %s', async (body, state, stdout) => {
    vi.useFakeTimers();
    const call = previewScripts(() => DEVICES);
    const { run } = call({ method: 'POST', path: '/v1/scripts/runs', body: { name: 'x', body, devices: ['pc', 'off'] } }) as { run: { id: string } };
    const results = () => (call({ method: 'GET', path: `/v1/scripts/runs/${run.id}` }) as { run: { results: { state: string; stdout: string; error: string }[] } }).run.results;
    expect(results().map((r) => r.state)).toEqual(['running', 'offline']);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(results()[0].state).toBe('running');
    await vi.advanceTimersByTimeAsync(1);
    expect(results()[0].state).toBe(state);
    expect(results()[0].stdout).toMatch(stdout);
    expect(results()[1]).toMatchObject({ state: 'offline', error: 'The device is offline.' });
  });
});
