// The approval window's decision rules on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Approval, approvalWho, peerLabel } from './approval.svelte';

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

function window(respond: (id: number, allow: boolean, viewOnly: boolean) => Promise<unknown> = async () => null) {
  const sent: [number, boolean, boolean][] = [];
  let closes = 0;
  const a = new Approval(42, {
    respond: (id, allow, viewOnly) => (sent.push([id, allow, viewOnly]), respond(id, allow, viewOnly)),
    close: async () => void closes++
  });
  a.start();
  return { a, sent, closes: () => closes };
}

describe('approval window', () => {
  it('ignores Allow in the first second; Deny works at once', async () => {
    const w = window();
    await w.a.decide(true, false);
    await w.a.decide(true, true);
    expect(w.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(999);
    await w.a.decide(true, false);
    expect(w.sent).toEqual([]);
    await w.a.decide(false, false);
    expect(w.sent).toEqual([[42, false, false]]);
    expect(w.closes()).toBe(1);
  });

  it.each([
    [true, false],
    [true, true],
    [false, false]
  ])('sends allow %s, view-only %s once armed', async (allow, viewOnly) => {
    const w = window();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(w.a.armed).toBe(true);
    await w.a.decide(allow, viewOnly);
    expect(w.sent).toEqual([[42, allow, viewOnly]]);
    expect(w.closes()).toBe(1);
  });

  it('counts down from 30 and denies at 0', async () => {
    const w = window();
    expect(w.a.secondsLeft).toBe(30);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(w.a.secondsLeft).toBe(1);
    expect(w.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(w.sent).toEqual([[42, false, false]]);
    expect(w.closes()).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(w.a.secondsLeft).toBe(0);
    expect(w.sent.length).toBe(1);
  });

  it('starts the countdown over when the viewer tried a password, but not once decided', async () => {
    const w = window();
    await vi.advanceTimersByTimeAsync(25_000);
    expect(w.a.secondsLeft).toBe(5);
    w.a.passwordTried();
    expect(w.a.wrongPassword).toBe(true);
    expect(w.a.secondsLeft).toBe(30);
    await vi.advanceTimersByTimeAsync(29_000);
    expect(w.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(w.sent).toEqual([[42, false, false]]);
    w.a.passwordTried();
    expect(w.a.secondsLeft).toBe(0);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.sent.length).toBe(1);
  });

  it('sends one decision for Allow then a quick Deny, and stops the countdown', async () => {
    let answer!: () => void;
    const w = window(() => new Promise<void>((r) => (answer = r)));
    await vi.advanceTimersByTimeAsync(1_000);
    const allow = w.a.decide(true, false);
    await w.a.decide(false, false);
    expect(w.a.busy).toBe(true);
    await vi.advanceTimersByTimeAsync(40_000);
    answer();
    await allow;
    expect(w.sent).toEqual([[42, true, false]]);
    expect(w.a.secondsLeft).toBe(29);
    expect(w.closes()).toBe(1);
  });

  it('still closes when respond_request fails; not when the page went away meanwhile', async () => {
    const failing = window(() => Promise.reject('no such request'));
    await failing.a.decide(false, false);
    expect(failing.closes()).toBe(1);

    let answer!: () => void;
    const leaving = window(() => new Promise<void>((r) => (answer = r)));
    const deny = leaving.a.decide(false, false);
    leaving.a.dispose();
    answer();
    await deny;
    expect(leaving.closes()).toBe(0);
  });

  it('ignores a decision when the request id changed', async () => {
    let id = 42;
    const sent: unknown[] = [];
    const a = new Approval(42, { respond: async (...args) => sent.push(args), close: async () => {}, requestId: () => id });
    id = 43;
    await a.decide(false, false);
    expect(sent).toEqual([]);
  });

  it('groups a nine-digit peer id and leaves other text', () => {
    expect(peerLabel('123456789')).toBe('123 456 789');
    expect(peerLabel('123 456789')).toBe('123 456 789');
    expect(peerLabel('192.168.1.40:51820')).toBe('192.168.1.40:51820');
    expect(peerLabel('12345678')).toBe('12345678');
  });
});

describe('who asks', () => {
  it('a viewer named by its address shows the name and id it claims, the address under them', () => {
    const cases: [string, { name: string; device: string } | undefined, ReturnType<typeof approvalWho>][] = [
      ['123 456 789', undefined, { name: '', id: '123 456 789', address: '' }],
      ['10.81.0.3:58111', undefined, { name: '', id: '10.81.0.3:58111', address: '' }],
      ['10.81.0.3:58111', { name: 'vm', device: '987654321' }, { name: 'vm', id: '987 654 321', address: '10.81.0.3:58111' }],
      ['10.81.0.3:58111', { name: '<b>vm</b>', device: '' }, { name: '<b>vm</b>', id: '10.81.0.3:58111', address: '' }]
    ];
    for (const [peer, claim, want] of cases) expect(approvalWho(peer, claim)).toEqual(want);
  });
});
