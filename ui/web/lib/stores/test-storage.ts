// An in-memory local storage for the store tests, with a switch that makes writes throw.
import type { KeyValueStorage } from './storage';

export class MemoryStorage implements KeyValueStorage {
  data = new Map<string, string>();
  failWrites: Error | null = null;
  getItem(key: string): string | null {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw this.failWrites;
    this.data.set(key, value);
  }
  removeItem(key: string): void {
    this.data.delete(key);
  }
}
