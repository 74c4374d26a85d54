// The versions of the account data entries last read or written (`quillory.account.seen.v1`),
// bound to the account user they were seen for: versions of another user count as 0.

import { isPlainObject, KEYS, pageStorage, readJson, tryWriteText, type KeyValueStorage } from './storage';

interface SeenRecord {
  user: string;
  v: Record<string, number>;
}

export class SeenVersions {
  constructor(private readonly storage: () => KeyValueStorage | null = pageStorage) {}

  private read(): SeenRecord | null {
    const r = readJson(this.storage(), KEYS.seen);
    if (!isPlainObject(r) || typeof r.user !== 'string' || !isPlainObject(r.v)) return null;
    return { user: r.user, v: r.v as Record<string, number> };
  }

  get(user: string | null, key: string): number {
    const r = this.read();
    if (!r || user === null || r.user !== user) return 0;
    const v = r.v[key];
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
  }

  set(user: string, key: string, version: number): void {
    const r = this.read();
    const next: SeenRecord = r && r.user === user ? r : { user, v: {} };
    next.v[key] = version;
    tryWriteText(this.storage(), KEYS.seen, JSON.stringify(next));
  }
}
