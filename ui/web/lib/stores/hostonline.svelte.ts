// The host online state: whether this computer is reachable as a host, its device id and its
// one-time password. One instance lives in the main window; popups never go online.
//
//   const host = new HostOnline(hostOnlineDeps(() => mayGoOnline(true, account.status)));
//   await host.goOnline();        // one run at a time; a call during a run adds one more pass
//   host.passwordChanged(pw);     // event session-password
//   onDestroy(() => host.dispose());
//
// Several triggers ask to go online at the same time (start-up, the account, retries, settings,
// events). Every request and every going offline moves `epoch`; an answer counts only while its
// epoch is current. `passwordRevision` makes a password answer lose against a newer event or a
// newer refresh, `configRevision` a config answer against a newer read.

import { api } from '../ipc/commands';
import { inShell } from '../ipc/env';
import { logFailure } from '../ipc/log';
import { onlineFailure, type OnlineFailure } from '../boot/online';
import { t } from '../i18n';

export type Config = Record<string, unknown>;

/** What the host online state calls; the page shell gives the backend commands. */
export interface HostOnlineDeps {
  /** Hosting is allowed now (main window; account status unknown, signed in or guest). */
  allowed(): boolean;
  config(): Promise<Config>;
  /** Goes online; answers this device's id. */
  register(): Promise<string>;
  password(): Promise<string>;
  newPassword(): Promise<string>;
  failure(e: unknown): OnlineFailure;
}

/** The backend's commands as the dependencies of the page's host online state. */
export function hostOnlineDeps(allowed: () => boolean, shell: boolean = inShell): HostOnlineDeps {
  return {
    allowed,
    config: () => api.getConfig(),
    register: () => api.goOnline(),
    password: () => api.sessionPassword(),
    newPassword: () => api.newPassword(),
    failure: (e) => onlineFailure(e, shell)
  };
}

export const OFFLINE_ID = '—';

export class HostOnline {
  id = $state(OFFLINE_ID);
  password = $state('');
  online = $state(false);
  connecting = $state(false);
  error = $state('');
  versionBlocked = $state(false);
  config = $state<Config | null>(null);

  private active = true;
  private epoch = 0;
  private configRevision = 0;
  private passwordRevision = 0;
  private pending: Promise<void> | null = null;
  private rerun = false;
  private listeners = new Set<() => void>();

  constructor(private readonly deps: HostOnlineDeps) {}

  /** Calls `listener` after every change of `online`, `connecting` or `versionBlocked`. */
  onChange(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }

  private current(epoch: number): boolean {
    return this.active && epoch === this.epoch && this.deps.allowed();
  }

  /** Goes online; resolves when the running run (with every pass asked for meanwhile) ended. */
  goOnline(): Promise<void> {
    if (!this.active || !this.deps.allowed()) return Promise.resolve();
    this.epoch++;
    this.rerun = true;
    this.versionBlocked = false;
    this.connecting = true;
    this.error = '';
    this.changed();
    if (!this.pending) {
      this.pending = Promise.resolve()
        .then(() => this.drain())
        .then(() => {
          this.pending = null;
          if (this.rerun && this.active) return this.goOnline();
          if (this.active) {
            this.connecting = false;
            this.changed();
          }
        });
    }
    return this.pending;
  }

  /** The passes of one run: config, register, password, each checked against its epoch. */
  async drain(): Promise<void> {
    while (this.rerun && this.active) {
      this.rerun = false;
      const epoch = this.epoch;
      try {
        await this.readConfig();
        if (!this.current(epoch)) continue;
        const id = await this.deps.register();
        if (!this.current(epoch)) continue;
        const revision = this.passwordRevision;
        const password = await this.deps.password();
        if (!this.current(epoch)) continue;
        this.id = id;
        if (revision === this.passwordRevision) this.password = password;
        this.online = true;
        this.changed();
      } catch (e) {
        if (!this.current(epoch)) continue;
        const failure = this.deps.failure(e);
        this.goOffline(failure.message);
        this.versionBlocked = failure.incompatible;
        this.changed();
      }
    }
  }

  private async readConfig(): Promise<void> {
    const revision = ++this.configRevision;
    const config = await this.deps.config();
    if (this.active && revision === this.configRevision) this.config = config;
  }

  /** Reads the configuration again; a failure keeps the last one. */
  async refreshConfig(): Promise<void> {
    try {
      await this.readConfig();
    } catch (e) {
      // the previous configuration stays
      logFailure('host: read the configuration again', e);
    }
  }

  /** A fresh one-time password (the Connect view's refresh button); a failure keeps the old. */
  async refreshPassword(): Promise<void> {
    if (!this.online || !this.current(this.epoch)) return;
    const epoch = this.epoch;
    const revision = ++this.passwordRevision;
    try {
      const password = await this.deps.newPassword();
      if (this.active && epoch === this.epoch && revision === this.passwordRevision) this.password = password;
    } catch (e) {
      // the old password stays
      logFailure('host: make a new password', e);
    }
  }

  /** Event `session-password`. */
  passwordChanged(password: string): void {
    if (!this.active || !this.deps.allowed() || !(this.online || this.connecting)) return;
    this.passwordRevision++;
    this.password = password;
  }

  /** Event `node-id`. */
  idChanged(id: string): void {
    if (!this.online || !this.current(this.epoch)) return;
    this.id = id;
  }

  /** Goes offline, with `message` as the error when one is given. */
  offline(message?: string): void {
    this.goOffline(message);
    this.changed();
  }

  private goOffline(message?: string): void {
    this.epoch++;
    this.passwordRevision++;
    this.rerun = false;
    this.online = false;
    this.connecting = false;
    this.id = OFFLINE_ID;
    this.password = '';
    if (message !== undefined) this.error = message;
  }

  /** Event `node-version-error`: the relay refused this program version. */
  incompatible(message: string = t('connErr.incompatibleVersion')): void {
    this.goOffline(message);
    this.versionBlocked = true;
    this.changed();
  }

  dispose(): void {
    this.active = false;
    this.configRevision++;
    this.offline();
    this.listeners.clear();
  }
}
