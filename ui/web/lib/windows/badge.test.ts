import { describe, expect, test } from 'vitest';
import { ManualClock } from '../session/decoder-test-support';
import { AgentBadgeState, TASK_POLL_MS, type BadgeCommands } from './badge.svelte';

const settle = async () => {
  for (let k = 0; k < 10; k++) await Promise.resolve();
};

function setUp(initial: unknown = 'working', shell = true) {
  const clock = new ManualClock();
  const polls: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const cancels: { id: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const cmd: BadgeCommands = {
    status: () => new Promise((resolve, reject) => polls.push({ resolve, reject })),
    cancel: (id) => new Promise((resolve, reject) => cancels.push({ id, resolve, reject }))
  };
  const badge = new AgentBadgeState(initial, { cmd, shell, timers: { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout } });
  const answer = async (v: unknown) => {
    polls.shift()!.resolve(v);
    await settle();
  };
  return { clock, polls, cancels, badge, answer };
}

const task = (id: string, over = {}) => ({ task_id: id, goal: `goal ${id}`, stopping: false, ...over });

describe('agent badge', () => {
  test('the initial text sets the mode; only "working" and "stopped" change it', () => {
    expect(setUp('stopped').badge.mode).toBe('stopped');
    const s = setUp('anything');
    expect(s.badge.mode).toBe('working');
    s.badge.onEvent('stopped');
    s.badge.onEvent('hidden');
    expect(s.badge.mode).toBe('stopped');
    s.badge.onEvent('working');
    expect(s.badge.mode).toBe('working');
  });

  test('polls at once and every 250 ms, skipping ticks while an ask runs; failures are ignored', async () => {
    const s = setUp();
    s.badge.start();
    expect(s.polls.length).toBe(1);
    s.clock.advance(TASK_POLL_MS * 3);
    expect(s.polls.length).toBe(1);
    await s.answer(task('a'));
    expect(s.badge.task?.goal).toBe('goal a');
    s.clock.advance(TASK_POLL_MS);
    s.polls.shift()!.reject('offline');
    await settle();
    expect(s.badge.task?.task_id).toBe('a');
    s.clock.advance(TASK_POLL_MS);
    await s.answer(null);
    expect(s.badge.task).toBeNull();
    s.badge.dispose();
    expect(s.clock.pending()).toBe(0);
  });

  test('outside the shell nothing is polled', () => {
    const s = setUp('working', false);
    s.badge.start();
    s.clock.advance(1000);
    expect(s.polls.length).toBe(0);
  });

  test('Stop marks the same task stopping; a refused stop shows the error until another task comes', async () => {
    const s = setUp();
    s.badge.start();
    await s.answer(task('a'));
    void s.badge.stop();
    expect(s.cancels.map((c) => c.id)).toEqual(['a']);
    s.cancels.shift()!.reject('no');
    await settle();
    expect(s.badge.error).toBe('Could not stop. Turn off AI agent control in Settings.');
    s.clock.advance(TASK_POLL_MS);
    await s.answer(task('a'));
    expect(s.badge.error).not.toBe('');
    void s.badge.stop();
    s.cancels.shift()!.resolve(null);
    await settle();
    expect(s.badge.task?.stopping).toBe(true);
    // a status read before the task saw the cancel keeps it stopping
    s.clock.advance(TASK_POLL_MS);
    await s.answer(task('a'));
    expect(s.badge.task?.stopping).toBe(true);
    s.clock.advance(TASK_POLL_MS);
    await s.answer(task('b'));
    expect(s.badge.error).toBe('');
    expect(s.badge.task?.stopping).toBe(false);
  });

  test('a stop that fails after the task ended shows nothing', async () => {
    const s = setUp();
    s.badge.start();
    await s.answer(task('a'));
    void s.badge.stop();
    s.clock.advance(TASK_POLL_MS);
    await s.answer(null);
    s.cancels.shift()!.reject('gone');
    await settle();
    expect(s.badge.error).toBe('');
    expect(s.badge.task).toBeNull();
  });
});
