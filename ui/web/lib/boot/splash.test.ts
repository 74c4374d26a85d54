import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { showWindow, type Clock, type ShowOptions } from './splash';

const clock: Clock = {
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  frame: () => new Promise((r) => setTimeout(r, 16))
};

function run(over: Partial<ShowOptions>) {
  const seen: Record<string, number> = {};
  const log: [string, string][] = [];
  const start = Date.now();
  const done = showWindow({
    content: 'main',
    overlay: false,
    inShell: true,
    clock,
    show: async () => {},
    log: (level, msg) => log.push([level, msg]),
    capsKnown: new Promise(() => {}),
    onFade: () => (seen.fade = Date.now() - start),
    onGone: () => (seen.gone = Date.now() - start),
    alive: () => true,
    ...over
  });
  return { seen, log, done };
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe('splash', () => {
  it('stays 1.3 s when the capabilities arrive after 200 ms', async () => {
    const caps = new Promise((r) => setTimeout(r, 200));
    const { seen, done } = run({ capsKnown: caps });
    await vi.advanceTimersByTimeAsync(6000);
    await done;
    expect(seen).toEqual({ fade: 1300, gone: 1800 });
  });

  it('stays 5 s when the capabilities never arrive', async () => {
    const { seen, done } = run({});
    await vi.advanceTimersByTimeAsync(6000);
    await done;
    expect(seen).toEqual({ fade: 5000, gone: 5500 });
  });

  it('is skipped by popups, which are shown at once', async () => {
    const show = vi.fn(async () => {});
    const { seen, log, done } = run({ content: 'files', show });
    await vi.advanceTimersByTimeAsync(200);
    await done;
    expect(show).toHaveBeenCalledOnce();
    expect(seen.fade).toBeLessThanOrEqual(150);
    expect(seen.gone).toBe(seen.fade);
    expect(log).toEqual([['info', 'boot: the page showed the window']]);
  });

  it('leaves the agent badge and the overlay to the backend', async () => {
    for (const over of [{ content: 'agentBadge' as const }, { content: 'overlay' as const, overlay: true }]) {
      const show = vi.fn(async () => {});
      const { done } = run({ ...over, show });
      await vi.advanceTimersByTimeAsync(200);
      await done;
      expect(show).not.toHaveBeenCalled();
    }
  });

  it('logs a failed show and goes on', async () => {
    const { log, seen, done } = run({ content: 'approval', show: () => Promise.reject('no such window') });
    await vi.advanceTimersByTimeAsync(200);
    await done;
    expect(log).toEqual([['error', 'boot: show failed: no such window']]);
    expect(seen.gone).toBeDefined();
  });
});
