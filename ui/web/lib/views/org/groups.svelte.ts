// The device groups of an organization: what a card lists (devices online first, access entries by
// name, the user's devices not yet in the group, the members who could be given access) and one
// card's requests. Every change runs its call and then the page's reload; the device and access
// controls allow one request per device or member at a time. Runs on the page's script thread.
//
//   const card = new GroupCard(client, () => org, reload);
//   await card.give(group, 'user-ben', 'control');

import { accountErrorText } from '../../sessions/accountError';
import { t } from '../../i18n';
import type { OrgClient } from './client';
import { nameValid, normaliseName, type AccessEntry, type Group, type GroupDevice, type Level, type Member, type Org } from './rules';

export interface OwnDevice {
  id: string;
  name: string;
}

/** The order of the level selector when giving access: the usual choice first. */
export const GIVE_LEVELS: readonly Level[] = ['control', 'full', 'view'];

const collator = new Intl.Collator();

/** Online devices first, then by name. */
export const sortGroupDevices = (list: readonly GroupDevice[]): GroupDevice[] =>
  [...list].sort((a, b) => Number(b.online) - Number(a.online) || collator.compare(a.name, b.name));

export const sortAccess = (list: readonly AccessEntry[]): AccessEntry[] => [...list].sort((a, b) => collator.compare(a.name, b.name));

export const sortOwnDevices = <T extends OwnDevice>(list: readonly T[]): T[] => [...list].sort((a, b) => collator.compare(a.name, b.name));

/** The user's devices that are not in the group. */
export const devicesToAdd = <T extends OwnDevice>(mine: readonly T[], group: Group): T[] => mine.filter((d) => !group.devices.some((g) => g.id === d.id));

/** Members with the role `member` and no access entry in the group; owners and admins never need one. */
export const membersWithoutAccess = (members: readonly Member[], group: Group): Member[] =>
  members.filter((m) => m.role === 'member' && !group.access.some((a) => a.user_id === m.user_id));

/** The state of one group card. */
export class GroupCard {
  renaming = $state(false);
  renameText = $state('');
  renameBusy = $state(false);
  renameError = $state('');
  agentsBusy = $state(false);
  agentsError = $state('');
  addBusy = $state(false);
  deviceBusy = $state<Record<string, boolean>>({});
  devicesError = $state('');
  giveBusy = $state(false);
  memberBusy = $state<Record<string, boolean>>({});
  accessError = $state('');

  constructor(
    private readonly client: OrgClient,
    private readonly org: () => Org,
    private readonly reload: () => Promise<unknown>
  ) {}

  startRename(group: Group): void {
    this.renaming = true;
    this.renameText = group.name;
    this.renameError = '';
  }

  cancelRename(): void {
    this.renaming = false;
    this.renameError = '';
  }

  /** An unchanged name just closes the form. */
  async rename(group: Group): Promise<void> {
    if (this.renameBusy) return;
    if (!nameValid(this.renameText)) {
      this.renameError = t('org.groups.badName');
      return;
    }
    const name = normaliseName(this.renameText);
    if (name === group.name) return this.cancelRename();
    this.renameBusy = true;
    this.renameError = '';
    try {
      await this.client.renameGroup(this.org().id, group.id, name);
      await this.reload();
      this.renaming = false;
    } catch (e) {
      this.renameError = accountErrorText(e);
    } finally {
      this.renameBusy = false;
    }
  }

  async setAgents(group: Group, on: boolean): Promise<void> {
    if (this.agentsBusy) return;
    this.agentsBusy = true;
    this.agentsError = '';
    try {
      await this.client.setGroupAgents(this.org().id, group.id, on);
      await this.reload();
    } catch (e) {
      this.agentsError = accountErrorText(e);
    } finally {
      this.agentsBusy = false;
    }
  }

  async addDevice(group: Group, device: string): Promise<void> {
    if (this.addBusy || !device) return;
    this.addBusy = true;
    await this.deviceStep(device, () => this.client.addDevice(this.org().id, group.id, device));
    this.addBusy = false;
  }

  removeDevice(group: Group, device: string): Promise<void> {
    return this.deviceStep(device, () => this.client.removeDevice(this.org().id, group.id, device));
  }

  /** Gives access or changes its level. */
  give(group: Group, user: string, level: Level): Promise<void> {
    return this.memberStep(user, () => this.client.setAccess(this.org().id, group.id, user, level));
  }

  async giveNew(group: Group, user: string, level: Level): Promise<void> {
    if (this.giveBusy || !user) return;
    this.giveBusy = true;
    await this.give(group, user, level);
    this.giveBusy = false;
  }

  removeAccess(group: Group, user: string): Promise<void> {
    return this.memberStep(user, () => this.client.removeAccess(this.org().id, group.id, user));
  }

  private deviceStep(device: string, call: () => Promise<unknown>): Promise<void> {
    return this.oneAtATime(
      device,
      () => this.deviceBusy,
      (busy) => (this.deviceBusy = busy),
      (error) => (this.devicesError = error),
      call
    );
  }

  private memberStep(user: string, call: () => Promise<unknown>): Promise<void> {
    return this.oneAtATime(
      user,
      () => this.memberBusy,
      (busy) => (this.memberBusy = busy),
      (error) => (this.accessError = error),
      call
    );
  }

  /** Runs `call` and the reload unless a request for `key` runs; its failure goes to `showError`. */
  private async oneAtATime(
    key: string,
    busy: () => Record<string, boolean>,
    setBusy: (busy: Record<string, boolean>) => void,
    showError: (text: string) => void,
    call: () => Promise<unknown>
  ): Promise<void> {
    if (busy()[key]) return;
    setBusy({ ...busy(), [key]: true });
    showError('');
    try {
      await call();
      await this.reload();
    } catch (e) {
      showError(accountErrorText(e));
    } finally {
      setBusy({ ...busy(), [key]: false });
    }
  }
}
