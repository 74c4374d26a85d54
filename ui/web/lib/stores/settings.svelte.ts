// The settings store: writes records to local storage and runs tracked saves (commands), keeping
// the last failure of each key, a closure that repeats it, and the counters views watch.
//
//   settings.write('quillory.ui.v1', record);          // false when the write failed
//   settings.trackedSave('host-stream', () => api.setStreamSettings(cfg));
//   settings.retryAll();                               // the "Retry saving" action

import { reasonOf } from '../ipc/log';
import { pageStorage, writeText, type KeyValueStorage } from './storage';

export class SettingsStore {
  /** Key → message of the last failure of that key. */
  errors = $state<Record<string, string>>({});
  /** Key → true while a tracked save of that key runs. */
  pending = $state<Record<string, boolean>>({});
  /** Incremented by every successful notifying write. */
  saveCounter = $state(0);
  /** Incremented by the Settings view each time it has saved the configuration. */
  configCounter = $state(0);

  private retries = new Map<string, () => unknown>();
  private generations = new Map<string, number>();
  private configListeners = new Set<(counter: number) => void>();

  constructor(private readonly storage: () => KeyValueStorage | null = pageStorage) {}

  /** Stores the JSON text of `value` under `key`; `after` runs once the write has succeeded. */
  write(key: string, value: unknown, notify = true, after?: () => void): boolean {
    try {
      writeText(this.storage(), key, JSON.stringify(value));
    } catch (e) {
      this.errors[key] = reasonOf(e);
      this.retries.set(key, () => this.write(key, value, notify, after));
      return false;
    }
    delete this.errors[key];
    this.retries.delete(key);
    if (notify) this.saveCounter++;
    if (after) {
      try {
        after();
      } catch (e) {
        console.warn('[settings] saved, but notification failed:', e);
      }
    }
    return true;
  }

  /** Runs every stored retry once. */
  retryAll(): void {
    for (const retry of [...this.retries.values()]) retry();
  }

  /** Whether a failure of any key waits for a retry. */
  get failed(): boolean {
    return Object.keys(this.errors).length > 0;
  }

  get busy(): boolean {
    return Object.keys(this.pending).length > 0;
  }

  /** Runs `task` as the newest save of `key`; only the newest run's outcome is recorded. */
  async trackedSave(key: string, task: () => Promise<unknown>): Promise<void> {
    const run = (this.generations.get(key) ?? 0) + 1;
    this.generations.set(key, run);
    this.pending[key] = true;
    const latest = () => this.generations.get(key) === run;
    try {
      await task();
      if (latest()) {
        delete this.errors[key];
        this.retries.delete(key);
      }
    } catch (e) {
      if (latest()) {
        this.errors[key] = String(typeof e === 'object' && e && 'detail' in e ? (e as { detail: unknown }).detail : e);
        this.retries.set(key, () => this.trackedSave(key, task));
      }
    } finally {
      if (latest()) delete this.pending[key];
    }
  }

  configSaved(): void {
    this.configCounter++;
    for (const l of [...this.configListeners]) l(this.configCounter);
  }

  /** Calls `listener` with the counter after every `configSaved`; returns the remover. */
  onConfigSaved(listener: (counter: number) => void): () => void {
    this.configListeners.add(listener);
    return () => this.configListeners.delete(listener);
  }
}
