import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountStatus, CmdError } from '../ipc';
import { AccountStatusHolder } from './account.svelte';
import { latestValueSender } from './latest';
import { PeersList } from './peers.svelte';
import { UiPrefs } from './prefs.svelte';
import { SeenVersions } from './seen';
import { SettingsStore } from './settings.svelte';
import { KEYS } from './storage';
import { AccountDataSync, type SyncBackend } from './sync';
import { MemoryStorage } from './test-storage';

const status = (user: string | null): AccountStatus =>
  ({ signed_in: user !== null, guest: false, server: 's', user: user ? { id: user, email: `${user}@x`, name: null } : null } as AccountStatus);

/** An account data store like the server's: versions raised on every write, 409 on a stale base. */
class FakeServer implements SyncBackend {
  data = new Map<string, { key: string; value: unknown; version: number }>();
  puts: { key: string; value: unknown; base: number | null | undefined }[] = [];
  gets: string[] = [];
  conflictWithoutEntry = false;
  account: ((s: AccountStatus) => void) | null = null;
  changed: ((p: { key: string; version: number }) => void) | null = null;
  constructor(public current: AccountStatus) {}
  async accountStatus() { return this.current; }
  async accountDataGet(key: string) {
    this.gets.push(key);
    return structuredClone(this.data.get(key) ?? null);
  }
  async accountDataPut(key: string, value: unknown, base?: number | null) {
    this.puts.push({ key, value: structuredClone(value), base });
    const stored = this.data.get(key);
    if (typeof base === 'number' && base !== (stored?.version ?? 0)) {
      throw { status: 409, detail: 'changed', conflict: this.conflictWithoutEntry ? undefined : structuredClone(stored ?? null) } satisfies CmdError;
    }
    const entry = { key, value: structuredClone(value), version: (stored?.version ?? 0) + 1 };
    this.data.set(key, entry);
    return structuredClone(entry);
  }
  async onAccount(h: (s: AccountStatus) => void) { this.account = h; return () => {}; }
  async onAccountDataChanged(h: (p: { key: string; version: number }) => void) { this.changed = h; return () => {}; }
}

function setup(user: string | null = 'u1') {
  const storage = new MemoryStorage();
  const settings = new SettingsStore(() => storage);
  const prefs = new UiPrefs(settings, () => storage);
  const peers = new PeersList(() => storage, () => Date.now());
  const account = new AccountStatusHolder();
  const seen = new SeenVersions(() => storage);
  const server = new FakeServer(status(user));
  const sync = new AccountDataSync({ peers, prefs, account, seen, backend: server });
  return { storage, settings, prefs, peers, account, seen, server, sync };
}

const settle = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };

beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(1_700_000_000_000); });
afterEach(() => vi.useRealTimers());

describe('account-data sync', () => {
  it('downloads both keys at the first signed-in status, then uploads 2 s after the last change', async () => {
    const s = setup();
    s.sync.start();
    await settle();
    expect(s.server.gets.sort()).toEqual(['peers', 'ui']);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.server.puts.map((p) => p.key).sort()).toEqual(['peers', 'ui']);
    s.server.puts.length = 0;
    s.peers.recordConnection('123456789');
    await vi.advanceTimersByTimeAsync(1_500);
    s.peers.recordConnection('987654321');
    await vi.advanceTimersByTimeAsync(1_999);
    expect(s.server.puts).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.server.puts).toHaveLength(1);
    expect((s.server.puts[0].value as { id: string }[]).map((e) => e.id)).toEqual(['123456789', '987654321']);
    expect(s.seen.get('u1', 'peers')).toBe(2);
    s.prefs.value.hdr = true;
    s.prefs.saveAndNotify();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(s.server.puts[1]).toMatchObject({ key: 'ui', base: 1 });
    expect(s.server.puts[1].value).not.toHaveProperty('encoder');
    s.prefs.saveAndNotify();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(s.server.puts).toHaveLength(2);
  });

  it('a 409 on peers merges the server list and uploads once; on ui the local value wins', async () => {
    const s = setup();
    s.sync.start();
    await settle();
    await vi.advanceTimersByTimeAsync(0);
    // Another computer writes both keys.
    s.server.data.set('peers', { key: 'peers', version: 7, value: [{ id: '555555555', name: 'Theirs', saved: true }] });
    s.server.data.set('ui', { key: 'ui', version: 4, value: { quality: 'fast' } });
    s.server.puts.length = 0;
    s.peers.saveDevice('Mine', '111111111');
    s.prefs.value.quality = 'hq';
    s.prefs.saveAndNotify();
    await vi.advanceTimersByTimeAsync(2_000);
    await settle();
    const peersPuts = s.server.puts.filter((p) => p.key === 'peers');
    expect(peersPuts.map((p) => p.base)).toEqual([1, 7]);
    expect((peersPuts[1].value as { id: string }[]).map((e) => e.id).sort()).toEqual(['111111111', '555555555']);
    expect(s.peers.find('555555555')?.name).toBe('Theirs');
    const uiPuts = s.server.puts.filter((p) => p.key === 'ui');
    expect(uiPuts.map((p) => p.base)).toEqual([1, 4]);
    expect(s.server.data.get('ui')!.value).toMatchObject({ quality: 'hq' });
    expect(s.prefs.value.quality).toBe('hq');
  });

  it('a conflict without an entry fetches it, and a second failure ends it', async () => {
    const s = setup();
    s.server.conflictWithoutEntry = true;
    s.server.data.set('ui', { key: 'ui', version: 3, value: { quality: 'fast' } });
    s.seen.set('u1', 'ui', 3);
    s.sync.start();
    await settle();
    s.server.data.set('ui', { key: 'ui', version: 5, value: {} });
    s.prefs.value.debug = true;
    s.prefs.saveAndNotify();
    await vi.advanceTimersByTimeAsync(2_000);
    await settle();
    expect(s.server.puts.filter((p) => p.key === 'ui').map((p) => p.base)).toEqual([3, 5]);
    expect(s.server.data.get('ui')!.version).toBe(6);
  });

  it('applies a newer remote ui entry without uploading it again, and downloads on a change notice', async () => {
    const s = setup();
    s.server.data.set('ui', { key: 'ui', version: 2, value: { statsHud: true, tray: false } });
    s.sync.start();
    await settle();
    expect(s.prefs.value.statsHud).toBe(true);
    expect(s.prefs.value.tray).toBe(true);
    expect(s.seen.get('u1', 'ui')).toBe(2);
    s.server.data.set('ui', { key: 'ui', version: 3, value: { statsHud: false } });
    s.server.changed!({ key: 'ui', version: 2 });
    await settle();
    expect(s.prefs.value.statsHud).toBe(true);
    s.server.changed!({ key: 'ui', version: 3 });
    await settle();
    expect(s.prefs.value.statsHud).toBe(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(s.server.puts.filter((p) => p.key === 'ui')).toEqual([]);
  });

  it('a user switch downloads both keys with the other user\'s versions as 0', async () => {
    const s = setup();
    s.seen.set('u1', 'ui', 9);
    s.sync.start();
    await settle();
    await vi.advanceTimersByTimeAsync(0);
    s.server.gets.length = 0;
    s.server.data.set('ui', { key: 'ui', version: 1, value: { quality: 'fast' } });
    s.server.account!(status('u2'));
    await settle();
    expect(s.server.gets.sort()).toEqual(['peers', 'ui']);
    expect(s.prefs.value.quality).toBe('fast');
    expect(s.seen.get('u2', 'ui')).toBe(1);
    expect(s.seen.get('u1', 'ui')).toBe(0);
    expect(JSON.parse(s.storage.getItem(KEYS.seen)!).user).toBe('u2');
  });

  it('sign-out cancels pending uploads and keeps the sync idle', async () => {
    const s = setup();
    s.sync.start();
    await settle();
    await vi.advanceTimersByTimeAsync(0);
    s.server.puts.length = 0;
    s.peers.recordConnection('123456789');
    s.server.account!(status(null));
    await vi.advanceTimersByTimeAsync(10_000);
    s.peers.recordConnection('987654321');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.server.puts).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('latest-value sender', () => {
  it('sends the first and the newest of quick values, and again after a failure', async () => {
    const sent: string[] = [];
    let fail = false;
    const release: (() => void)[] = [];
    const send = latestValueSender('test: send', async (v: string) => {
      sent.push(v);
      await new Promise<void>((r) => release.push(r));
      if (fail) throw new Error('down');
    });
    send('a');
    send('b');
    send('c');
    release.shift()!();
    await settle();
    release.shift()!();
    await settle();
    expect(sent).toEqual(['a', 'c']);
    send('c');
    expect(sent).toEqual(['a', 'c']);
    fail = true;
    send('d');
    release.shift()!();
    await settle();
    fail = false;
    // The failure forgot "c" as the last value sent: it goes out again.
    send('c');
    expect(sent).toEqual(['a', 'c', 'd', 'c']);
    release.shift()!();
    await settle();
    send('c');
    expect(sent).toEqual(['a', 'c', 'd', 'c']);
  });
});
