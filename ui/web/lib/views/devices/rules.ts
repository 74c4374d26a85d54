// The Devices view's rules over the three lists: sorting, search, the online state of address-book
// entries, platform labels, who can be connected to, the recent alerts and the time texts.

import { t } from '../../i18n';
import type { LanDevice } from '../../ipc/types';
import { normaliseId } from '../../stores/format';
import { decimalSize, type Inventory } from './inventory';

export interface AccountDevice {
  id: string;
  name: string;
  platform: string;
  app_version?: string | null;
  relay_id: string | null;
  online: boolean;
  current: boolean;
  can_wake?: boolean;
  allow_agent?: boolean;
  alert_offline?: boolean;
  alert_disk?: boolean;
  inventory?: Inventory | null;
  inventory_at?: string | null;
}

export interface SharedDevice {
  id: string;
  name: string;
  platform: string;
  relay_id: string | null;
  online: boolean;
  level: 'view' | 'control' | 'full' | string;
  agents?: boolean;
  owner_name?: string;
  orgs?: { name: string }[];
  groups?: string[];
}

/** What a device tile asks of the view: a connection to its device, a terminal on it. */
export interface TileActions {
  onConnect: (target: { name: string; id: string }) => void;
  onTerminal: (id: string, name: string) => void;
}

export interface GuestMachine {
  relay_id: string;
  online: boolean;
}

export interface Alert {
  id: number;
  kind: string;
  created_at: string;
  detail?: { name?: string; offline_since?: string; mount?: string; free_bytes?: number; total_bytes?: number };
}

/** Alerts older than this are no longer recent. */
export const ALERT_AGE_MS = 604_800_000;
/** At most this many alerts show, the newest first. */
export const ALERT_LIMIT = 5;

const collator = new Intl.Collator();
const byName = (a: { name: string }, b: { name: string }) => collator.compare(a.name ?? '', b.name ?? '');

/** This device first, then the online ones, then by name. */
export function sortAccountDevices(list: AccountDevice[]): AccountDevice[] {
  return [...list].sort((a, b) => Number(b.current) - Number(a.current) || Number(b.online) - Number(a.online) || byName(a, b));
}

/** The online ones first, then by name. */
export function sortSharedDevices(list: SharedDevice[]): SharedDevice[] {
  return [...list].sort((a, b) => Number(b.online) - Number(a.online) || byName(a, b));
}

/** The normalised relay id, or '' for none. */
export const relayId = (d: { relay_id?: string | null }): string => (d.relay_id ? normaliseId(d.relay_id) : '');

export const isNineDigits = (id: string): boolean => /^\d{9}$/.test(id);

export const isKvm = (d: { platform?: string }): boolean => d.platform === 'nanokvm' || d.platform === 'kvm';

export function platformLabel(platform: string): string {
  switch (platform) {
    case 'windows':
      return 'Windows';
    case 'macos':
      return 'macOS';
    case 'linux':
      return 'Linux';
    case 'nanokvm':
    case 'kvm':
      return t('kvm.platform');
    case 'ios':
      return t('devices.mobileIos');
    case 'android':
      return 'Android';
    default:
      return platform;
  }
}

/** A phone that only connects out: iOS always, Android unless the account server sees it online. */
export function clientOnly(d: { platform: string; online: boolean; relay_id?: string | null }, presence: readonly string[]): boolean {
  if (d.platform === 'ios') return true;
  if (d.platform !== 'android') return false;
  const id = relayId(d);
  return !(d.online && id !== '' && presence.includes(id));
}

/**
 * The note of an account computer that this one connects to: a viewer of the same account is let
 * in without asking only where that computer's "Unattended access" is on, which is off until its
 * user turns it on, so the note says it will ask. None for this device, a KVM board or a phone.
 */
export function asksItsUser(d: AccountDevice, presence: readonly string[]): string | null {
  if (d.current || isKvm(d) || clientOnly(d, presence)) return null;
  return t('devices.asksUser', { name: d.name });
}

export interface SearchQuery {
  text: string;
  compact: string;
}

export function searchQuery(raw: string): SearchQuery {
  const text = raw.trim().toLowerCase();
  return { text, compact: text.replace(/\s+/g, '') };
}

/** True for an empty query, a name containing it or an id containing it without blanks. */
export function matches(q: SearchQuery, name: string, id: string): boolean {
  if (!q.text) return true;
  return (name ?? '').toLowerCase().includes(q.text) || (id !== '' && id.includes(q.compact));
}

/** An address without a trailing ":port"; the colons of a bracketed IPv6 address are no port. */
export function withoutPort(addr: string): string {
  const bracket = addr.lastIndexOf(']');
  const colon = addr.lastIndexOf(':');
  if (colon <= bracket) return addr;
  if (bracket < 0 && addr.indexOf(':') !== colon) return addr;
  return addr.slice(0, colon);
}

/** True when a LAN device is the saved entry `id`: by its device id, or its address with or
 *  without the port. */
export function lanMatches(id: string, lan: LanDevice): boolean {
  if (lan.id && normaliseId(lan.id) === id) return true;
  if (lan.addr === id) return true;
  return withoutPort(lan.addr) === withoutPort(id);
}

export function entryOnline(id: string, presence: readonly string[], lan: readonly LanDevice[]): boolean {
  return presence.includes(id) || lan.some((d) => lanMatches(id, d));
}

/** The 9-digit ids to ask presence for: the saved entries shown and the online Android devices. */
export function presenceIds(savedIds: readonly string[], devices: readonly AccountDevice[]): string[] {
  const android = devices.filter((d) => d.platform === 'android' && d.online).map(relayId);
  return [...new Set([...savedIds, ...android].filter(isNineDigits))];
}

const plural = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

/** Whole minutes, at least one, shown in days, hours or minutes. */
export function durationText(ms: number): string {
  const minutes = Math.max(1, Math.floor(ms / 60_000));
  if (minutes >= 1440) return plural(Math.floor(minutes / 1440), 'day', 'days');
  if (minutes >= 60) return plural(Math.floor(minutes / 60), 'hour', 'hours');
  return plural(minutes, 'minute', 'minutes');
}

/** "now" under a minute, else "25 minutes ago". */
export function agoText(time: number, now: number): string {
  return now - time < 60_000 ? 'now' : `${durationText(now - time)} ago`;
}

export function lastConnectedText(time: number | null | undefined, now: number = Date.now()): string {
  if (!time) return t('devices.never');
  const minutes = Math.floor(Math.max(0, now - time) / 60_000);
  if (minutes < 1) return t('devices.justNow');
  if (minutes < 60) return t('devices.minAgo', { n: minutes });
  if (minutes < 1440) return t('devices.hourAgo', { n: Math.floor(minutes / 60) });
  return t('devices.dayAgo', { n: Math.floor(minutes / 1440) });
}

export interface AlertItem {
  id: number;
  kind: string;
  title: string;
  body: string;
  at: string;
  time: number;
}

function alertText(a: Alert, now: number): { title: string; body: string } | null {
  const d = a.detail ?? {};
  const name = typeof d.name === 'string' && d.name ? d.name : 'A device';
  switch (a.kind) {
    case 'offline':
      return { title: `${name} is offline`, body: 'It does not answer. Check its power and its network.' };
    case 'online': {
      const since = Date.parse(d.offline_since ?? '');
      const created = Date.parse(a.created_at);
      const until = Number.isNaN(created) ? now : created;
      return { title: `${name} is back online`, body: Number.isNaN(since) ? '' : `It was offline for ${durationText(until - since)}.` };
    }
    case 'disk_low':
      return {
        title: `${name}: the disk is almost full`,
        body: `${d.mount ?? ''} has ${decimalSize(d.free_bytes ?? 0)} free of ${decimalSize(d.total_bytes ?? 0)}.`
      };
    default:
      return null;
  }
}

/** The alerts of the last seven days with a known kind, newest first, at most five. */
export function recentAlerts(list: readonly Alert[], now: number = Date.now()): AlertItem[] {
  const items: AlertItem[] = [];
  for (const a of list) {
    const time = Date.parse(a.created_at);
    if (Number.isNaN(time) || time < now - ALERT_AGE_MS) continue;
    const text = alertText(a, now);
    if (text) items.push({ id: a.id, kind: a.kind, at: a.created_at, time, ...text });
  }
  return items.sort((a, b) => b.id - a.id).slice(0, ALERT_LIMIT);
}

/** The ID-or-IP field as typed: up to nine digits in groups of three, anything else trimmed. */
export function typedId(raw: string): string {
  const compact = raw.replace(/\s+/g, '');
  if (/^\d{1,9}$/.test(compact)) return compact.replace(/(\d{3})(?=\d)/g, '$1 ');
  return raw.trim();
}

/** "Owner · Org A, Org B / Group 1": the place line of a shared device. */
export function sharedPlace(d: SharedDevice): string {
  const orgs = (d.orgs ?? []).map((o) => o.name).filter(Boolean).join(', ');
  const groups = (d.groups ?? []).filter(Boolean).join(', ');
  const where = [orgs, groups].filter(Boolean).join(' / ');
  return [(d.owner_name ?? '').trim(), where].filter(Boolean).join(' · ');
}
