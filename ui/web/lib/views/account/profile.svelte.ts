// The account page's forms: the device list with rename, the display name, the password change
// and sign-out. Failures become texts on the page; nothing is retried by itself.
//
//   const page = new AccountPageModel({ api, apply: (s) => account.apply(s) });
//   await page.loadDevices();

import { t } from '../../i18n';
import type { AccountStatus } from '../../ipc/types';
import { accountErrorText } from '../../sessions/accountError';

/** The shortest new account password the server takes. */
export const PASSWORD_MIN = 10;

export interface AccountRow {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  current: boolean;
  relay_id: string | null;
  allow_agent?: boolean;
}

export interface AccountPageApi {
  accountDevices(): Promise<unknown>;
  accountRenameDevice(id: string, name: string): Promise<unknown>;
  accountLogout(): Promise<AccountStatus>;
  accountSetName(name: string): Promise<AccountStatus>;
  accountChangePassword(current: string, next: string): Promise<unknown>;
}

/** The first thing wrong with a password change, in the order the form checks; '' for none. */
export function passwordProblem(current: string, next: string, repeat: string): string {
  if (current === '') return t('profile.pwCurrentMissing');
  if ([...next].length < PASSWORD_MIN) return t('profile.pwShort', { n: PASSWORD_MIN });
  if (next !== repeat) return t('profile.pwMismatch');
  if (next === current) return t('profile.pwSame');
  return '';
}

/** The web app's profile page of the deployment whose account server is `server`: the web app is
 *  served at the account server's address, its pages behind the hash (as invite links are). */
export function profilePageAddress(server: string): string {
  return `${server.replace(/\/+$/, '')}/#/profile`;
}

export class AccountPageModel {
  devices = $state<AccountRow[]>([]);
  devicesError = $state('');
  signOutError = $state('');
  signingOut = $state(false);
  renaming = $state<string | null>(null);
  renameText = $state('');
  removal = $state<AccountRow | null>(null);

  name = $state('');
  savedName = $state<string | null>(null);
  nameSaving = $state(false);
  nameError = $state('');

  pwOpen = $state(false);
  pwCurrent = $state('');
  pwNew = $state('');
  pwRepeat = $state('');
  pwBusy = $state(false);
  pwNotice = $state('');
  pwError = $state('');

  constructor(private readonly deps: { api: AccountPageApi; apply: (s: AccountStatus) => void }) {}

  /** The saved notice shows only while the field still holds the saved name. */
  get nameSavedShown(): boolean {
    return this.savedName !== null && this.name === this.savedName;
  }

  async loadDevices(): Promise<void> {
    try {
      const list = await this.deps.api.accountDevices();
      if (Array.isArray(list)) this.devices = list as AccountRow[];
      this.devicesError = '';
    } catch (e) {
      this.devicesError = accountErrorText(e);
    }
  }

  async signOut(): Promise<void> {
    if (this.signingOut) return;
    this.signingOut = true;
    this.signOutError = '';
    try {
      const status = await this.deps.api.accountLogout();
      this.deps.apply(status);
      this.devices = [];
    } catch (e) {
      this.signOutError = accountErrorText(e);
    } finally {
      this.signingOut = false;
    }
  }

  startRename(d: AccountRow): void {
    this.renaming = d.id;
    this.renameText = d.name;
  }

  cancelRename(): void {
    this.renaming = null;
  }

  /** Leaves edit mode; sends the trimmed name only when it is new and not blank. */
  async commitRename(): Promise<void> {
    const id = this.renaming;
    if (id === null) return;
    this.renaming = null;
    const d = this.devices.find((x) => x.id === id);
    const name = this.renameText.trim();
    if (!d || name === '' || name === d.name) return;
    try {
      await this.deps.api.accountRenameDevice(id, name);
      await this.loadDevices();
    } catch (e) {
      this.devicesError = accountErrorText(e);
    }
  }

  async saveName(): Promise<void> {
    if (this.nameSaving) return;
    this.nameSaving = true;
    this.savedName = null;
    this.nameError = '';
    const name = this.name.trim();
    try {
      this.deps.apply(await this.deps.api.accountSetName(name));
      this.name = name;
      this.savedName = name;
    } catch (e) {
      this.nameError = accountErrorText(e);
    } finally {
      this.nameSaving = false;
    }
  }

  openPassword(): void {
    this.pwOpen = true;
    this.pwNotice = '';
    this.pwError = '';
  }

  closePassword(): void {
    this.pwOpen = false;
    this.pwCurrent = this.pwNew = this.pwRepeat = '';
    this.pwError = '';
  }

  async changePassword(): Promise<void> {
    this.pwNotice = '';
    const problem = passwordProblem(this.pwCurrent, this.pwNew, this.pwRepeat);
    if (problem) {
      this.pwError = problem;
      return;
    }
    if (this.pwBusy) return;
    this.pwBusy = true;
    this.pwError = '';
    try {
      await this.deps.api.accountChangePassword(this.pwCurrent, this.pwNew);
      this.closePassword();
      this.pwNotice = t('profile.pwChanged');
    } catch (e) {
      this.pwError = accountErrorText(e);
    } finally {
      this.pwBusy = false;
    }
  }
}
