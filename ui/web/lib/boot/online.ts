// Staying online: the main window keeps this computer reachable while the account allows it,
// retrying with a growing delay after a failure.
//
//   const keeper = new StayOnline(hostState, { mainWindow: true });
//   keeper.accountChanged(status);   // on every account status
//   keeper.hostChanged();            // whenever the host online state changes
//   keeper.settingsSaved(counter);   // when the settings-saved counter moves
//   onDestroy(() => keeper.dispose());

import type { AccountStatus } from '../ipc/types';
import { logged } from '../ipc/log';
import { t as lookup, type MessageKey } from '../i18n';
import { pageTimers, type Timers } from '../timers';

/** First retry delay after going online failed; doubled on each retry up to the maximum. */
export const RETRY_FIRST_MS = 3_000;
export const RETRY_MAX_MS = 12_000;

/** The parts of the host online state that staying online drives. */
export interface HostOnlineState {
  readonly online: boolean;
  readonly connecting: boolean;
  readonly versionBlocked: boolean;
  goOnline(): Promise<unknown>;
  offline(): void;
  refreshConfig(): unknown;
}

/** Going online is allowed in the main window while the account status is unknown, signed in or guest. */
export function mayGoOnline(mainWindow: boolean, status: AccountStatus | null | undefined): boolean {
  if (!mainWindow) return false;
  return status == null || status.signed_in || status.guest;
}

/** The failure text of going online. */
export function onlineFailureText(error: string, t: (key: MessageKey) => string = lookup): string {
  if (error.includes('incompatible protocol version')) return t('connErr.incompatibleVersion');
  return `${error} — ${t('status.willRetry')}`;
}

export interface OnlineFailure {
  /** The relay refused this program version: no automatic retry. */
  incompatible: boolean;
  message: string;
}

/** A failure of going online as the host online state shows it: in the shell with the retry
 *  note, in preview mode as the bare text (only the shell retries by itself). */
export function onlineFailure(e: unknown, shell: boolean): OnlineFailure {
  const text = e instanceof Error ? e.message : typeof e === 'string' ? e : String((e as { detail?: unknown })?.detail ?? e);
  const incompatible = text.includes('incompatible protocol version');
  if (incompatible || shell) return { incompatible, message: onlineFailureText(text) };
  return { incompatible, message: text };
}

export class StayOnline {
  private status: AccountStatus | null | undefined = undefined;
  private delay = RETRY_FIRST_MS;
  private timer: unknown = null;
  private settings: number | undefined = undefined;
  private disposed = false;

  constructor(
    private readonly host: HostOnlineState,
    private readonly options: { mainWindow: boolean; timers?: Timers }
  ) {}

  private get timers(): Timers {
    return this.options.timers ?? pageTimers;
  }

  private get allowed(): boolean {
    return mayGoOnline(this.options.mainWindow, this.status);
  }

  /** A new account status: going online when it newly allows it, offline when it does not.
   *  An unknown status counts as allowing (the start-up goes online for the first status). */
  accountChanged(status: AccountStatus | null): void {
    const before = this.allowed;
    this.status = status;
    if (!this.allowed) {
      this.cancelRetry();
      this.host.offline();
    } else if (!before) {
      this.host.goOnline().catch(logged('online: go online'));
    }
    this.hostChanged();
  }

  /** The host online state changed: reset the delay when online, else plan a retry. */
  hostChanged(): void {
    if (this.disposed) return;
    if (this.host.online) {
      this.delay = RETRY_FIRST_MS;
      this.cancelRetry();
      return;
    }
    if (this.host.connecting || this.host.versionBlocked || !this.allowed || this.timer !== null) return;
    const wait = this.delay;
    this.delay = Math.min(this.delay * 2, RETRY_MAX_MS);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (this.disposed || this.host.online || this.host.connecting || this.host.versionBlocked || !this.allowed) return;
      this.host.goOnline().catch(logged('online: go online again')).finally(() => this.hostChanged());
    }, wait);
  }

  /** The settings-saved counter moved: the host state reads its configuration again. */
  settingsSaved(counter: number): void {
    const first = this.settings === undefined;
    const changed = this.settings !== counter;
    this.settings = counter;
    if (!first && changed) this.host.refreshConfig();
  }

  dispose(): void {
    this.disposed = true;
    this.cancelRetry();
  }

  private cancelRetry(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
