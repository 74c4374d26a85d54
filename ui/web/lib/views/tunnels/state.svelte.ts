// The Tunnels view's state: the tunnel listing and the forward list with their refresh, the
// tunnel form and its save, the switches, removal, the service switch, the forward actions and
// the request log. Each action has its own busy marker and stores the listing or forward list
// its own command answered; nothing is applied after `dispose`.
//
//   const view = new TunnelsState({ tunnels: tunnelsClient, forwards: forwardsClient, write: writeClipboard });
//   view.start(new URLSearchParams(location.search).get('tunnels') === 'new');
//   onDestroy(() => view.dispose());
//
// All of it runs on the page's script thread.

import { accountErrorText } from '../../sessions/accountError';
import { t } from '../../i18n';
import { SubscriptionGroup } from '../../ipc/events';
import { logFailure, logged } from '../../ipc/log';
import { isCmdError } from '../../ipc/types';
import { CopyMarks } from '../connect/copy.svelte';
import type { ForwardsClient, TunnelsClient } from './client';
import {
  checkTarget,
  editForm,
  forwardKey,
  forwardLabel,
  nameError,
  newForm,
  sentName,
  usageFraction,
  type Forward,
  type LogEntry,
  type Tunnel,
  type TunnelForm,
  type TunnelListing
} from './rules';

/** The listing again while the view is open, hidden or not: other computers change it too. */
export const LISTING_MS = 30_000;
/** Forward states and connection counts move quickly while a forward is open. */
export const FORWARDS_MS = 3_000;

export interface TunnelsDeps {
  tunnels: TunnelsClient;
  forwards: ForwardsClient;
  write: (text: string) => Promise<boolean>;
}

const errorRecord = (e: unknown): { status?: unknown; error?: unknown } =>
  e && typeof e === 'object' && !(e instanceof Error) ? (e as Record<string, unknown>) : {};

export class TunnelsState {
  listing = $state<TunnelListing | null>(null);
  forwards = $state<Forward[]>([]);
  loadError = $state('');
  /** A listing load runs. */
  loading = $state(false);
  actionError = $state('');
  /** Per tunnel id (start) or forward key (stop): the forward action runs. */
  forwardBusy = $state<Record<string, boolean>>({});
  /** Per tunnel id: its switch or removal runs. */
  tunnelBusy = $state<Record<string, boolean>>({});
  serviceBusy = $state(false);
  form = $state<TunnelForm | null>(null);
  targetError = $state('');
  nameError = $state('');
  saving = $state(false);
  removal = $state<Tunnel | null>(null);
  logTunnel = $state<Tunnel | null>(null);
  /** null while the log loads. */
  logEntries = $state<LogEntry[] | null>(null);
  logError = $state('');
  readonly marks: CopyMarks;

  private disposed = false;
  private readonly group = new SubscriptionGroup();
  private timers: ReturnType<typeof setInterval>[] = [];
  private logTicket = 0;

  constructor(private readonly deps: TunnelsDeps) {
    this.marks = new CopyMarks(deps.write);
  }

  get mine(): Tunnel[] {
    return this.listing?.tunnels.filter((x) => x.this_device) ?? [];
  }

  get others(): Tunnel[] {
    return this.listing?.tunnels.filter((x) => !x.this_device) ?? [];
  }

  /** This computer has as many tunnels as the server allows. */
  get full(): boolean {
    return this.listing !== null && this.mine.length >= this.listing.max;
  }

  get fraction(): number | null {
    return this.listing?.usage ? usageFraction(this.listing.usage) : null;
  }

  hasForward(tunnel: Tunnel): boolean {
    const key = forwardKey(tunnel);
    return this.forwards.some((f) => f.key === key);
  }

  /** Loads the listing and the forwards, subscribes to their events and starts both timers. */
  start(openNew: boolean): void {
    const { tunnels, forwards } = this.deps;
    this.group.add(
      tunnels.onChanged(() => void this.load()),
      forwards.onChanged(() => void this.loadForwards())
    );
    this.timers.push(
      setInterval(() => void this.load(), LISTING_MS),
      setInterval(() => {
        if (this.forwards.length > 0) void this.loadForwards();
      }, FORWARDS_MS)
    );
    void this.load();
    if (openNew) this.openForm(null);
  }

  dispose(): void {
    this.disposed = true;
    this.group.dispose();
    for (const timer of this.timers.splice(0)) clearInterval(timer);
    this.marks.dispose();
  }

  /** The listing, then the forwards; a failure keeps the last listing. */
  async load(): Promise<void> {
    this.loading = true;
    try {
      const listing = await this.deps.tunnels.list();
      if (this.disposed) return;
      this.listing = listing;
      this.loadError = '';
    } catch (e) {
      if (!this.disposed) this.loadError = accountErrorText(e);
    } finally {
      this.loading = false;
    }
    await this.loadForwards();
  }

  /** The forward list; failures are ignored. */
  async loadForwards(): Promise<void> {
    try {
      const list = await this.deps.forwards.list();
      if (!this.disposed) this.forwards = list;
    } catch (e) {
      // The next event or tick tries again.
      logFailure('tunnels: list the forwards', e, 'once');
    }
  }

  openForm(tunnel: Tunnel | null): void {
    this.form = tunnel ? editForm(tunnel) : newForm();
    this.targetError = '';
    this.nameError = '';
  }

  closeForm(): void {
    this.form = null;
  }

  async save(): Promise<void> {
    const form = this.form;
    if (!form || this.saving) return;
    if (!checkTarget(form.target)) {
      this.targetError = t('tunnels.badTarget');
      return;
    }
    const badName = nameError(form.name, form.oldName);
    if (badName) {
      this.nameError = t(badName);
      return;
    }
    this.saving = true;
    this.targetError = '';
    this.nameError = '';
    const before = new Set(this.listing?.tunnels.map((x) => x.id) ?? []);
    const name = sentName(form);
    const fields = { label: form.label, target: form.target.trim(), rewriteHost: form.rewriteHost, name };
    try {
      const listing = form.id === null ? await this.deps.tunnels.add(fields) : await this.deps.tunnels.edit(form.id, fields);
      if (this.disposed) return;
      this.listing = listing;
      this.form = null;
      if (form.id === null) {
        const added = listing.tunnels.find((x) => !before.has(x.id));
        if (added) void this.marks.copy(added.id, added.url);
      }
    } catch (e) {
      if (!this.disposed) this.saveFailed(e, name !== null);
    } finally {
      this.saving = false;
    }
  }

  private saveFailed(e: unknown, nameChanged: boolean): void {
    const { status, error } = errorRecord(e);
    const text = error === 'bad_target' ? t('tunnels.badTarget') : accountErrorText(e);
    if (nameChanged && (status === 409 || (status === 422 && error !== 'bad_target'))) this.nameError = text;
    else this.targetError = text;
  }

  /** Runs a tunnel action with its busy marker; its listing is stored, its error shown. */
  private async tunnelAction(id: string, run: () => Promise<TunnelListing>): Promise<void> {
    if (this.tunnelBusy[id]) return;
    this.tunnelBusy[id] = true;
    this.actionError = '';
    try {
      const listing = await run();
      if (!this.disposed) this.listing = listing;
    } catch (e) {
      if (!this.disposed) this.actionError = accountErrorText(e);
    } finally {
      this.tunnelBusy[id] = false;
    }
  }

  toggle(tunnel: Tunnel): Promise<void> {
    return this.tunnelAction(tunnel.id, () => this.deps.tunnels.setEnabled(tunnel.id, !tunnel.enabled));
  }

  /** Removes the tunnel waiting for confirmation. */
  async confirmRemove(): Promise<void> {
    const tunnel = this.removal;
    if (!tunnel) return;
    this.removal = null;
    await this.tunnelAction(tunnel.id, () => this.deps.tunnels.remove(tunnel.id));
  }

  async toggleService(): Promise<void> {
    const service = this.listing?.service;
    if (!service || this.serviceBusy) return;
    this.serviceBusy = true;
    this.actionError = '';
    try {
      const listing = await this.deps.tunnels.setService(!service.on);
      if (!this.disposed) this.listing = listing;
    } catch (e) {
      if (!this.disposed) this.actionError = accountErrorText(e);
    } finally {
      this.serviceBusy = false;
    }
  }

  /** Opens `tunnel` of another computer here; the backend's error text is shown as it is. */
  async startForward(tunnel: Tunnel): Promise<void> {
    if (this.forwardBusy[tunnel.id] || this.hasForward(tunnel) || !tunnel.device_id) return;
    this.forwardBusy[tunnel.id] = true;
    this.actionError = '';
    try {
      const list = await this.deps.forwards.start(tunnel.device_id, tunnel.id, forwardLabel(tunnel));
      if (!this.disposed) this.forwards = list;
    } catch (e) {
      if (!this.disposed) this.actionError = isCmdError(e) ? e.detail : accountErrorText(e);
    } finally {
      this.forwardBusy[tunnel.id] = false;
    }
  }

  async stopForward(key: string): Promise<void> {
    if (this.forwardBusy[key]) return;
    this.forwardBusy[key] = true;
    try {
      const list = await this.deps.forwards.stop(key);
      if (!this.disposed) this.forwards = list;
    } catch (e) {
      // The forward stays listed; the next refresh shows what the backend has.
      logFailure('tunnels: stop a forward', e);
    } finally {
      this.forwardBusy[key] = false;
    }
  }

  openForward(key: string): Promise<void> {
    return this.deps.forwards.open(key).catch(logged('tunnels: open a forward'));
  }

  openLog(tunnel: Tunnel): Promise<void> {
    this.logTunnel = tunnel;
    return this.loadLog();
  }

  closeLog(): void {
    this.logTunnel = null;
    this.logTicket++;
  }

  async loadLog(): Promise<void> {
    const tunnel = this.logTunnel;
    if (!tunnel) return;
    const ticket = ++this.logTicket;
    this.logEntries = null;
    this.logError = '';
    try {
      const entries = await this.deps.tunnels.log(tunnel.id);
      if (!this.disposed && ticket === this.logTicket) this.logEntries = entries;
    } catch (e) {
      if (!this.disposed && ticket === this.logTicket) this.logError = accountErrorText(e);
    }
  }
}
