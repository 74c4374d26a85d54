// The config applier: `set_config` calls one after the other, and after the last call of a burst
// one reconnect when the reconnect key of the last applied config differs from the known one.
//
//   const applier = new ConfigApplier((c) => api.setConfig(c), () => host.goOnline());
//   applier.known(loaded);           // the config as loaded: its key is the known key
//   await applier.submit(config);    // rejects with the call's failure

import { reconnectKey, type Config } from './rules';

export class ConfigApplier {
  private chain: Promise<unknown> = Promise.resolve();
  private outstanding = 0;
  private lastApplied: Config | null = null;
  private knownConfig: Config | null = null;
  private knownKey: string | null = null;

  constructor(
    private readonly apply: (config: Config) => Promise<unknown>,
    private readonly reconnect: () => void
  ) {}

  /** Takes `config` as applied without saving it (a load, or a rename made elsewhere). */
  known(config: Config): void {
    this.knownConfig = { ...config };
    this.knownKey = reconnectKey(config);
  }

  /** A rename made elsewhere: the known and the last applied config take the name, so it is no change. */
  renamed(name: string): void {
    if (this.knownConfig) this.known({ ...this.knownConfig, device_name: name });
    if (this.lastApplied) this.lastApplied = { ...this.lastApplied, device_name: name };
  }

  submit(config: Config): Promise<void> {
    this.outstanding++;
    const run = this.chain.then(() => this.apply(config));
    const done = run.then(
      () => {
        this.lastApplied = config;
      },
      () => {
        // the caller has this failure through `submit`; the chain only has to go on
      }
    );
    this.chain = done.then(() => this.burstEnd());
    return run.then(() => undefined);
  }

  private burstEnd(): void {
    this.outstanding--;
    if (this.outstanding > 0 || !this.lastApplied) return;
    const applied = this.lastApplied;
    const key = reconnectKey(applied);
    this.lastApplied = null;
    if (key === this.knownKey) return;
    this.knownConfig = applied;
    this.knownKey = key;
    try {
      this.reconnect();
    } catch (e) {
      console.warn('[settings] reconnect failed:', e);
    }
  }
}
