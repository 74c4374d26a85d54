// The Devices view's state: the account's devices, the shared devices, the guest machines, the
// presence and LAN lists and the alerts, loaded by one reload that is the only writer of the
// account lists, and the view's per-device operations (wake, removal, guest links, the dialogs'
// saves).
//
// Every asynchronous operation takes the account identity key (`[server, user id]` while signed
// in, '' signed out) when it starts and drops its result when the key changed meanwhile; the
// requests of one kind also carry a ticket, so a newer request of that kind voids an older one;
// nothing is applied after `dispose`.
//
//   const view = new DevicesState({ api, peers, status: () => account.status });
//   void view.reload();
//   onDestroy(() => view.dispose());
//
// All of it runs on the page's script thread.

import { t } from '../../i18n';
import { logFailure } from '../../ipc/log';
import type { AccountStatus, LanDevice } from '../../ipc/types';
import type { PeerEntry, PeersList } from '../../stores/peers.svelte';
import { normaliseId } from '../../stores/format';
import { accountErrorText } from '../../sessions/accountError';
import {
  isKvm,
  isNineDigits,
  presenceIds,
  relayId,
  sortAccountDevices,
  sortSharedDevices,
  type AccountDevice,
  type Alert,
  type GuestMachine,
  type SharedDevice
} from './rules';

/** The commands the view uses (the IPC facade answers them). */
export interface DevicesApi {
  accountDevices(): Promise<unknown>;
  sharedDevices(): Promise<unknown>;
  accountGuestMachines(): Promise<unknown>;
  accountPresence(ids: string[]): Promise<unknown>;
  accountAlerts(): Promise<unknown>;
  accountWakeDevice(id: string): Promise<unknown>;
  accountLinkGuest(id: string): Promise<unknown>;
  accountUnlinkGuest(id: string): Promise<unknown>;
  accountRenameDevice(id: string, name: string): Promise<unknown>;
  accountKvmAllowAgent(id: string, allow: boolean): Promise<unknown>;
  accountDeviceAlerts(id: string, changes: { offline?: boolean; disk?: boolean }): Promise<unknown>;
  peerPasswordIds(): Promise<unknown>;
  peerPasswordSet(id: string, password: string): Promise<unknown>;
  peerPasswordRemove(id: string): Promise<unknown>;
  peerPasswordMove(from: string, to: string): Promise<unknown>;
}

export interface DevicesDeps {
  api: DevicesApi;
  peers: PeersList;
  status: () => AccountStatus | null;
}

export interface WakeState {
  busy: boolean;
  text: string;
  bad: boolean;
}

type TicketKind = 'devices' | 'guests' | 'shared' | 'presence' | 'passwords' | 'rename';

/** The account identity key: the JSON of `[server, user id]` while signed in, else ''. */
export function accountKey(status: AccountStatus | null): string {
  if (!status?.signed_in) return '';
  return JSON.stringify([status.server, status.user?.id ?? null]);
}

const list = <T>(v: unknown): T[] | null => (Array.isArray(v) ? (v as T[]) : null);

/** The address-book dialog's fields at save. */
export interface EntryForm {
  /** The edited entry's id; null when adding. */
  editing: string | null;
  name: string;
  idText: string;
  image: string;
  password: string;
  removePassword: boolean;
}

/** The device edit dialog's fields at save. */
export interface DeviceForm {
  name: string;
  agent: boolean;
  offline: boolean;
  disk: boolean;
  password: string;
  removePassword: boolean;
}

/** A guest link's failure as the user reads it: the link's own texts (no ID, no or a wrong saved
 *  password, no answer in time, an old peer, the other computer's refusal) come without a status
 *  and are shown as they come; the account server's errors follow the account error rule. */
function guestLinkText(e: unknown): string {
  const rec = e && typeof e === 'object' ? (e as { status?: unknown; detail?: unknown }) : null;
  const local = rec !== null && (rec.status === null || rec.status === undefined || rec.status === 0);
  if (local && typeof rec.detail === 'string' && rec.detail !== '') return rec.detail;
  return accountErrorText(e);
}

export class DevicesState {
  devices = $state<AccountDevice[]>([]);
  shared = $state<SharedDevice[]>([]);
  guests = $state<GuestMachine[]>([]);
  presence = $state<string[]>([]);
  lan = $state<LanDevice[]>([]);
  alerts = $state<Alert[]>([]);
  passwordIds = $state<string[]>([]);
  loadError = $state('');
  wake = $state<Record<string, WakeState>>({});
  /** Per 9-digit id: 'busy' while a link runs, else an error text. */
  guestLink = $state<Record<string, string>>({});
  removing = $state<Record<string, boolean>>({});
  removeErrors = $state<Record<string, string>>({});
  search = $state('');
  note = $state('');
  terminalError = $state('');
  /** The account device in the edit dialog, and the one chosen for removal. */
  editing = $state<AccountDevice | null>(null);
  removal = $state<AccountDevice | null>(null);
  deviceSaving = $state(false);

  private disposed = false;
  private tickets: Record<TicketKind, number> = { devices: 0, guests: 0, shared: 0, presence: 0, passwords: 0, rename: 0 };
  private wakeTickets = new Map<string, number>();
  private running: { key: string; promise: Promise<void> } | null = null;
  private lastKey: string | null = null;

  constructor(private readonly deps: DevicesDeps) {}

  get key(): string {
    return accountKey(this.deps.status());
  }

  get signedIn(): boolean {
    return this.key !== '';
  }

  dispose(): void {
    this.disposed = true;
  }

  private take(kind: TicketKind): () => boolean {
    const ticket = ++this.tickets[kind];
    const key = this.key;
    return () => !this.disposed && ticket === this.tickets[kind] && key === this.key;
  }

  private sameAccount(key: string): boolean {
    return !this.disposed && key === this.key;
  }

  /** The address-book entries of "Saved devices": saved ones that are no account or shared device. */
  get savedEntries(): PeerEntry[] {
    const taken = new Set([...this.devices, ...this.shared].map(relayId).filter(Boolean));
    return this.deps.peers.saved().filter((e) => !taken.has(e.id));
  }

  /** The one reload of the account data; a trigger during a reload for the same account shares it. */
  reload(): Promise<void> {
    if (this.disposed) return Promise.resolve();
    const key = this.key;
    if (this.running?.key === key) return this.running.promise;
    const promise = this.runReload(key).finally(() => {
      if (this.running?.promise === promise) this.running = null;
    });
    this.running = { key, promise };
    return promise;
  }

  private async runReload(key: string): Promise<void> {
    // a different account closes what belonged to the old one
    if (this.lastKey !== null && this.lastKey !== key) {
      this.editing = null;
      this.removal = null;
    }
    this.lastKey = key;
    if (key === '') {
      this.clearAccount();
      return;
    }
    const current = this.take('devices');
    try {
      const answer = list<AccountDevice>(await this.deps.api.accountDevices());
      if (!current()) return;
      this.devices = sortAccountDevices(answer ?? []);
      this.loadError = '';
    } catch (e) {
      if (current()) this.loadError = accountErrorText(e);
      return;
    }
    this.syncNames();
    await Promise.all([this.loadGuests(), this.loadShared(), this.loadPresence(), this.loadAlerts(key)]);
    if (this.sameAccount(key)) await this.loadPasswordIds();
  }

  private clearAccount(): void {
    for (const kind of ['devices', 'guests', 'shared', 'presence'] as const) this.tickets[kind]++;
    this.devices = [];
    this.guests = [];
    this.shared = [];
    this.presence = [];
    this.guestLink = {};
    this.wake = {};
    this.alerts = [];
  }

  /** Address-book entries of an account device take the account's name. */
  private syncNames(): void {
    for (const d of this.devices) {
      const id = relayId(d);
      const name = (d.name ?? '').trim();
      if (!id || !name) continue;
      const entry = this.deps.peers.find(id);
      if (entry && !entry.removed && entry.name !== name) this.deps.peers.edit(id, { name });
    }
  }

  async loadGuests(): Promise<void> {
    const current = this.take('guests');
    try {
      const answer = list<GuestMachine>(await this.deps.api.accountGuestMachines());
      if (current() && answer) this.guests = answer;
    } catch (e) {
      // the old list stays
      logFailure('devices: list the guest machines', e, 'once');
    }
  }

  private async loadShared(): Promise<void> {
    const current = this.take('shared');
    try {
      const answer = list<SharedDevice>(await this.deps.api.sharedDevices());
      if (current() && answer) this.shared = sortSharedDevices(answer);
    } catch (e) {
      // the old list stays
      logFailure('devices: list the shared devices', e, 'once');
    }
  }

  async loadPresence(): Promise<void> {
    const current = this.take('presence');
    const ids = presenceIds(
      this.savedEntries.map((e) => e.id),
      this.devices
    );
    if (ids.length === 0 || !this.signedIn) {
      this.presence = [];
      return;
    }
    try {
      const answer = (await this.deps.api.accountPresence(ids)) as unknown;
      const online = list<string>(answer) ?? list<string>((answer as { online?: unknown } | null)?.online);
      if (current() && online) this.presence = online.map((id) => normaliseId(String(id)));
    } catch (e) {
      // the old list stays
      logFailure('devices: read presence', e, 'once');
    }
  }

  private async loadAlerts(key: string): Promise<void> {
    try {
      const answer = list<Alert>(await this.deps.api.accountAlerts());
      if (this.sameAccount(key) && answer) this.alerts = answer;
    } catch (e) {
      // the old list stays
      logFailure('devices: list the alerts', e, 'once');
    }
  }

  async loadPasswordIds(): Promise<void> {
    const current = this.take('passwords');
    try {
      const answer = list<string>(await this.deps.api.peerPasswordIds());
      if (current() && answer) this.passwordIds = answer.map((id) => normaliseId(String(id)));
    } catch (e) {
      // the old list stays
      logFailure('devices: list the saved passwords', e, 'once');
    }
  }

  hasPassword(id: string): boolean {
    return id !== '' && this.passwordIds.includes(id);
  }

  guestMachine(id: string): GuestMachine | undefined {
    return this.guests.find((g) => normaliseId(g.relay_id ?? '') === id);
  }

  async wakeDevice(d: AccountDevice): Promise<void> {
    if (this.wake[d.id]?.busy) return;
    const key = this.key;
    const ticket = (this.wakeTickets.get(d.id) ?? 0) + 1;
    this.wakeTickets.set(d.id, ticket);
    this.wake[d.id] = { busy: true, text: '', bad: false };
    let next: WakeState;
    try {
      const answer = (await this.deps.api.accountWakeDevice(d.id)) as { helpers?: unknown } | null;
      const helpers = typeof answer?.helpers === 'number' ? answer.helpers : 0;
      next = { busy: false, text: t(helpers > 0 ? 'devices.wakeSent' : 'devices.wakeSentAlone'), bad: false };
    } catch (e) {
      next = { busy: false, text: accountErrorText(e), bad: true };
    }
    if (this.wakeTickets.get(d.id) !== ticket || !this.sameAccount(key)) return;
    this.wake[d.id] = next;
    void this.reload();
  }

  /** Removes an address-book entry: its agent link, its saved password, then the entry. A failed
   *  step leaves the entry, and the next press runs every step again. */
  async removeEntry(e: PeerEntry): Promise<void> {
    if (this.removing[e.id]) return;
    this.removing[e.id] = true;
    delete this.removeErrors[e.id];
    const key = this.key;
    try {
      if (isNineDigits(e.id) && key !== '') {
        await this.deps.api.accountUnlinkGuest(e.id);
        if (!this.sameAccount(key)) return;
      }
      await this.deps.api.peerPasswordRemove(e.id);
      if (!this.sameAccount(key)) return;
      this.deps.peers.remove(e.id);
      void this.loadGuests();
      void this.loadPasswordIds();
    } catch (err) {
      if (this.sameAccount(key)) this.removeErrors[e.id] = `${t('devices.removeFailed')} ${accountErrorText(err)}`;
    } finally {
      delete this.removing[e.id];
    }
  }

  /** Links a machine for the account's AI agents; the quiet variant shows nothing for a machine
   *  that is no guest machine (404). */
  async linkGuest(id: string, quiet = false): Promise<void> {
    if (!isNineDigits(id) || !this.signedIn || this.guestLink[id] === 'busy') return;
    await this.guestOp(id, () => this.deps.api.accountLinkGuest(id), quiet);
  }

  async unlinkGuest(id: string): Promise<void> {
    if (!isNineDigits(id) || this.guestLink[id] === 'busy') return;
    await this.guestOp(id, () => this.deps.api.accountUnlinkGuest(id), false);
  }

  private async guestOp(id: string, op: () => Promise<unknown>, quiet: boolean): Promise<void> {
    const key = this.key;
    this.guestLink[id] = 'busy';
    try {
      await op();
      if (!this.sameAccount(key)) return;
      delete this.guestLink[id];
      await this.loadGuests();
    } catch (e) {
      if (!this.sameAccount(key)) return;
      const status = (e as { status?: unknown } | null)?.status;
      if (quiet && status === 404) delete this.guestLink[id];
      else this.guestLink[id] = guestLinkText(e);
    }
  }

  /** Saves the address-book dialog; false when there is no id to save. */
  async saveEntry(form: EntryForm): Promise<boolean> {
    const id = normaliseId(form.idText);
    if (!id) return false;
    const key = this.key;
    const peers = this.deps.peers;
    // the entry itself
    if (form.editing !== null) {
      const name = form.name.trim();
      peers.edit(form.editing, { ...(name ? { name } : {}), image: form.image, ...(id !== form.editing ? { newId: id } : {}) });
    } else if (!peers.saveDevice(form.name.trim() || t('devices.defaultName'), id, 'pc', form.image)) {
      peers.edit(id, { ...(form.name.trim() ? { name: form.name.trim() } : {}), image: form.image });
    }
    // a device of the account shows under "Your account"
    const accountDevice = form.editing === null ? this.devices.find((d) => relayId(d) === id) : undefined;
    this.note = accountDevice ? t('devices.inAccount', { name: accountDevice.name }) : '';
    void this.loadPresence();
    // the saved password follows the id
    try {
      if (form.editing !== null && form.editing !== id) {
        await this.deps.api.peerPasswordMove(form.editing, id);
        if (!this.sameAccount(key)) return true;
      }
      if (form.password) await this.deps.api.peerPasswordSet(id, form.password);
      else if (form.removePassword) await this.deps.api.peerPasswordRemove(id);
    } catch (e) {
      if (this.sameAccount(key)) this.guestLink[id] = accountErrorText(e);
    }
    await this.loadPasswordIds();
    if (this.sameAccount(key) && form.password && !this.guestMachine(id)) void this.linkGuest(id, true);
    return true;
  }

  openEdit(d: AccountDevice): void {
    this.tickets.rename++;
    this.deviceSaving = false;
    this.loadError = '';
    this.editing = d;
  }

  closeEdit(): void {
    this.tickets.rename++;
    this.deviceSaving = false;
    this.editing = null;
  }

  /** Saves the device edit dialog: name, agent switch, alerts, password; each compared with the
   *  record taken when the dialog opened, so a second save after a failure repeats them all. */
  async saveDevice(form: DeviceForm): Promise<void> {
    const d = this.editing;
    if (!d || this.deviceSaving) return;
    const current = this.take('rename');
    const key = this.key;
    this.deviceSaving = true;
    const api = this.deps.api;
    try {
      const name = form.name.trim();
      if (name && name !== d.name) await api.accountRenameDevice(d.id, name);
      if (!this.sameAccount(key)) return;
      if (isKvm(d) && form.agent !== (d.allow_agent === true)) await api.accountKvmAllowAgent(d.id, form.agent);
      if (!this.sameAccount(key)) return;
      const changes: { offline?: boolean; disk?: boolean } = {};
      if (form.offline !== (d.alert_offline ?? false)) changes.offline = form.offline;
      if (!isKvm(d) && form.disk !== (d.alert_disk ?? true)) changes.disk = form.disk;
      if (Object.keys(changes).length > 0) await api.accountDeviceAlerts(d.id, changes);
      if (!this.sameAccount(key)) return;
      const id = relayId(d);
      if (id && !d.current) {
        if (form.password) await api.peerPasswordSet(id, form.password);
        else if (form.removePassword) await api.peerPasswordRemove(id);
        await this.loadPasswordIds();
      }
      if (current()) this.closeEdit();
      void this.reload();
    } catch (e) {
      if (current()) this.loadError = accountErrorText(e);
    } finally {
      if (current()) this.deviceSaving = false;
    }
  }
}
