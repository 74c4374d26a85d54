// The list of known peers (`quillory.peers.v1`): recent and saved devices, devices noted from
// events, and tombstones of removed devices so that a removal wins over older copies on other
// computers (see `mergePeers`).

import { displayId, normaliseId } from './format';
import { isPlainObject, KEYS, pageStorage, readText, tryWriteText, type KeyValueStorage } from './storage';

export interface PeerEntry {
  id: string;
  name: string;
  cat: string;
  fav: boolean;
  saved: boolean;
  lastConnected: number | null;
  gameConnected: number | null;
  added?: number;
  lastCleared?: number;
  gameCleared?: number;
  image?: string;
  avatar?: string;
  removed?: number;
}

export const RECENT_LIMIT = 20;
export const TRANSIENT_LIMIT = 19;
export const TOMBSTONE_MS = 7_776_000_000;
export const TOMBSTONE_LIMIT = 200;
/** Largest picture kept, as the length of its data address. */
export const PICTURE_MAX = 256 * 1024;

/** Pictures are kept only as PNG, JPEG or WebP data addresses of at most 256 KiB. */
export function pictureAllowed(v: unknown): v is string {
  return (
    typeof v === 'string' &&
    v.length <= PICTURE_MAX &&
    /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/]*={0,2}$/.test(v)
  );
}

/** The icons a saved device may show in place of a picture, stored as `icon:<name>`. */
export const DEVICE_ICONS = ['monitor', 'devices', 'gaming', 'keyboard'] as const;

/** A saved device's image: an allowed picture or one of the device icons. */
export function imageAllowed(v: unknown): v is string {
  return pictureAllowed(v) || (typeof v === 'string' && v.startsWith('icon:') && (DEVICE_ICONS as readonly string[]).includes(v.slice(5)));
}

const isTombstone = (e: PeerEntry) => typeof e.removed === 'number';
const hasTime = (v: unknown): v is number => typeof v === 'number' && v > 0;
const maxOrNull = (a: number | null | undefined, b: number | null | undefined): number | null => {
  const m = Math.max(hasTime(a) ? a : 0, hasTime(b) ? b : 0);
  return m > 0 ? m : null;
};
const maxOptional = (a: number | undefined, b: number | undefined): number | undefined => maxOrNull(a, b) ?? undefined;
const activity = (e: PeerEntry) => Math.max(e.added ?? 0, e.lastConnected ?? 0, e.gameConnected ?? 0);

function setOptional<K extends keyof PeerEntry>(e: PeerEntry, key: K, v: PeerEntry[K] | undefined): void {
  if (v === undefined) delete e[key];
  else e[key] = v;
}

/** A peer entry from stored or remote data: missing fields filled in, id normalised, pictures checked. */
function entryFrom(raw: Record<string, unknown>): PeerEntry {
  const e: PeerEntry = {
    id: normaliseId(String(raw.id)),
    name: typeof raw.name === 'string' ? raw.name : '',
    cat: typeof raw.cat === 'string' && raw.cat ? raw.cat : 'pc',
    fav: raw.fav === true,
    saved: raw.saved === true,
    lastConnected: hasTime(raw.lastConnected) ? raw.lastConnected : null,
    gameConnected: hasTime(raw.gameConnected) ? raw.gameConnected : null
  };
  for (const k of ['added', 'lastCleared', 'gameCleared', 'removed'] as const) {
    if (typeof raw[k] === 'number') e[k] = raw[k] as number;
  }
  if (imageAllowed(raw.image)) e.image = raw.image;
  if (pictureAllowed(raw.avatar)) e.avatar = raw.avatar;
  return e;
}

function tombstone(id: string, removed: number): PeerEntry {
  return { id, name: '', cat: 'pc', fav: false, saved: false, lastConnected: null, gameConnected: null, removed };
}

function makeTombstone(e: PeerEntry, now: number): void {
  e.name = '';
  e.fav = false;
  e.saved = false;
  e.lastConnected = null;
  e.gameConnected = null;
  for (const k of ['image', 'avatar', 'added', 'lastCleared', 'gameCleared'] as const) delete e[k];
  e.removed = now;
}

/** Parses the stored list: `saved` inferred where absent, duplicates merged into the first. */
export function parsePeers(text: string | null): PeerEntry[] {
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: PeerEntry[] = [];
  const byId = new Map<string, PeerEntry>();
  for (const raw of parsed) {
    if (!isPlainObject(raw) || typeof raw.id !== 'string' || !raw.id.trim()) continue;
    const filled = { ...raw, saved: typeof raw.saved === 'boolean' ? raw.saved : raw.lastConnected == null };
    const e = entryFrom(filled);
    const first = byId.get(e.id);
    if (!first) {
      byId.set(e.id, e);
      out.push(e);
      continue;
    }
    first.saved ||= e.saved;
    first.fav ||= e.fav;
    first.gameConnected = maxOrNull(first.gameConnected, e.gameConnected);
    if ((e.lastConnected ?? 0) > (first.lastConnected ?? 0)) {
      first.lastConnected = e.lastConnected;
      if (e.name) first.name = e.name;
    }
  }
  return out;
}

/** Keeps each recent time on the 20 newest entries only; unsaved entries left with none go. */
export function capRecent(list: PeerEntry[], fields: readonly ('lastConnected' | 'gameConnected')[] = ['lastConnected', 'gameConnected']): PeerEntry[] {
  for (const field of fields) {
    const withField = list.filter((e) => hasTime(e[field])).sort((a, b) => (b[field] as number) - (a[field] as number));
    for (const e of withField.slice(RECENT_LIMIT)) {
      e[field] = null;
      if (!e.saved && !hasTime(e.lastConnected) && !hasTime(e.gameConnected) && !isTombstone(e)) {
        list.splice(list.indexOf(e), 1);
      }
    }
  }
  return list;
}

/** Drops tombstones older than 90 days, and all but the 200 most recently removed. */
export function pruneTombstones(list: PeerEntry[], now: number): PeerEntry[] {
  const keep = new Set(
    list
      .filter((e) => isTombstone(e) && now - (e.removed as number) < TOMBSTONE_MS)
      .sort((a, b) => (b.removed as number) - (a.removed as number))
      .slice(0, TOMBSTONE_LIMIT)
  );
  return list.filter((e) => !isTombstone(e) || keep.has(e));
}

/** Merges a list from another computer into `local`; neither input is changed. */
export function mergePeers(local: readonly PeerEntry[], remote: unknown, now: number): PeerEntry[] {
  const byId = new Map<string, PeerEntry>();
  for (const e of local) byId.set(normaliseId(e.id), { ...($state.snapshot(e) as PeerEntry), id: normaliseId(e.id) });
  for (const raw of Array.isArray(remote) ? remote : []) {
    if (!isPlainObject(raw) || typeof raw.id !== 'string' || !raw.id.trim()) continue;
    const r = entryFrom(raw);
    const l = byId.get(r.id);
    if (!l) {
      byId.set(r.id, r);
      continue;
    }
    if (isTombstone(l) || isTombstone(r)) {
      const removedAt = Math.max(l.removed ?? 0, r.removed ?? 0);
      let candidate: PeerEntry | null = isTombstone(l) ? null : l;
      if (!isTombstone(r) && (!candidate || activity(r) > activity(candidate))) candidate = r;
      if (candidate && activity(candidate) > removedAt) {
        delete candidate.removed;
        byId.set(r.id, candidate);
      } else {
        byId.set(r.id, tombstone(r.id, removedAt));
      }
      continue;
    }
    const remoteNewer = (r.lastConnected ?? 0) >= (l.lastConnected ?? 0);
    const [newer, older] = remoteNewer ? [r, l] : [l, r];
    const out: PeerEntry = { ...older, ...newer };
    out.fav = l.fav || r.fav;
    out.saved = l.saved || r.saved;
    setOptional(out, 'lastCleared', maxOptional(l.lastCleared, r.lastCleared));
    setOptional(out, 'gameCleared', maxOptional(l.gameCleared, r.gameCleared));
    out.lastConnected = hasTime(newer.lastConnected) && newer.lastConnected > (out.lastCleared ?? 0) ? newer.lastConnected : null;
    const game = maxOrNull(l.gameConnected, r.gameConnected);
    out.gameConnected = game !== null && game > (out.gameCleared ?? 0) ? game : null;
    setOptional(out, 'added', maxOptional(l.added, r.added));
    setOptional(out, 'avatar', l.avatar ?? r.avatar);
    byId.set(r.id, out);
  }
  return pruneTombstones(capRecent([...byId.values()]), now);
}

export type PeerListener = () => void;

export class PeersList {
  entries = $state<PeerEntry[]>([]);
  private listeners = new Set<PeerListener>();

  constructor(
    private readonly storage: () => KeyValueStorage | null = pageStorage,
    private readonly now: () => number = Date.now
  ) {
    this.entries = parsePeers(readText(this.storage(), KEYS.peers));
  }

  all(): PeerEntry[] {
    return this.entries;
  }

  saved(): PeerEntry[] {
    return this.entries.filter((e) => e.saved && !isTombstone(e));
  }

  recent(limit?: number): PeerEntry[] {
    const list = this.entries.filter((e) => hasTime(e.lastConnected)).sort((a, b) => (b.lastConnected as number) - (a.lastConnected as number));
    return limit === undefined ? list : list.slice(0, limit);
  }

  find(id: string): PeerEntry | undefined {
    const n = normaliseId(id);
    return this.entries.find((e) => e.id === n);
  }

  isSaved(id: string): boolean {
    return this.find(id)?.saved === true;
  }

  avatar(id: string): string | undefined {
    return this.find(id)?.avatar;
  }

  recordConnection(id: string, name?: string, cat = 'pc', mode: 'remote' | 'game' | string = 'remote'): void {
    const n = normaliseId(id);
    const now = this.now();
    const field = mode === 'game' ? 'gameConnected' : 'lastConnected';
    const e = this.find(n);
    if (e) {
      delete e.removed;
      e[field] = now;
      if (name && (!e.name || e.name === displayId(e.id))) e.name = name;
    } else {
      this.entries.push({
        id: n,
        name: name || displayId(n),
        cat,
        fav: false,
        saved: false,
        lastConnected: field === 'lastConnected' ? now : null,
        gameConnected: field === 'gameConnected' ? now : null
      });
    }
    capRecent(this.entries, [field]);
    this.changed();
  }

  clearRecent(id: string): void {
    const e = this.find(id);
    if (!e) return;
    e.lastConnected = null;
    if (!e.saved && !hasTime(e.gameConnected)) makeTombstone(e, this.now());
    else e.lastCleared = this.now();
    this.changed();
  }

  /** Saves a device; false when it was saved already. An image that is not allowed is not kept. */
  saveDevice(name: string, id: string, cat = 'pc', image?: string): boolean {
    const n = normaliseId(id);
    const e = this.find(n);
    const picture = imageAllowed(image) ? image : undefined;
    if (e?.saved) return false;
    if (e) {
      e.saved = true;
      e.added = this.now();
      delete e.removed;
      if (name) e.name = name;
      else if (!e.name) e.name = n;
      if (picture) e.image = picture;
    } else {
      const entry: PeerEntry = { id: n, name: name || n, cat, fav: false, saved: true, lastConnected: null, gameConnected: null, added: this.now() };
      if (picture) entry.image = picture;
      this.entries.push(entry);
    }
    this.changed();
    return true;
  }

  edit(id: string, changes: { name?: string; image?: string; newId?: string }): boolean {
    const e = this.find(id);
    if (!e) return false;
    if (changes.name !== undefined && changes.name.trim()) e.name = changes.name.trim();
    if (changes.image !== undefined && (changes.image === '' || imageAllowed(changes.image))) {
      if (changes.image === '') delete e.image;
      else e.image = changes.image;
    }
    const newId = changes.newId === undefined ? '' : normaliseId(changes.newId);
    if (newId && newId !== e.id) {
      const other = this.find(newId);
      if (other) {
        other.saved = other.saved || e.saved;
        if (other.saved) delete other.removed;
        setOptional(other, 'added', maxOptional(other.added, e.added));
        other.fav = other.fav || e.fav;
        if (e.name && (!other.name || other.name === displayId(other.id))) other.name = e.name;
        setOptional(other, 'image', other.image ?? e.image);
        setOptional(other, 'avatar', other.avatar ?? e.avatar);
        other.lastConnected = maxOrNull(other.lastConnected, e.lastConnected);
        other.gameConnected = maxOrNull(other.gameConnected, e.gameConnected);
        this.entries.splice(this.entries.indexOf(e), 1);
      } else {
        e.id = newId;
      }
    }
    this.changed();
    return true;
  }

  /** Notes a peer seen through an event (its name and/or avatar). A picture not allowed is ignored. */
  notePeer(id: string, info: { name?: string; avatar?: string }): void {
    const n = normaliseId(id);
    let e = this.find(n);
    if (!e) {
      e = { id: n, name: info.name || displayId(n), cat: 'pc', fav: false, saved: false, lastConnected: null, gameConnected: null };
      this.entries.push(e);
      const transient = this.entries.filter(
        (x) => x.id !== n && !x.saved && !hasTime(x.lastConnected) && !hasTime(x.gameConnected) && !isTombstone(x)
      );
      for (const old of transient.slice(0, Math.max(0, transient.length - TRANSIENT_LIMIT))) {
        this.entries.splice(this.entries.indexOf(old), 1);
      }
      e = this.find(n)!;
    }
    if (info.name && !e.saved) e.name = info.name;
    if (info.avatar !== undefined && pictureAllowed(info.avatar)) e.avatar = info.avatar;
    this.changed();
  }

  remove(id: string): void {
    const e = this.find(id);
    if (!e) return;
    makeTombstone(e, this.now());
    this.changed();
  }

  toggleFavourite(id: string): void {
    const e = this.find(id);
    if (!e) return;
    e.fav = !e.fav;
    this.changed();
  }

  onChange(listener: PeerListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Replaces the whole list without telling the listeners. */
  replace(list: PeerEntry[]): void {
    this.entries = list;
    this.write();
  }

  /** Entries that are saved, have a recent time or are tombstones, without avatars. */
  syncableExport(): PeerEntry[] {
    return $state
      .snapshot(this.entries)
      .filter((e) => e.saved || hasTime(e.lastConnected) || hasTime(e.gameConnected) || isTombstone(e))
      .map((e) => {
        const copy = { ...e };
        delete copy.avatar;
        return copy;
      });
  }

  merge(local: readonly PeerEntry[], remote: unknown): PeerEntry[] {
    return mergePeers(local, remote, this.now());
  }

  private changed(): void {
    for (const l of [...this.listeners]) l();
    this.write();
  }

  private write(): void {
    tryWriteText(this.storage(), KEYS.peers, JSON.stringify($state.snapshot(this.entries)));
  }
}
