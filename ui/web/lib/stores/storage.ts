// Guarded access to the web view's local storage: readers fall back to nothing when storage is
// missing or throws; `writeText` throws so that the settings store can record the failure, the
// `tryWrite…` forms ignore it. Each failure is a debug line of the console (storage that is
// switched off fails on every access, so nothing of it reaches the application log).

import { logFailure } from '../ipc/log';

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The page's local storage, or null where there is none or it cannot be reached. */
export function pageStorage(): KeyValueStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch (e) {
    logFailure('storage: reach the local storage', e, 'debug');
    return null;
  }
}

export function readText(storage: KeyValueStorage | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch (e) {
    logFailure(`storage: read ${key}`, e, 'debug');
    return null;
  }
}

/** The parsed JSON under `key`; undefined when absent, unreadable or not JSON. */
export function readJson(storage: KeyValueStorage | null, key: string): unknown {
  const text = readText(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeText(storage: KeyValueStorage | null, key: string, text: string): void {
  if (!storage) throw new Error('local storage is not available');
  storage.setItem(key, text);
}

export function tryWriteText(storage: KeyValueStorage | null, key: string, text: string): void {
  try {
    writeText(storage, key, text);
  } catch (e) {
    // Failures of these writes are ignored by design.
    logFailure(`storage: write ${key}`, e, 'debug');
  }
}

export function tryRemove(storage: KeyValueStorage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch (e) {
    logFailure(`storage: remove ${key}`, e, 'debug');
  }
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Local-storage keys of the web UI. */
export const KEYS = {
  ui: 'quillory.ui.v1',
  peers: 'quillory.peers.v1',
  stream: 'quillory.stream.v1',
  games: 'quillory.games.v1',
  seen: 'quillory.account.seen.v1',
  theme: 'quillory.theme.v1',
  onboarding: 'quillory.onboarding.v1',
  updateLastCheck: 'quillory.update.lastCheck',
  updateSeen: 'quillory.update.seen'
} as const;
