import { afterEach, describe, expect, it, vi } from 'vitest';
import { t } from '../../i18n';
import { readForwards, type ForwardsClient, type TunnelsClient } from './client';
import {
  checkTarget,
  editForm,
  nameError,
  relativeText,
  RESERVED_NAMES,
  sizeText,
  tunnelState,
  usageFraction,
  type Forward,
  type LogEntry,
  type Tunnel,
  type TunnelListing
} from './rules';
import { FORWARDS_MS, LISTING_MS, TunnelsState } from './state.svelte';

const tunnel = (over: Partial<Tunnel> = {}): Tunnel => ({
  id: 't1', name: 'garden', url: 'https://garden.tunnels.test', label: 'Garden', host_header: null, enabled: true,
  device_id: 'dev-1', device_name: 'This computer', this_device: true, detached: false, online: true,
  created_at: '2026-01-01T00:00:00Z', last_used_at: null, month_bytes: 0, target: 'http://localhost:8123', ...over
});

const listing = (tunnels: Tunnel[], over: Partial<TunnelListing> = {}): TunnelListing => ({
  available: true, domain: 'tunnels.test', max: 8, usage: null, service: { available: true, on: false, online: false },
  socket: 'online', tunnels, ...over
});

const forward = (over: Partial<Forward> = {}): Forward => ({
  key: 'dev-2/t2', device_id: 'dev-2', device_name: 'Office PC', service: 't2', label: 'Printer', port: 49152,
  url: 'http://127.0.0.1:49152', state: 'direct', error: null, connections: 0, ...over
});

describe('local target check', () => {
  it.each([
    ['3000', { host: 'localhost', port: 3000, tls: false }],
    ['  HomeServer.LAN:8123 ', { host: 'homeserver.lan', port: 8123, tls: false }],
    ['https://192.168.1.10:8006/ui/?x=1#top', { host: '192.168.1.10', port: 8006, tls: true }],
    ['HTTPS://nas.local', { host: 'nas.local', port: 443, tls: true }],
    ['http://nas.local', { host: 'nas.local', port: 80, tls: false }],
    ['[::1]:8080', { host: '::1', port: 8080, tls: false }],
    ['https://[FE80::1]', { host: 'fe80::1', port: 443, tls: true }],
    ['my_host-1:65535', { host: 'my_host-1', port: 65535, tls: false }]
  ])('accepts %j', (raw, want) => {
    expect(checkTarget(raw)).toEqual(want);
  });

  it.each([
    '', '   ', 'ftp://nas.local:21', 'user@nas.local:80', 'http://user:pw@nas.local', '[::1', '[::1]x', '[::1]:',
    '[localhost]:80', '[1.2.3.4]:80', 'nas.local:70000', 'nas.local:0', 'nas.local:123456', 'nas.local:', 'nas local:80',
    'http:///path', `${'a'.repeat(254)}:80`, 'nas.local:8x'
  ])('refuses %j', (raw) => {
    expect(checkTarget(raw)).toBeNull();
  });

  it('takes a host of 253 characters', () => {
    expect(checkTarget(`${'a'.repeat(253)}:80`)?.port).toBe(80);
  });
});

describe('address name check', () => {
  it.each([
    ['ab', 'tunnels.nameFormat'],
    ['-abc', 'tunnels.nameFormat'],
    ['abc-', 'tunnels.nameFormat'],
    ['a--b', 'tunnels.nameFormat'],
    ['a'.repeat(41), 'tunnels.nameFormat'],
    ['nas_1', 'tunnels.nameFormat'],
    ['tunnels', 'tunnels.nameReserved'],
    ['localhost', 'tunnels.nameReserved'],
    [' LocalHost ', 'tunnels.nameReserved'],
    ['abc', null],
    ['My-Garden', null],
    ['a'.repeat(40), null],
    ['', null]
  ])('%j gives %s', (name, key) => {
    expect(nameError(name, 'garden')).toBe(key);
  });

  it('does not check the unchanged name, whatever its case', () => {
    expect(nameError('WWW', 'www')).toBeNull();
  });

  it('reserves 47 names', () => {
    expect(RESERVED_NAMES.size).toBe(47);
  });
});

describe('texts and states', () => {
  it.each([
    [0, '0 B'], [999, '999 B'], [1_000, '1.0 KB'], [184_000_000, '184 MB'], [1_000_000_000, '1.0 GB'],
    [99_950, '100.0 KB'], [5_000_000_000_000_000, '5000 TB']
  ])('%d bytes read %j', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it('says times relative to now', () => {
    const now = Date.parse('2026-06-01T12:00:00Z');
    expect(relativeText(now - 59_000, now)).toBe('just now');
    expect(relativeText(new Date(now - 5 * 60_000).toISOString(), now)).toBe('5 minutes ago');
    expect(relativeText(now - 2.6 * 3_600_000, now)).toBe('3 hours ago');
    expect(relativeText(now - 86_400_000, now)).toBe('1 day ago');
  });

  it('fills the usage bar when there is no cap', () => {
    expect(usageFraction({ month_bytes: 5, cap_bytes: 0, blocked: false })).toBe(1);
    expect(usageFraction({ month_bytes: 5, cap_bytes: 10, blocked: false })).toBe(0.5);
    expect(usageFraction({ month_bytes: 50, cap_bytes: 10, blocked: false })).toBe(1);
  });

  it.each([
    [{ enabled: false, detached: true }, 'online', 'off'],
    [{ detached: true }, 'online', 'signedOut'],
    [{ target: null }, 'online', 'noTarget'],
    [{}, 'online', 'online'],
    [{}, 'connecting', 'connecting'],
    [{ this_device: false, online: false }, 'online', 'offline'],
    [{ this_device: false, online: true }, 'off', 'online']
  ] as const)('tunnel %j with socket %s is %s', (over, socket, state) => {
    expect(tunnelState(tunnel(over), socket)).toBe(state);
  });

  it('edits an https target with its scheme and an http one without', () => {
    expect(editForm(tunnel({ target: 'https://192.168.1.10:8006' })).target).toBe('https://192.168.1.10:8006');
    expect(editForm(tunnel({ target: 'http://localhost:3000' })).target).toBe('localhost:3000');
    expect(editForm(tunnel({ target: null })).target).toBe('');
    expect(editForm(tunnel({ host_header: 'nas.local' })).rewriteHost).toBe(true);
  });
});

function setUp(over: Partial<TunnelsClient> = {}, fwd: Partial<ForwardsClient> = {}) {
  let changed: (() => void) | null = null;
  let forwardsChanged: (() => void) | null = null;
  const released = vi.fn();
  const tunnels: TunnelsClient = {
    list: vi.fn(async () => listing([tunnel()])),
    add: vi.fn(async () => listing([tunnel(), tunnel({ id: 't9', url: 'https://new.tunnels.test' })])),
    edit: vi.fn(async () => listing([tunnel()])),
    setEnabled: vi.fn(async () => listing([tunnel({ enabled: false })])),
    remove: vi.fn(async () => listing([])),
    setService: vi.fn(async () => listing([tunnel()], { service: { available: true, on: true, online: true } })),
    log: vi.fn(async () => []),
    onChanged: vi.fn(async (fn) => ((changed = fn), released)),
    ...over
  };
  const forwards: ForwardsClient = {
    list: vi.fn(async () => []),
    start: vi.fn(async () => [forward()]),
    stop: vi.fn(async () => []),
    open: vi.fn(async () => {}),
    onChanged: vi.fn(async (fn) => ((forwardsChanged = fn), released)),
    ...fwd
  };
  const write = vi.fn(async () => true);
  const view = new TunnelsState({ tunnels, forwards, write });
  return { view, tunnels, forwards, write, released, fire: () => changed?.(), fireForwards: () => forwardsChanged?.() };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('TunnelsState saving', () => {
  it.each(['ftp://nas.local', 'user@nas.local', '[::1', 'nas.local:70000'])('refuses the target %j with no command', async (target) => {
    const { view, tunnels } = setUp();
    view.openForm(null);
    view.form!.target = target;
    await view.save();
    expect(view.targetError).toBe(t('tunnels.badTarget'));
    expect(tunnels.add).not.toHaveBeenCalled();
    expect(view.form).not.toBeNull();
  });

  it('refuses a bad name with the format text and no command', async () => {
    const { view, tunnels } = setUp();
    view.openForm(null);
    Object.assign(view.form!, { target: '3000', name: 'a--b' });
    await view.save();
    expect(view.nameError).toBe(t('tunnels.nameFormat'));
    expect(tunnels.add).not.toHaveBeenCalled();
  });

  it('sends a new tunnel with its name in lower case and copies its address', async () => {
    const { view, tunnels, write } = setUp();
    await view.load();
    view.openForm(null);
    Object.assign(view.form!, { label: 'NAS', target: ' 3000 ', name: 'My-Nas' });
    await view.save();
    expect(tunnels.add).toHaveBeenCalledWith({ label: 'NAS', target: '3000', rewriteHost: false, name: 'my-nas' });
    expect(view.form).toBeNull();
    await settle();
    expect(write).toHaveBeenCalledWith('https://new.tunnels.test');
    expect(view.marks.shown.t9).toBe(true);
    view.dispose();
  });

  it.each([
    ['an empty name', ''],
    ['the unchanged name', 'Garden']
  ])('sends %s as null', async (_, name) => {
    const { view, tunnels } = setUp();
    view.openForm(tunnel());
    view.form!.name = name;
    await view.save();
    expect(tunnels.edit).toHaveBeenCalledWith('t1', { label: 'Garden', target: 'localhost:8123', rewriteHost: false, name: null });
  });

  it.each([
    ['a 409 after a name change', 'other', { status: 409, detail: 'This name is in use.' }, 'name', 'This name is in use.'],
    ['a 409 without a name change', 'garden', { status: 409, detail: 'This name is in use.' }, 'target', 'This name is in use.'],
    ['a 422 name refusal', 'other', { status: 422, detail: 'Bad name.', error: 'bad_name' }, 'name', t('account.err.invalid', { detail: 'Bad name.' })],
    ['a bad target answer after a name change', 'other', { status: 422, detail: 'x', error: 'bad_target' }, 'target', t('tunnels.badTarget')],
    ['no answer from the server', 'other', { status: null, detail: 'x' }, 'target', t('account.err.network')]
  ])('routes %s', async (_, name, error, where, text) => {
    const { view } = setUp({ edit: vi.fn(async () => Promise.reject(error)) });
    view.openForm(tunnel());
    view.form!.name = name;
    await view.save();
    expect(where === 'name' ? view.nameError : view.targetError).toBe(text);
    expect(where === 'name' ? view.targetError : view.nameError).toBe('');
    expect(view.form).not.toBeNull();
    expect(view.saving).toBe(false);
  });
});

describe('TunnelsState actions', () => {
  it('switches, removes and sets the service with the answered listing', async () => {
    const { view, tunnels } = setUp();
    await view.load();
    await view.toggle(view.listing!.tunnels[0]);
    expect(tunnels.setEnabled).toHaveBeenCalledWith('t1', false);
    expect(view.listing!.tunnels[0].enabled).toBe(false);
    await view.toggleService();
    expect(tunnels.setService).toHaveBeenCalledWith(true);
    expect(view.listing!.service!.on).toBe(true);
    view.removal = view.listing!.tunnels[0];
    await view.confirmRemove();
    expect(tunnels.remove).toHaveBeenCalledWith('t1');
    expect(view.listing!.tunnels).toEqual([]);
  });

  it('shows an action error until the next action', async () => {
    const { view } = setUp({ setEnabled: vi.fn(async () => Promise.reject({ status: 500, detail: 'Server fault.' })) });
    await view.load();
    await view.toggle(view.listing!.tunnels[0]);
    expect(view.actionError).toBe('Server fault.');
    await view.toggleService();
    expect(view.actionError).toBe('');
  });

  it('starts a forward once per tunnel and shows the backend text of a refusal', async () => {
    let answer!: (v: Forward[]) => void;
    const start = vi.fn(() => new Promise<Forward[]>((resolve) => (answer = resolve)));
    const { view } = setUp({}, { start });
    const other = tunnel({ id: 't2', device_id: 'dev-2', this_device: false, label: '', name: 'printer' });
    const first = view.startForward(other);
    void view.startForward(other);
    answer([forward()]);
    await first;
    await view.startForward(other);
    expect(start).toHaveBeenCalledTimes(1);
    expect(start).toHaveBeenCalledWith('dev-2', 't2', 'printer');
    expect(view.hasForward(other)).toBe(true);

    const refused = setUp({}, { start: vi.fn(async () => Promise.reject({ status: null, detail: 'Office PC does not answer.' })) });
    await refused.view.startForward(other);
    expect(refused.view.actionError).toBe('Office PC does not answer.');
  });

  it('keeps the last listing when a load fails', async () => {
    const list = vi.fn(async () => listing([tunnel()]));
    const { view } = setUp({ list });
    await view.load();
    list.mockRejectedValueOnce({ status: 500, detail: 'Down.' });
    await view.load();
    expect(view.loadError).toBe('Down.');
    expect(view.listing!.tunnels).toHaveLength(1);
    await view.load();
    expect(view.loadError).toBe('');
  });

  it('loads the log again on refresh and keeps its error in the dialog', async () => {
    const log = vi.fn(async (): Promise<LogEntry[]> => Promise.reject({ status: 500, detail: 'No log.' }));
    const { view } = setUp({ log });
    await view.openLog(tunnel());
    expect(view.logError).toBe('No log.');
    log.mockResolvedValueOnce([{ at: '2026-01-01T00:00:00Z', method: 'GET', path: '/', status: 200, ms: 4, client: '203.0.113.5', app: '', agent: 'curl' }]);
    await view.loadLog();
    expect(view.logError).toBe('');
    expect(view.logEntries).toHaveLength(1);
  });
});

describe('TunnelsState refresh', () => {
  afterEach(() => vi.useRealTimers());

  it('loads at start, on events and on its timers, and stops them all on dispose', async () => {
    vi.useFakeTimers();
    const { view, tunnels, forwards, released, fire, fireForwards } = setUp();
    view.start(true);
    expect(view.form).not.toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(tunnels.list).toHaveBeenCalledTimes(1);
    expect(forwards.list).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(FORWARDS_MS);
    expect(forwards.list).toHaveBeenCalledTimes(1);

    fireForwards();
    fire();
    await vi.advanceTimersByTimeAsync(0);
    expect(tunnels.list).toHaveBeenCalledTimes(2);
    expect(forwards.list).toHaveBeenCalledTimes(3);

    await vi.advanceTimersByTimeAsync(LISTING_MS);
    expect(tunnels.list).toHaveBeenCalledTimes(3);

    vi.mocked(forwards.list).mockResolvedValue([forward()]);
    await view.loadForwards();
    const before = vi.mocked(forwards.list).mock.calls.length;
    await vi.advanceTimersByTimeAsync(FORWARDS_MS);
    expect(forwards.list).toHaveBeenCalledTimes(before + 1);

    view.dispose();
    expect(released).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(LISTING_MS);
    expect(tunnels.list).toHaveBeenCalledTimes(3);
  });

  it('releases a subscription that completes after the view was left', async () => {
    let done!: (u: () => void) => void;
    const released = vi.fn();
    const { view } = setUp({ onChanged: vi.fn(() => new Promise<() => void>((resolve) => (done = resolve))) });
    view.start(false);
    view.dispose();
    done(released);
    await settle();
    expect(released).toHaveBeenCalledTimes(1);
  });
});

describe('forward lists', () => {
  it('read the state of a backend view from its status, and leave other answers empty', () => {
    const view = { key: 'd/t', device_id: 'd', device_name: 'Host', service: 't', label: 'Web', port: 49152, url: 'http://localhost:49152', error: null, connections: 1 };
    expect(readForwards({ forwards: [{ ...view, status: 'relay' }] })).toEqual([{ ...view, state: 'relay' }]);
    expect(readForwards({ forwards: [{ ...view, state: 'idle' }] })).toEqual([{ ...view, state: 'idle' }]);
    expect(readForwards(null)).toEqual([]);
    expect(readForwards({ forwards: 'x' })).toEqual([]);
  });
});
