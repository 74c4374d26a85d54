// The Organization view's state: the list of the user's organizations, the join form with the read
// invite, and the shown organization with its sequence-numbered loads (an answer overtaken by a
// newer load is dropped). Every failure is kept as the account error text next to what caused it.
// All of it runs on the page's script thread.
//
//   const view = new OrgState(orgClient(call));
//   await view.loadList();
//   await view.open(orgId);

import { accountErrorText } from '../../sessions/accountError';
import { t } from '../../i18n';
import type { OrgClient } from './client';
import {
  leaveRefusal,
  nameValid,
  normaliseName,
  readInvite,
  roleChangeRefusal,
  sortOrgs,
  type InviteInfo,
  type Org,
  type OrgSummary,
  type Role
} from './rules';

const statusOf = (e: unknown) => (e && typeof e === 'object' ? (e as { status?: unknown }).status : undefined);

export class OrgState {
  orgs = $state<OrgSummary[]>([]);
  listLoading = $state(false);
  listError = $state('');

  newName = $state('');
  newError = $state('');
  making = $state(false);

  joinText = $state('');
  joinError = $state('');
  joinBusy = $state(false);
  invite = $state<InviteInfo | null>(null);
  private inviteCode = '';

  selected = $state<string | null>(null);
  org = $state<Org | null>(null);
  missing = $state(false);
  loading = $state(false);
  error = $state('');
  /** The organization the name field was last filled from. */
  private nameOf = '';
  name = $state('');
  nameError = $state('');
  nameSaved = $state(false);
  savingName = $state(false);
  /** A member's own error line by user id, and the members whose request runs. */
  memberErrors = $state<Record<string, string>>({});
  memberBusy = $state<Record<string, boolean>>({});
  private seq = 0;

  constructor(readonly client: OrgClient) {}

  async loadList(): Promise<void> {
    this.listLoading = true;
    try {
      this.orgs = sortOrgs(await this.client.list());
      this.listError = '';
    } catch (e) {
      this.listError = accountErrorText(e);
    } finally {
      this.listLoading = false;
    }
  }

  async open(id: string | null): Promise<void> {
    this.selected = id;
    this.org = null;
    this.missing = false;
    this.error = '';
    this.memberErrors = {};
    if (id) await this.load();
  }

  /** Loads the shown organization again; an answer that is no longer the latest is dropped. */
  async load(): Promise<void> {
    const id = this.selected;
    if (!id) return;
    const mine = ++this.seq;
    this.loading = true;
    try {
      const org = await this.client.get(id);
      if (mine !== this.seq) return;
      this.org = org;
      this.missing = false;
      this.error = '';
      if (org.id !== this.nameOf) {
        this.nameOf = org.id;
        this.name = org.name;
      }
    } catch (e) {
      if (mine !== this.seq) return;
      if (statusOf(e) === 404) {
        this.missing = true;
        this.org = null;
      } else this.error = accountErrorText(e);
    } finally {
      if (mine === this.seq) this.loading = false;
    }
  }

  /** The organization and the list together, as after every change. */
  reloadAll(): Promise<unknown> {
    return Promise.all([this.load(), this.loadList()]);
  }

  async create(): Promise<void> {
    if (this.making) return;
    if (!nameValid(this.newName)) {
      this.newError = t('org.badName');
      return;
    }
    this.making = true;
    this.newError = '';
    try {
      const made = await this.client.create(normaliseName(this.newName));
      this.newName = '';
      await this.loadList();
      await this.open(made.id);
    } catch (e) {
      this.newError = accountErrorText(e);
    } finally {
      this.making = false;
    }
  }

  /** Typing in the join field hides the read invite and the error. */
  typeJoin(text: string): void {
    this.joinText = text;
    this.invite = null;
    this.joinError = '';
  }

  async readJoin(): Promise<void> {
    if (this.joinBusy) return;
    const code = readInvite(this.joinText);
    if (!code) {
      this.joinError = t('org.join.badLink');
      return;
    }
    this.joinBusy = true;
    this.joinError = '';
    try {
      this.invite = await this.client.inviteInfo(code);
      this.inviteCode = code;
    } catch (e) {
      this.joinError = statusOf(e) === 404 ? t('org.join.gone') : accountErrorText(e);
    } finally {
      this.joinBusy = false;
    }
  }

  async join(): Promise<void> {
    if (this.joinBusy || !this.invite) return;
    if (this.invite.member) return this.open(this.invite.org.id);
    this.joinBusy = true;
    this.joinError = '';
    try {
      const { org } = await this.client.accept(this.inviteCode);
      this.joinText = '';
      this.invite = null;
      await this.loadList();
      await this.open(org.id);
    } catch (e) {
      if (statusOf(e) === 404) {
        this.invite = null;
        this.joinError = t('org.join.gone');
      } else this.joinError = accountErrorText(e);
    } finally {
      this.joinBusy = false;
    }
  }

  typeName(text: string): void {
    this.name = text;
    this.nameSaved = false;
    this.nameError = '';
  }

  async saveName(): Promise<void> {
    const org = this.org;
    if (!org || this.savingName) return;
    if (!nameValid(this.name)) {
      this.nameError = t('org.badName');
      return;
    }
    const name = normaliseName(this.name);
    if (name === org.name) return;
    this.savingName = true;
    this.nameError = '';
    try {
      await this.client.rename(org.id, name);
      this.name = name;
      this.nameSaved = true;
      await this.reloadAll();
    } catch (e) {
      this.nameError = accountErrorText(e);
    } finally {
      this.savingName = false;
    }
  }

  /** Changes a member's role after the owner checks; false when the selector must go back. */
  async setRole(userId: string, role: Role): Promise<boolean> {
    const org = this.org;
    if (!org) return false;
    const member = org.members.find((m) => m.user_id === userId);
    if (member?.role === role) return true;
    const refusal = roleChangeRefusal(org.members, userId, role);
    this.memberErrors = { ...this.memberErrors, [userId]: refusal ?? '' };
    if (refusal) return false;
    this.memberBusy = { ...this.memberBusy, [userId]: true };
    try {
      await this.client.setRole(org.id, userId, role);
      await this.reloadAll();
      return true;
    } catch (e) {
      this.memberErrors = { ...this.memberErrors, [userId]: accountErrorText(e) };
      return false;
    } finally {
      this.memberBusy = { ...this.memberBusy, [userId]: false };
    }
  }

  get leaveRefusal(): string | null {
    return this.org ? leaveRefusal(this.org.members) : null;
  }

  /** Runs a change of the shown organization and reloads it; failures reach the caller. */
  async change(step: (client: OrgClient, org: Org) => Promise<unknown>): Promise<void> {
    const org = this.org;
    if (!org) return;
    await step(this.client, org);
    await this.reloadAll();
  }

  /** Leaves or deletes the shown organization, then back to the list. */
  async end(step: (client: OrgClient, org: Org) => Promise<unknown>): Promise<void> {
    const org = this.org;
    if (!org) return;
    await step(this.client, org);
    await this.open(null);
    await this.loadList();
  }
}
