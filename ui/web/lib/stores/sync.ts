// Synchronisation of the peers list and the UI preferences with the account's data store, so
// that every computer of a user shows the same devices and preferences. Runs in the main window
// only; idle while signed out.
//
// Local changes are uploaded 2 s after the last one, with the seen version as base version; a
// conflict (409) merges the server's peers list, or lets the local preferences win, and uploads
// once more. Server-side changes announced by `account-data-changed` are downloaded.

import { api, events, isCmdError, logFailure, logged, type AccountStatus, type Unsubscribe } from '../ipc';
import type { AccountStatusHolder } from './account.svelte';
import type { PeerEntry, PeersList } from './peers.svelte';
import type { UiPrefs } from './prefs.svelte';
import type { SeenVersions } from './seen';

export const DEBOUNCE_MS = 2_000;

export type SyncKey = 'peers' | 'ui';
const SYNC_KEYS: readonly SyncKey[] = ['peers', 'ui'];

export interface AccountDataEntry {
  key: string;
  value: unknown;
  version: number;
  updated_at?: unknown;
}

export interface SyncBackend {
  accountStatus(): Promise<AccountStatus>;
  accountDataGet(key: string): Promise<unknown>;
  accountDataPut(key: string, value: unknown, baseVersion?: number | null): Promise<unknown>;
  onAccount(h: (s: AccountStatus) => void): Promise<Unsubscribe>;
  onAccountDataChanged(h: (p: { key: string; version: number }) => void): Promise<Unsubscribe>;
}

const ipcBackend: SyncBackend = {
  accountStatus: () => api.accountStatus(),
  accountDataGet: (k) => api.accountDataGet(k),
  accountDataPut: (k, v, b) => api.accountDataPut(k, v, b ?? null),
  onAccount: (h) => events.onAccount(h),
  onAccountDataChanged: (h) => events.onAccountDataChanged(h)
};

function asEntry(v: unknown): AccountDataEntry | null {
  if (typeof v !== 'object' || v === null) return null;
  const e = v as Record<string, unknown>;
  return typeof e.version === 'number' ? (e as unknown as AccountDataEntry) : null;
}

function canonical(key: SyncKey, value: unknown): string {
  if (key === 'peers') {
    const list = Array.isArray(value) ? [...(value as PeerEntry[])] : [];
    list.sort((a, b) => (String(a.id) < String(b.id) ? -1 : String(a.id) > String(b.id) ? 1 : 0));
    return JSON.stringify(list);
  }
  return JSON.stringify(value);
}

export interface SyncParts {
  peers: PeersList;
  prefs: UiPrefs;
  account: AccountStatusHolder;
  seen: SeenVersions;
  backend?: SyncBackend;
}

export class AccountDataSync {
  private timers = new Map<SyncKey, ReturnType<typeof setTimeout>>();
  private remembered = new Map<SyncKey, string>();
  private started = false;
  private readonly backend: SyncBackend;
  private stops: (() => void)[] = [];

  constructor(private readonly parts: SyncParts) {
    this.backend = parts.backend ?? ipcBackend;
  }

  private get user(): string | null {
    return this.parts.account.userId;
  }

  private localValue(key: SyncKey): unknown {
    return key === 'peers' ? this.parts.peers.syncableExport() : this.parts.prefs.syncable();
  }

  scheduleUpload(key: SyncKey, delay = DEBOUNCE_MS): void {
    if (!this.user) return;
    const old = this.timers.get(key);
    if (old !== undefined) clearTimeout(old);
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        void this.upload(key);
      }, delay)
    );
  }

  async upload(key: SyncKey, retry = true): Promise<void> {
    const user = this.user;
    if (!user) return;
    const value = this.localValue(key);
    const text = canonical(key, value);
    if (text === this.remembered.get(key)) return;
    try {
      const entry = asEntry(await this.backend.accountDataPut(key, value, this.parts.seen.get(user, key)));
      this.remembered.set(key, text);
      if (entry) this.parts.seen.set(user, key, entry.version);
    } catch (e) {
      if (!retry || !isCmdError(e) || e.status !== 409) {
        logFailure(`account sync: upload ${key}`, e);
        return;
      }
      let entry = asEntry(e.conflict);
      if (!entry) {
        try {
          entry = asEntry(await this.backend.accountDataGet(key));
        } catch (err) {
          logFailure(`account sync: read ${key} after a conflict`, err);
          entry = null;
        }
      }
      if (this.user !== user) return;
      if (key === 'peers' && entry) {
        const peers = this.parts.peers;
        peers.replace(peers.merge(peers.syncableExport(), entry.value));
      }
      this.parts.seen.set(user, key, entry?.version ?? 0);
      await this.upload(key, false);
    }
  }

  async download(key: SyncKey): Promise<void> {
    const user = this.user;
    if (!user) return;
    let entry: AccountDataEntry | null;
    try {
      entry = asEntry(await this.backend.accountDataGet(key));
    } catch (e) {
      logFailure(`account sync: download ${key}`, e);
      return;
    }
    if (this.user !== user) return;
    if (entry) this.apply(key, entry, user);
    else this.scheduleUpload(key, 0);
  }

  private apply(key: SyncKey, entry: AccountDataEntry, user: string): void {
    if (key === 'peers') {
      const peers = this.parts.peers;
      peers.replace(peers.merge(peers.all(), entry.value));
      const text = canonical('peers', entry.value);
      this.remembered.set('peers', text);
      this.parts.seen.set(user, 'peers', entry.version);
      if (canonical('peers', peers.syncableExport()) !== text) this.scheduleUpload('peers');
    } else if (entry.version > this.parts.seen.get(user, 'ui')) {
      this.parts.prefs.applyRemote(entry.value);
      this.remembered.set('ui', canonical('ui', this.parts.prefs.syncable()));
      this.parts.seen.set(user, 'ui', entry.version);
    }
  }

  /** A new account status: downloads both keys for a new user, forgets everything when signed out. */
  applyStatus(status: AccountStatus): void {
    const previous = this.parts.account.userId;
    this.parts.account.apply(status);
    const now = this.parts.account.userId;
    if (!now) {
      this.cancel();
      this.remembered.clear();
      return;
    }
    if (now !== previous) for (const key of SYNC_KEYS) void this.download(key);
  }

  cancel(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }

  /** Once per page, in the main window. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.backend.accountStatus().then(
      (s) => this.applyStatus(s),
      logged('account sync: read the account status')
    );
    const keep = (p: Promise<Unsubscribe>) =>
      p.then(
        (u) => this.stops.push(() => void u()),
        logged('account sync: listen for account events')
      );
    keep(this.backend.onAccount((s) => this.applyStatus(s)));
    keep(
      this.backend.onAccountDataChanged(({ key, version }) => {
        if ((key === 'peers' || key === 'ui') && version > this.parts.seen.get(this.user, key)) void this.download(key);
      })
    );
    this.stops.push(this.parts.peers.onChange(() => this.scheduleUpload('peers')));
    this.stops.push(this.parts.prefs.onChange(() => this.scheduleUpload('ui')));
  }

  stop(): void {
    this.cancel();
    for (const s of this.stops.splice(0)) s();
    this.started = false;
  }
}
