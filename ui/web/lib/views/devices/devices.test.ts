import { describe, expect, it } from 'vitest';
import {
  decimalSize,
  diskLow,
  diskUsed,
  inventoryPresent,
  inventoryRows,
  memoryText,
  osText,
  processorText,
  tileSummary,
  uptimeText
} from './inventory';
import { certificateChange, fingerprint, forgetQuestion, KVM_STEPS, packageNote, packageSource, stepState, videoLine, type KvmResult, type PackageSource } from './kvm';
import {
  asksItsUser,
  clientOnly,
  durationText,
  entryOnline,
  lastConnectedText,
  matches,
  platformLabel,
  presenceIds,
  recentAlerts,
  searchQuery,
  sharedPlace,
  sortAccountDevices,
  typedId,
  withoutPort,
  type AccountDevice,
  type Alert
} from './rules';

const GB = 1e9;

describe('decimalSize', () => {
  it.each([
    [6_442_450_944, '6.4 GB'],
    [511_101_108_224, '511 GB'],
    [184_000_000, '184 MB'],
    [0, '0 MB'],
    [999_999_999, '1000 MB'],
    [6e9, '6.0 GB'],
    [1.25e12, '1.3 TB'],
    [42e12, '42 TB'],
    [-1, '–'],
    [Number.NaN, '–'],
    [Number.POSITIVE_INFINITY, '–'],
    ['12', '–']
  ])('%s bytes give %s', (bytes, want) => expect(decimalSize(bytes)).toBe(want));
});

describe('memoryText', () => {
  it.each([
    [8 * 2 ** 30, '8 GB'],
    [17_179_869_184, '16 GB'],
    [1.5 * 2 ** 30, '1.5 GB'],
    [12.4 * 2 ** 30, '12 GB'],
    [2 ** 29, '0.5 GB']
  ])('%s bytes give %s', (bytes, want) => expect(memoryText(bytes)).toBe(want));
});

describe('uptimeText', () => {
  const now = 1_700_000_000_000;
  const s = now / 1000;
  it.each([
    [s - 30, '1 minute'],
    [s - 150, '2 minutes'],
    [s - 3_600, '1 hour'],
    [s - 86_399, '23 hours'],
    [s - 86_400, '1 day'],
    [s - 3 * 86_400 - 5, '3 days'],
    [s + 60, null],
    ['x', null]
  ])('booted at %s gives %s', (booted, want) => expect(uptimeText(booted, now)).toBe(want));
});

describe('inventory block', () => {
  it.each([
    [{ os: 'Ubuntu 24.04 LTS', kernel: '6.8.0' }, 'Ubuntu 24.04 LTS (kernel 6.8.0)'],
    [{ os: 'Linux 6.8.0-41', kernel: '6.8.0' }, 'Linux 6.8.0-41'],
    [{ kernel: '6.8.0' }, '6.8.0'],
    [{ os: 'macOS 14.5' }, 'macOS 14.5']
  ])('operating system of %o is %s', (inv, want) => expect(osText(inv)).toBe(want));

  it.each([
    [{ cpu: 'Ryzen 7', cores: 4, threads: 8 }, 'Ryzen 7 (4 cores, 8 threads)'],
    [{ cores: 1 }, '1 core'],
    [{ cpu: 'M2', cores: 8, threads: 8 }, 'M2 (8 cores)'],
    [{ cpu: 'M2' }, 'M2'],
    [{ threads: 8 }, '']
  ])('processor of %o is %s', (inv, want) => expect(processorText(inv)).toBe(want));

  it.each([
    [{ total_bytes: 40 * GB, free_bytes: 3 * GB }, true],
    [{ total_bytes: 40 * GB, free_bytes: 5 * GB }, false],
    [{ total_bytes: 1000 * GB, free_bytes: 60 * GB }, false],
    [{ total_bytes: 0, free_bytes: 0 }, false]
  ])('disk %o is low: %s', (disk, want) => expect(diskLow(disk)).toBe(want));

  it.each([
    [{ total_bytes: 100, free_bytes: 25 }, 0.75],
    [{ total_bytes: 100, free_bytes: 150 }, 0],
    [{ total_bytes: 0, free_bytes: 0 }, 0],
    [{ total_bytes: 100 }, 1]
  ])('disk %o is used %s', (disk, want) => expect(diskUsed(disk)).toBe(want));

  it.each([
    [null, false],
    [{}, false],
    [{ disks: [] }, false],
    [{ disks: [{ mount: '/' }] }, true],
    [{ arch: 'x86_64' }, true]
  ])('%o counts as reported: %s', (inv, want) => expect(inventoryPresent(inv)).toBe(want));

  it('shows "On for" only while online, and rows in their order', () => {
    const now = 1_700_000_000_000;
    const inv = { os: 'Debian 12', cpu: 'Xeon', cores: 2, memory_bytes: 8 * 2 ** 30, arch: 'x86_64', hostname: 'box', booted_at: now / 1000 - 7200 };
    expect(inventoryRows(inv, true, now).map((r) => [r.key, r.value])).toEqual([
      ['os', 'Debian 12'],
      ['cpu', 'Xeon (2 cores)'],
      ['memory', '8 GB'],
      ['arch', 'x86_64'],
      ['hostname', 'box'],
      ['uptime', '2 hours']
    ]);
    expect(inventoryRows(inv, false, now).map((r) => r.key)).not.toContain('uptime');
  });

  it('sums up a tile: processor, memory and the first disk free', () => {
    expect(tileSummary({ cpu: 'Core i5', memory_bytes: 16 * 2 ** 30, disks: [{ free_bytes: 184e6 }, { free_bytes: 1e12 }] })).toBe(
      'Core i5 · 16 GB · 184 MB free'
    );
    expect(tileSummary({})).toBe('');
    expect(tileSummary(null)).toBe('');
  });
});

describe('kvm setup', () => {
  it('a start step after account marks four done and one active', () => {
    expect(KVM_STEPS.map((s) => stepState(s, 'start', false, false))).toEqual(['done', 'done', 'done', 'done', 'active']);
    expect(KVM_STEPS.map((s) => stepState(s, 'package', true, false))).toEqual(['done', 'failed', 'wait', 'wait', 'wait']);
    expect(KVM_STEPS.map((s) => stepState(s, null, false, false))).toEqual(['wait', 'wait', 'wait', 'wait', 'wait']);
    expect(KVM_STEPS.map((s) => stepState(s, 'signin', false, true))).toEqual(['done', 'done', 'done', 'done', 'done']);
  });

  const result = (check: KvmResult['check']): KvmResult => ({ name: 'KVM', device_id: 'kvm-1', check });
  it.each([
    [{ screen: [1920, 1080], fps: 59.3, error: null }, 'Video: 1920×1080 at 59 fps.'],
    [{ screen: [1920, 1080], fps: 59.3, error: 'no signal' }, null],
    [{ screen: [0, 1080], fps: 30 }, null],
    [{ screen: [1920, 1080] }, null],
    [null, null]
  ] as [KvmResult['check'], string | null][])('check %o gives %s', (check, want) => expect(videoLine(result(check))).toBe(want));
});

describe('kvm package source', () => {
  const site = 'https://update.quillory.app';
  const src = (has_key: boolean, local_file: string | null = null): PackageSource => ({ has_key, local_file, site });
  const download = 'Quillory downloads the KVM package from https://update.quillory.app and installs it only when its signature matches the update key of this build.';
  const noKey =
    'This build has no update key, so it refuses every downloaded or picked KVM package. To install one anyway, start Quillory with QUILLORY_KVM_PACKAGE set to the package file.';
  const picked = 'Quillory installs /home/u/kvm.tgz only when its signature file /home/u/kvm.tgz.minisig matches the update key of this build.';
  const env = 'Quillory installs the package file /srv/kvm.tgz, named by QUILLORY_KVM_PACKAGE, without checking a signature.';
  it.each([
    ['the download', src(true), null, { text: download, warn: false }],
    ['no key: warned before the run', src(false), null, { text: noKey, warn: true }],
    ['the developer file, with or without a key', src(false, '/srv/kvm.tgz'), null, { text: env, warn: false }],
    ['a picked file, checked', src(true, '/srv/kvm.tgz'), '/home/u/kvm.tgz', { text: picked, warn: false }],
    [
      'a picked file without a key: warned',
      src(false, '/srv/kvm.tgz'),
      '/home/u/kvm.tgz',
      {
        text: 'This build has no update key, so it will refuse the picked package. To install it anyway, start Quillory with QUILLORY_KVM_PACKAGE set to the package file.',
        warn: true
      }
    ],
    ['an unknown source', null, '/home/u/kvm.tgz', null]
  ] as [string, PackageSource | null, string | null, unknown][])('%s', (_, source, file, want) => expect(packageNote(source, file)).toEqual(want));

  it('takes only a whole answer of the backend', () => {
    expect(packageSource({ has_key: false, local_file: null, site })).toEqual(src(false));
    for (const bad of [null, 'x', { has_key: 1, local_file: null, site }, { has_key: true, local_file: 5, site }, { has_key: true, local_file: null }])
      expect(packageSource(bad)).toBeNull();
  });
});

describe('kvm certificate change', () => {
  const pinned = 'a1b2'.repeat(16);
  const shown = '0f9e'.repeat(16);
  const refusal = (conflict: unknown, error: unknown = 'kvm_certificate_changed') => ({
    status: null,
    detail: 'The KVM at 192.168.1.20 shows another certificate than before.',
    error,
    conflict
  });

  it('reads the board and both certificates from the refusal', () => {
    expect(certificateChange(refusal({ host: '192.168.1.20', pinned, shown }))).toEqual({ host: '192.168.1.20', pinned, shown });
  });

  it.each([
    ['another error', refusal({ host: 'h', pinned, shown }, 'conflict')],
    ['the new certificate not seen', refusal({ host: 'h', pinned, shown: null })],
    ['a fingerprint that is not 64 hex digits', refusal({ host: 'h', pinned: pinned.slice(1), shown })],
    ['no conflict', refusal(undefined)],
    ['a plain text', 'The NanoKVM refused the user name or the password.']
  ])('offers no forget for %s', (_, e) => expect(certificateChange(e)).toBeNull());

  it('asks with the board and both fingerprints, in groups of four', () => {
    expect(fingerprint('0123456789abcdef')).toBe('0123 4567 89ab cdef');
    expect(forgetQuestion({ host: '192.168.1.20', pinned, shown })).toBe(
      `Forget the certificate Quillory remembers for 192.168.1.20? Remembered: ${'a1b2 '.repeat(15)}a1b2. Shown now: ${'0f9e '.repeat(15)}0f9e. ` +
        'Do this only if you reflashed or replaced this KVM: the next setup takes the certificate the KVM shows then.'
    );
  });
});

describe('devices view rules', () => {
  const dev = (over: Partial<AccountDevice>): AccountDevice => ({
    id: 'd', name: 'Dev', platform: 'linux', relay_id: null, online: false, current: false, ...over
  });

  it('sorts this device first, then online devices, then by name', () => {
    const list = [dev({ id: 'a', name: 'b' }), dev({ id: 'b', name: 'a' }), dev({ id: 'c', name: 'z', online: true }), dev({ id: 'd', name: 'y', current: true })];
    expect(sortAccountDevices(list).map((d) => d.id)).toEqual(['d', 'c', 'b', 'a']);
  });

  it.each([
    ['123 45', 'Office', '123456789', true],
    ['OFFICE', 'My office PC', '', true],
    ['  pc ', 'Office PC', '', true],
    ['999', 'Office', '123456789', false],
    ['', 'x', '', true],
    ['456', 'Office', '', false]
  ])('query %j on %s / %s matches: %s', (q, name, id, want) => expect(matches(searchQuery(q), name, id)).toBe(want));

  it.each([
    ['192.168.1.42:21118', '192.168.1.42'],
    ['192.168.1.42', '192.168.1.42'],
    ['[fe80::1]:21118', '[fe80::1]'],
    ['[fe80::1]', '[fe80::1]'],
    ['fe80::1', 'fe80::1'],
    ['host.lan:80', 'host.lan']
  ])('%s without its port is %s', (addr, want) => expect(withoutPort(addr)).toBe(want));

  const lan = (id: string, addr: string) => ({ id, has_id: id !== '', name: 'x', addr, platform: 'linux' });
  it.each([
    ['192.168.1.42', [lan('', '192.168.1.42:21118')], true],
    ['192.168.1.42', [lan('', '192.168.1.42:1')], true],
    ['192.168.1.42', [lan('', '192.168.1.43:21118')], false],
    ['123456789', [lan('123 456 789', '10.0.0.2:21118')], true],
    ['[fe80::1]:21118', [lan('', '[fe80::1]:5')], true],
    ['555666777', [], false]
  ])('entry %s with LAN %o is online: %s', (id, list, want) => expect(entryOnline(id, [], list)).toBe(want));

  it('an entry reported in presence is online', () => expect(entryOnline('123456789', ['123456789'], [])).toBe(true));

  it.each([
    ['android', true, '123 456 789', ['123456789'], false],
    ['android', true, '123 456 789', [], true],
    ['android', false, '123 456 789', ['123456789'], true],
    ['android', true, null, [], true],
    ['ios', true, '123 456 789', ['123456789'], true],
    ['windows', false, null, [], false]
  ])('%s online %s id %s presence %o is client-only: %s', (platform, online, relay_id, presence, want) =>
    expect(clientOnly({ platform, online, relay_id }, presence)).toBe(want)
  );

  it('says that an account computer asks its user unless its Unattended access is on', () => {
    const cases: [Partial<AccountDevice>, string | null][] = [
      [{ name: 'vm', relay_id: '123456789', online: true }, 'vm will ask its user; turn on Unattended access on vm to connect without asking'],
      [{ name: 'vm', online: false }, 'vm will ask its user; turn on Unattended access on vm to connect without asking'],
      [{ name: 'me', current: true }, null],
      [{ name: 'board', platform: 'nanokvm' }, null],
      [{ name: 'phone', platform: 'ios', online: true }, null]
    ];
    for (const [over, want] of cases) expect(asksItsUser(dev(over), [])).toBe(want);
  });

  it('asks presence for unique 9-digit saved ids and online Android devices', () => {
    const devices = [dev({ platform: 'android', online: true, relay_id: '111 222 333' }), dev({ platform: 'android', online: false, relay_id: '444555666' })];
    expect(presenceIds(['123456789', '192.168.1.4', '123456789'], devices)).toEqual(['123456789', '111222333']);
  });

  it.each([
    ['windows', 'Windows'],
    ['macos', 'macOS'],
    ['nanokvm', 'NanoKVM-Pro'],
    ['kvm', 'NanoKVM-Pro'],
    ['ios', 'iPhone or iPad'],
    ['android', 'Android'],
    ['haiku', 'haiku']
  ])('platform %s reads %s', (p, want) => expect(platformLabel(p)).toBe(want));

  it.each([
    [30_000, '1 minute'],
    [5 * 60_000 + 59_000, '5 minutes'],
    [60 * 60_000, '1 hour'],
    [150 * 60_000, '2 hours'],
    [1440 * 60_000, '1 day'],
    [3 * 1440 * 60_000, '3 days']
  ])('%i ms lasts %s', (ms, want) => expect(durationText(ms)).toBe(want));

  it.each([
    [null, 'Never connected'],
    [30_000, 'just now'],
    [5 * 60_000, '5 min ago'],
    [3 * 3_600_000, '3 h ago'],
    [49 * 3_600_000, '2 d ago']
  ])('connected %s ms ago reads %s', (ago, want) => {
    const now = 1_700_000_000_000;
    expect(lastConnectedText(ago === null ? null : now - ago, now)).toBe(want);
  });

  it.each([
    ['12345', '123 45'],
    ['123456789', '123 456 789'],
    ['123 4567 89', '123 456 789'],
    ['1234567890', '1234567890'],
    [' 192.168.1.42 ', '192.168.1.42']
  ])('typing %j shows %j', (raw, want) => expect(typedId(raw)).toBe(want));

  it('joins the place of a shared device', () => {
    expect(sharedPlace({ id: 's', name: 'x', platform: 'windows', relay_id: null, online: true, level: 'view', owner_name: ' Bo ', orgs: [{ name: 'A' }, { name: 'B' }], groups: ['G'] })).toBe('Bo · A, B / G');
    expect(sharedPlace({ id: 's', name: 'x', platform: 'windows', relay_id: null, online: true, level: 'view', groups: ['G'] })).toBe('G');
  });
});

describe('recent alerts', () => {
  const now = Date.parse('2026-05-10T12:00:00Z');
  const iso = (msAgo: number) => new Date(now - msAgo).toISOString();
  const alert = (id: number, kind: string, msAgo: number, detail: Alert['detail'] = { name: 'Box' }): Alert => ({ id, kind, created_at: iso(msAgo), detail });

  it('leaves out alerts older than 7 days, of unknown kinds and beyond five', () => {
    const list = [
      alert(1, 'offline', 8 * 86_400_000),
      alert(2, 'reboot', 1000),
      ...[3, 4, 5, 6, 7, 8].map((id) => alert(id, 'offline', id * 60_000))
    ];
    expect(recentAlerts(list, now).map((a) => a.id)).toEqual([8, 7, 6, 5, 4]);
  });

  it.each([
    [alert(1, 'offline', 0, {}), 'A device is offline', 'It does not answer. Check its power and its network.'],
    [alert(1, 'online', 0, { name: 'Box', offline_since: iso(3 * 3_600_000) }), 'Box is back online', 'It was offline for 3 hours.'],
    [alert(1, 'online', 0, { name: 'Box' }), 'Box is back online', ''],
    [alert(1, 'online', 0, { name: 'Box', offline_since: 'never' }), 'Box is back online', ''],
    [
      alert(1, 'disk_low', 0, { name: 'PC', mount: 'C:', free_bytes: 6_442_450_944, total_bytes: 511_101_108_224 }),
      'PC: the disk is almost full',
      'C: has 6.4 GB free of 511 GB.'
    ],
    [alert(1, 'disk_low', 0, { name: 'PC' }), 'PC: the disk is almost full', ' has 0 MB free of 0 MB.']
  ])('%o reads %s / %s', (a, title, body) => {
    const [item] = recentAlerts([a], now);
    expect([item.title, item.body]).toEqual([title, body]);
  });
});
