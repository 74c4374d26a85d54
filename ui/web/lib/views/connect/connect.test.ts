// The Connect view's rules: field text, links, the form's Connect and Terminal, copy marks,
// the local address, recents and the polling rule.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatTarget, initials, sessionLink, targetValid } from './target';
import { ConnectForm, type ConnectFormDeps } from './form.svelte';
import { CopyMarks } from './copy.svelte';
import { LocalAddress } from './address.svelte';
import { entryOnline, lanSet, presenceIds, recentEntries } from './recents';
import { startPoll, whenChanged, type PollPage } from '../poll';
import type { PeerEntry } from '../../stores/peers.svelte';

const LINK_ID = 'AbCdEfGhIjKlMnOpQrStU-';
const SECRET = 'sEcReT_0123456789';
const LINK = `https://app.example.net/j/${LINK_ID}#${SECRET}`;

describe('field text', () => {
  it.each([
    ['192.168.1.42:50311', '192.168.1.42:50311', true],
    ['abc12345', '123 45', false],
    ['abc123456', '123 456', true],
    ['1234', '123 4', false],
    ['123456789012', '123 456 789', true],
    ['123 456 789', '123 456 789', true],
    ['10.0.0.1', '10.0.0.1', true],
    ['10.0.0', '10.0.0', false],
    ['1.2.3.4:123456', '1.2.3.4:123456', false],
    ['host.example:1', '.:1', false],
    ['1.2.3.4:5x6 ', '1.2.3.4:56', true],
    ['9999.1.1.1', '9999.1.1.1', false]
  ])('%j shows %j (valid %s)', (typed, shown, valid) => {
    expect(formatTarget(typed)).toBe(shown);
    expect(targetValid(formatTarget(typed))).toBe(valid);
  });

  it('cuts an address to 21 characters', () => {
    expect(formatTarget('192.168.100.200:65535999')).toBe('192.168.100.200:65535');
  });

  it.each([
    [LINK, { id: LINK_ID, secret: SECRET, origin: 'https://app.example.net' }],
    [`  http://127.0.0.1:8080/j/${LINK_ID}/#${SECRET}  `, { id: LINK_ID, secret: SECRET, origin: 'http://127.0.0.1:8080' }],
    [`ftp://app.example.net/j/${LINK_ID}#${SECRET}`, null],
    [`https://app.example.net/j/${LINK_ID}x#${SECRET}`, null],
    [`https://app.example.net/j/${LINK_ID}#short`, null],
    [`https://app.example.net/s/${LINK_ID}#${SECRET}`, null],
    [`https://app.example.net/j/${LINK_ID}?s=${SECRET}`, null],
    ['123 456 789', null]
  ])('session link %j', (text, parsed) => {
    expect(sessionLink(text)).toEqual(parsed);
  });

  it('makes initials of the first two words', () => {
    expect(initials('office pc upstairs')).toBe('OP');
    expect(initials('Studio')).toBe('S');
    expect(initials('')).toBe('');
  });
});

function form(resolve: ConnectFormDeps['resolve'] = async () => ({ state: 'live', host_name: 'Studio Mac', relay_id: '731604295' })) {
  const connects: unknown[][] = [];
  const terminals: unknown[][] = [];
  let terminalFailure: unknown = null;
  const f = new ConnectForm({
    connect: (...args) => connects.push(args),
    resolve,
    startTerminal: async (...args) => {
      terminals.push(args);
      if (terminalFailure) throw terminalFailure;
      return 7;
    }
  });
  return { f, connects, terminals, failTerminal: (e: unknown) => (terminalFailure = e) };
}

describe('connect form', () => {
  it('enables both buttons once the id is valid and connects with the formatted id', async () => {
    const { f, connects } = form();
    expect(f.input('abc12345')).toBe('123 45');
    expect([f.connectDisabled, f.terminalDisabled]).toEqual([true, true]);
    await f.submit();
    expect(connects).toEqual([]);
    f.input('abc123456');
    expect([f.connectDisabled, f.terminalDisabled]).toEqual([false, false]);
    await f.submit();
    expect(connects).toEqual([[{ name: 'Remote device', id: '123 456' }, 'remote']]);
  });

  it('resolves a pasted link and connects with its secret, then clears the field', async () => {
    const { f, connects } = form();
    expect(f.input(`  ${LINK} `)).toBe(LINK);
    expect(f.link).not.toBeNull();
    expect([f.connectDisabled, f.terminalDisabled]).toEqual([false, true]);
    await f.submit();
    expect(connects).toEqual([
      [{ name: 'Studio Mac', id: '731 604 295' }, 'remote', { password: SECRET, linkId: LINK_ID }]
    ]);
    expect([f.text, f.link, f.resolving]).toEqual(['', null, false]);
  });

  it.each([
    [{ state: 'used', relay_id: '731604295' }, 'This link was used. Ask for a new link.'],
    [{ state: 'expired' }, 'This link expired. Ask for a new link.'],
    [{ state: 'revoked' }, 'The host revoked this link. Ask for a new link.'],
    [{ state: 'live' }, 'This link has no device.'],
    [null, 'This link has no device.']
  ])('a link answer %j shows %j and does not connect', async (answer, text) => {
    const { f, connects } = form(async () => answer);
    f.input(LINK);
    await f.submit();
    expect(f.linkError).toBe(text);
    expect(connects).toEqual([]);
    expect(f.text).toBe(LINK);
    f.input(LINK);
    expect(f.linkError).toBe('');
  });

  it('shows the account error text of a failed resolve and is busy while resolving', async () => {
    let fail!: (e: unknown) => void;
    const { f, connects } = form(() => new Promise((_, reject) => (fail = reject)));
    f.input(LINK);
    const run = f.submit();
    expect(f.resolving).toBe(true);
    expect(f.connectDisabled).toBe(true);
    fail({ status: null, detail: 'unreachable' });
    await run;
    expect(f.linkError).toBe('Cannot connect to the account server. Make sure that you are online and that the server address is correct.');
    expect(f.resolving).toBe(false);
    expect(connects).toEqual([]);
  });

  it('starts a terminal with the normal id and shows its failure', async () => {
    const t = form();
    t.f.input('123456789');
    await t.f.terminal();
    expect(t.terminals).toEqual([['123456789', 'Remote device']]);
    t.failTerminal('host refused the terminal');
    await t.f.terminal();
    expect(t.f.terminalError).toBe('The terminal did not open: host refused the terminal');
    t.f.input(LINK);
    await t.f.terminal();
    expect(t.terminals.length).toBe(2);
  });
});

describe('copy marks', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('keeps the check 1.4 s after the last of two quick copies; a failed copy shows none', async () => {
    const answers: ((ok: boolean) => void)[] = [];
    const marks = new CopyMarks(() => new Promise((r) => answers.push(r)));
    const first = marks.copy('id', '1');
    await vi.advanceTimersByTimeAsync(500);
    const second = marks.copy('id', '1');
    answers[0](true);
    await first;
    expect(marks.shown.id).toBeFalsy();
    answers[1](true);
    await second;
    expect(marks.shown.id).toBe(true);
    await vi.advanceTimersByTimeAsync(1_399);
    expect(marks.shown.id).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(marks.shown.id).toBe(false);

    const failing = new CopyMarks(async () => false);
    await failing.copy('password', 'pw');
    expect(failing.shown.password).toBeFalsy();
  });
});

describe('local address', () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  function setUp(ip: Promise<unknown>, port: Promise<unknown>) {
    let moved: ((port: unknown) => void) | null = null;
    let subscribed!: (u: () => void) => void;
    const released = vi.fn();
    const local = new LocalAddress({
      localIp: () => ip,
      nodePort: () => port,
      onNodePort: (fn) => ((moved = fn), new Promise((resolve) => (subscribed = resolve)))
    });
    return { local, released, move: (p: unknown) => moved?.(p), subscribed: () => subscribed(released) };
  }

  it('is the address with the node port, which follows its event', async () => {
    const { local, move, subscribed, released } = setUp(Promise.resolve('192.168.1.10'), Promise.resolve(21118));
    expect(local.text).toBe('');
    local.start();
    subscribed();
    await settle();
    expect(local.text).toBe('192.168.1.10:21118');
    move(40000);
    expect(local.text).toBe('192.168.1.10:40000');
    for (const odd of [-1, 1.5, 70_000, '21118', null]) move(odd);
    expect(local.port).toBe(40000);
    move(0);
    expect(local.text).toBe('192.168.1.10');
    local.dispose();
    expect(released).toHaveBeenCalledTimes(1);
  });

  it('stays empty when the address cannot be read, and lets go of a late subscription', async () => {
    const { local, subscribed, released } = setUp(Promise.reject(new Error('no network')), Promise.resolve('x'));
    local.start();
    await settle();
    expect([local.ip, local.port, local.text]).toEqual(['', 0, '']);
    local.dispose();
    subscribed();
    await settle();
    expect(released).toHaveBeenCalledTimes(1);
  });
});

const entry = (id: string, lastConnected = 1): PeerEntry => ({
  id, name: id, cat: 'pc', fav: false, saved: false, lastConnected, gameConnected: null
});

describe('recents', () => {
  it('leaves out this device and colours entries seen on the LAN or online', () => {
    const list = [entry('418270936'), entry('552918604'), entry('192.168.1.31'), entry('307441826')];
    const shown = recentEntries(list, '418 270 936');
    expect(shown.map((e) => e.id)).toEqual(['552918604', '192.168.1.31', '307441826']);
    const lan = lanSet([
      { id: '552 918 604', has_id: true, name: 'Office PC', addr: '192.168.1.20:21118', platform: 'windows' },
      { id: '', has_id: false, name: 'Board', addr: '192.168.1.31:21118', platform: 'linux' }
    ]);
    expect([...lan].sort()).toEqual(['192.168.1.20', '192.168.1.20:21118', '192.168.1.31', '192.168.1.31:21118', '552918604']);
    expect(shown.map((e) => entryOnline(e, lan, []))).toEqual([true, true, false]);
    expect(entryOnline(entry('307441826'), new Set(), ['307441826'])).toBe(true);
    expect(presenceIds([...shown, entry('307 441 826')])).toEqual(['552918604', '307441826']);
  });
});

describe('polling rule', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  function page() {
    const listeners = new Set<() => void>();
    return {
      visibilityState: 'visible',
      addEventListener: (_: string, fn: () => void) => listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
      show(state: string) {
        this.visibilityState = state;
        for (const fn of listeners) fn();
      },
      listeners
    };
  }

  it('runs at once and at its interval, skips while hidden or busy, runs on becoming visible', async () => {
    const p = page();
    const runs: number[] = [];
    const applied: number[] = [];
    let hold: (() => void) | null = null;
    const stop = startPoll(
      'test: poll',
      () => {
        runs.push(Date.now());
        return Date.now() === 4_000 ? new Promise<number>((r) => (hold = () => r(4_000))) : Promise.resolve(Date.now());
      },
      (v) => applied.push(v),
      2_000,
      p as PollPage
    );
    await vi.advanceTimersByTimeAsync(4_000);
    expect(runs).toEqual([0, 2_000, 4_000]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(runs).toEqual([0, 2_000, 4_000]);
    hold!();
    p.show('hidden');
    await vi.advanceTimersByTimeAsync(4_500);
    expect(runs).toEqual([0, 2_000, 4_000]);
    p.show('visible');
    expect(runs).toEqual([0, 2_000, 4_000, 10_500]);
    await vi.advanceTimersByTimeAsync(0);
    stop();
    expect(p.listeners.size).toBe(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(runs.length).toBe(4);
    expect(applied).toEqual([0, 2_000, 4_000, 10_500]);
  });

  it('ignores failures and drops an answer that arrives after stopping', async () => {
    let answer!: (v: string) => void;
    const applied: string[] = [];
    let first = true;
    const stop = startPoll(
      'test: poll',
      () => (first ? ((first = false), Promise.reject(new Error('no'))) : new Promise<string>((r) => (answer = r))),
      (v) => applied.push(v),
      1_000,
      page() as PollPage
    );
    await vi.advanceTimersByTimeAsync(1_000);
    stop();
    answer('late');
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual([]);
  });

  it('hands on only answers that differ from the last one handed on', async () => {
    const answers = [[{ id: 'a' }], [{ id: 'a' }], [{ id: 'a' }, { id: 'b' }], [{ id: 'a' }, { id: 'b' }], [], []];
    const applied: unknown[] = [];
    let i = 0;
    const answer = () => Promise.resolve(answers[i++]);
    const stop = startPoll('test: poll', answer, whenChanged((v) => applied.push(v)), 1_000, page() as PollPage);
    await vi.advanceTimersByTimeAsync((answers.length - 1) * 1_000);
    stop();
    expect(applied).toEqual([[{ id: 'a' }], [{ id: 'a' }, { id: 'b' }], []]);
  });
});
