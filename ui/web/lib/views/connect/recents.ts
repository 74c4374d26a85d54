// The recent connections and the LAN and presence sets that colour their status dots.

import type { LanDevice } from '../../ipc/types';
import { normaliseId } from '../../stores/format';
import type { PeerEntry } from '../../stores/peers.svelte';

/** Recent entries shown before "See all". */
export const RECENTS_SHOWN = 3;
/** Poll intervals: the LAN set, the LAN section, the presence list. */
export const LAN_SET_MS = 4_000;
export const LAN_SECTION_MS = 2_000;
export const PRESENCE_MS = 10_000;

/** The entries with a last remote-desktop connection, newest first, without this device. */
export function recentEntries(recent: readonly PeerEntry[], selfId: string): PeerEntry[] {
  const self = normaliseId(selfId);
  return recent.filter((e) => normaliseId(e.id) !== self);
}

/** Every normal device id, every address and every address's host part seen on the LAN. */
export function lanSet(devices: readonly LanDevice[]): Set<string> {
  const set = new Set<string>();
  for (const d of devices) {
    if (d.id) set.add(normaliseId(d.id));
    if (d.addr) {
      set.add(d.addr);
      set.add(d.addr.split(':')[0]);
    }
  }
  return set;
}

/** The nine-digit normal ids among the entries (the ones presence can answer for). */
export function presenceIds(entries: readonly PeerEntry[]): string[] {
  return [...new Set(entries.map((e) => normaliseId(e.id)).filter((id) => /^\d{9}$/.test(id)))];
}

/** The status dot is on when the entry is seen on the LAN or reported online by the account. */
export function entryOnline(e: PeerEntry, lan: ReadonlySet<string>, presence: readonly string[]): boolean {
  const n = normaliseId(e.id);
  return lan.has(n) || lan.has(e.id) || presence.includes(n);
}
