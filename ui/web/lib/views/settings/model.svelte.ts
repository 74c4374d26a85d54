// The Settings view's config state: the loaded `Config`, saving through the config applier, the
// `device-name` event, the config error banner and the "saved" toast.
//
//   const model = new SettingsModel(settingsDeps(() => frame.host.goOnline()));
//   model.open();  model.setField('network_mode', 'relay-only');  onDestroy(() => model.close());

import { api, events, logged, reasonOf, type Unsubscribe } from '../../ipc';
import { settings as sharedSettings, type SettingsStore } from '../../stores';
import { ConfigApplier } from './applier';
import { normalisePort, type Config } from './rules';

export interface SettingsDeps {
  getConfig(): Promise<Config>;
  setConfig(config: Config): Promise<unknown>;
  onDeviceName(handler: (name: string) => void): Promise<Unsubscribe>;
  /** Makes the host go online again. */
  reconnect(): void;
  store: SettingsStore;
}

export function settingsDeps(reconnect: () => void, store: SettingsStore = sharedSettings): SettingsDeps {
  return {
    getConfig: () => api.getConfig() as Promise<Config>,
    setConfig: (config) => api.setConfig(config as never),
    onDeviceName: (h) => events.onDeviceName(h),
    reconnect,
    store
  };
}

/** A failure as text: an Error's message, else its detail, else the value as text. */
export function failureText(e: unknown): string {
  if (e && typeof e === 'object' && !(e instanceof Error) && 'detail' in e) return String((e as { detail: unknown }).detail);
  return reasonOf(e);
}

export class SettingsModel {
  config = $state<Config | null>(null);
  /** The message of the failed newest save or of the failed load; empty when none. */
  configError = $state('');

  private readonly applier: ConfigApplier;
  private loadSeq = 0;
  private saveSeq = 0;
  private earlyName: string | null = null;
  private closed = false;
  private unsubscribe: Unsubscribe | null = null;

  constructor(private readonly deps: SettingsDeps) {
    this.applier = new ConfigApplier((c) => deps.setConfig(c), () => deps.reconnect());
  }

  open(): void {
    this.deps.onDeviceName((name) => this.deviceName(name)).then(
      (u) => (this.closed ? void u() : (this.unsubscribe = u)),
      logged('settings: listen for device-name')
    );
    void this.load();
  }

  close(): void {
    this.closed = true;
    this.loadSeq++;
    if (this.unsubscribe) void this.unsubscribe();
    this.unsubscribe = null;
  }

  async load(): Promise<void> {
    const seq = ++this.loadSeq;
    try {
      const loaded = await this.deps.getConfig();
      if (this.closed || seq !== this.loadSeq) return;
      const config: Config = { ...(loaded ?? {}) };
      if (this.earlyName !== null) config.device_name = this.earlyName;
      this.earlyName = null;
      this.config = config;
      this.applier.known(config);
    } catch (e) {
      if (this.closed || seq !== this.loadSeq) return;
      this.configError = failureText(e);
    }
  }

  /** Event `device-name`: a rename made elsewhere, which is no change of this view. */
  deviceName(name: string): void {
    if (this.closed) return;
    if (!this.config) {
      this.earlyName = name;
      return;
    }
    this.config.device_name = name;
    this.applier.renamed(name);
  }

  private snapshot(): Config {
    return $state.snapshot(this.config) as Config;
  }

  setField(key: string, value: unknown): Promise<void> {
    if (!this.config) return Promise.resolve();
    this.config[key] = value;
    return this.save();
  }

  /** Saves the shown config; resolves when its `set_config` ended. */
  async save(): Promise<void> {
    if (!this.config) return;
    this.config.node_port = normalisePort(this.config.node_port);
    this.configError = '';
    const seq = ++this.saveSeq;
    try {
      await this.applier.submit(this.snapshot());
      if (this.closed) return;
      this.deps.store.saveCounter++;
      this.deps.store.configSaved();
    } catch (e) {
      if (!this.closed && seq === this.saveSeq) this.configError = failureText(e);
    }
  }
}
