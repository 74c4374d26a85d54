// The host online state over scripted backend answers, and with the retry keeper on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HostOnline, OFFLINE_ID, type HostOnlineDeps } from './hostonline.svelte';
import { onlineFailure, StayOnline } from '../boot/online';
import type { AccountStatus } from '../ipc/types';

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

/** Backend answers: each call takes the next scripted answer, else the default. */
function backend(shell = true) {
  const calls: string[] = [];
  const queued: Record<string, (() => Promise<unknown>)[]> = { config: [], register: [], password: [], newPassword: [] };
  const dflt: Record<string, () => Promise<unknown>> = {
    config: async () => ({ unattended_access: false }),
    register: async () => '418 270 936',
    password: async () => 'k7Qm-x2',
    newPassword: async () => 'p4Zr-8w'
  };
  let allowed = true;
  const call = (name: string) => () => {
    calls.push(name);
    return (queued[name].shift() ?? dflt[name])();
  };
  const deps = {
    allowed: () => allowed,
    config: call('config'),
    register: call('register'),
    password: call('password'),
    newPassword: call('newPassword'),
    failure: (e: unknown) => onlineFailure(e, shell)
  } as HostOnlineDeps;
  return {
    deps,
    calls,
    next(name: string, answer: () => Promise<unknown>) {
      queued[name].push(answer);
    },
    fail(name: string, error: unknown) {
      queued[name].push(() => Promise.reject(error));
    },
    hold<T>(name: string): Deferred<T> {
      const d = deferred<T>();
      queued[name].push(() => d.promise);
      return d;
    },
    failAlways(name: string, error: unknown) {
      dflt[name] = () => Promise.reject(error);
    },
    succeed(name: string, value: unknown) {
      dflt[name] = async () => value;
    },
    setAllowed(v: boolean) {
      allowed = v;
    }
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('host online state', () => {
  it('makes one run of three quick requests; connecting clears only at the end', async () => {
    const b = backend();
    const host = new HostOnline(b.deps);
    const seen: boolean[] = [];
    host.onChange(() => seen.push(host.connecting));
    const first = b.hold<string>('register');
    const runs = [host.goOnline()];
    await settle();
    // two more while the first pass waits for go_online
    runs.push(host.goOnline(), host.goOnline());
    expect(runs[1]).toBe(runs[0]);
    expect(runs[2]).toBe(runs[0]);
    expect(host.connecting).toBe(true);
    first.resolve('111 111 111');
    await runs[0];
    // the first pass's answer belongs to an old epoch; one more pass ran with the newest
    expect(b.calls).toEqual(['config', 'register', 'config', 'register', 'password']);
    expect(host).toMatchObject({ online: true, connecting: false, id: '418 270 936', password: 'k7Qm-x2', error: '' });
    expect(seen.lastIndexOf(true)).toBe(seen.length - 2);
    expect(seen.at(-1)).toBe(false);
  });

  it('keeps a session-password event that arrives while the password is read', async () => {
    const b = backend();
    const host = new HostOnline(b.deps);
    const read = b.hold<string>('password');
    const run = host.goOnline();
    await settle();
    host.passwordChanged('from-event');
    read.resolve('from-read');
    await run;
    expect(host.online).toBe(true);
    expect(host.password).toBe('from-event');
  });

  it('maps failures: the retry note in the shell, the bare text in preview, the version text', async () => {
    for (const [shell, error, message, blocked] of [
      [true, 'Could not resolve the relay server', 'Could not resolve the relay server — will retry automatically', false],
      [false, 'Could not resolve the relay server', 'Could not resolve the relay server', false],
      [true, 'incompatible protocol version — update both ends to the same release', 'Relay requires a newer version — please update Quillory.', true],
      [false, new Error('incompatible protocol version'), 'Relay requires a newer version — please update Quillory.', true]
    ] as const) {
      const b = backend(shell);
      b.fail('register', error);
      const host = new HostOnline(b.deps);
      await host.goOnline();
      expect(host).toMatchObject({ online: false, connecting: false, id: OFFLINE_ID, error: message, versionBlocked: blocked });
    }
  });

  it('fails on each step of a pass: config, register and password', async () => {
    for (const step of ['config', 'register', 'password']) {
      const b = backend();
      b.fail(step, `${step} broke`);
      const host = new HostOnline(b.deps);
      await host.goOnline();
      expect(host.error).toBe(`${step} broke — will retry automatically`);
      expect(host.online).toBe(false);
    }
  });

  it('drops the answers of an old epoch', async () => {
    const b = backend();
    const host = new HostOnline(b.deps);
    // a go-online answer that arrives after going offline changes nothing
    const reg = b.hold<string>('register');
    const run = host.goOnline();
    await settle();
    host.offline();
    reg.resolve('999 999 999');
    await run;
    expect(host).toMatchObject({ online: false, connecting: false, id: OFFLINE_ID, error: '' });
    // nor does a failure of an old epoch
    const bad = b.hold<string>('register');
    const run2 = host.goOnline();
    await settle();
    host.offline();
    bad.reject('relay refused');
    await run2;
    expect(host.error).toBe('');
    // a new password asked before going offline and back online is not taken
    await host.goOnline();
    const fresh = b.hold<string>('newPassword');
    const refresh = host.refreshPassword();
    await host.goOnline();
    fresh.resolve('stale-pw');
    await refresh;
    expect(host.password).toBe('k7Qm-x2');
    // a config read overtaken by a newer one is not stored
    const slow = b.hold<Record<string, unknown>>('config');
    const older = host.refreshConfig();
    b.next('config', async () => ({ n: 2 }));
    await host.refreshConfig();
    slow.resolve({ n: 1 });
    await older;
    expect(host.config).toEqual({ n: 2 });
  });

  it('refreshes the password only while online; a failure keeps the old one', async () => {
    const b = backend();
    const host = new HostOnline(b.deps);
    await host.refreshPassword();
    expect(b.calls).toEqual([]);
    await host.goOnline();
    b.fail('newPassword', 'no');
    await host.refreshPassword();
    expect(host.password).toBe('k7Qm-x2');
    await host.refreshPassword();
    expect(host.password).toBe('p4Zr-8w');
  });

  it('takes events only in the states that allow them', async () => {
    const b = backend();
    const host = new HostOnline(b.deps);
    host.passwordChanged('early');
    host.idChanged('123 123 123');
    expect(host).toMatchObject({ password: '', id: OFFLINE_ID });
    await host.goOnline();
    host.idChanged('222 333 444');
    host.passwordChanged('later');
    expect(host).toMatchObject({ id: '222 333 444', password: 'later' });
    host.incompatible();
    expect(host).toMatchObject({ online: false, versionBlocked: true, error: 'Relay requires a newer version — please update Quillory.' });
    host.dispose();
    expect(await host.goOnline()).toBeUndefined();
    expect(host.connecting).toBe(false);
  });

  it('does not go online while hosting is not allowed', async () => {
    const b = backend();
    b.setAllowed(false);
    const host = new HostOnline(b.deps);
    await host.goOnline();
    expect(b.calls).toEqual([]);
    expect(host.connecting).toBe(false);
  });
});

describe('host online state with the retry keeper', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  const signedIn = { signed_in: true, guest: false } as AccountStatus;
  const gate = { signed_in: false, guest: false } as AccountStatus;

  function wired(b: ReturnType<typeof backend>) {
    let status: AccountStatus | null = null;
    b.deps.allowed = () => status === null || status.signed_in || status.guest;
    const host = new HostOnline(b.deps);
    const keeper = new StayOnline(host, { mainWindow: true });
    host.onChange(() => keeper.hostChanged());
    const registers: number[] = [];
    const register = b.deps.register;
    b.deps.register = () => (registers.push(Date.now()), register());
    return {
      host,
      keeper,
      registers,
      account(s: AccountStatus) {
        status = s;
        keeper.accountChanged(s);
      }
    };
  }

  it('retries at 3, 6, 12 and 12 s, and from 3 s again after being online', async () => {
    const b = backend();
    b.failAlways('register', 'Could not resolve the relay server');
    const w = wired(b);
    await w.host.goOnline();
    await vi.advanceTimersByTimeAsync(33_000);
    expect(w.registers).toEqual([0, 3_000, 9_000, 21_000, 33_000]);
    b.succeed('register', '418 270 936');
    await vi.advanceTimersByTimeAsync(12_000);
    expect(w.host.online).toBe(true);
    b.failAlways('register', 'relay gone');
    w.host.offline('relay gone');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(w.registers.at(-1)).toBe(48_000);
    w.keeper.dispose();
  });

  it('stops retrying after an incompatible version until a manual goOnline', async () => {
    const b = backend();
    b.failAlways('register', 'incompatible protocol version — update both ends to the same release');
    const w = wired(b);
    await w.host.goOnline();
    expect(w.host.versionBlocked).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(w.registers).toEqual([0]);
    b.failAlways('register', 'Could not resolve the relay server');
    const manual = w.host.goOnline();
    expect(w.host.versionBlocked).toBe(false);
    await manual;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(w.registers).toEqual([0, 60_000, 63_000]);
    w.keeper.dispose();
  });

  it('goes offline without an error in gate mode and online at once on signing in', async () => {
    const b = backend();
    const w = wired(b);
    w.account(signedIn);
    expect(w.registers).toEqual([]);
    await w.host.goOnline();
    expect(w.host.online).toBe(true);
    w.account(gate);
    expect(w.host).toMatchObject({ online: false, connecting: false, error: '', id: OFFLINE_ID });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.registers).toEqual([0]);
    w.account(signedIn);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.registers).toEqual([0, 30_000]);
    expect(w.host.online).toBe(true);
    w.keeper.dispose();
  });
});
