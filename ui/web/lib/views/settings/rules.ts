// The Settings view's field rules: the reconnect key, the local port entry, the connect password,
// the custom frame rate, the display name shown and the status line of the updates.

import { t } from '../../i18n';
import type { UpdateStore } from '../../update/store.svelte';

export type Config = Record<string, unknown>;

/** The members whose change makes the host go online again, as one text. */
export function reconnectKey(config: Config): string {
  return JSON.stringify([config.relay ?? null, config.network_mode ?? null, normalisePort(config.node_port), config.device_name ?? null]);
}

/** `node_port` as saved: a whole number in 0…65535, 0 when it is no number. */
export function normalisePort(value: unknown): number {
  const n = typeof value === 'number' ? Math.round(value) : Number.NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.min(65535, Math.max(0, n));
}

/**
 * A local port entry: `bad` says the field holds text the browser could not read as a number.
 * Empty means 0 (an automatic port); 0 typed, fractions, out-of-range or unreadable entries are refused.
 */
export function parsePortEntry(text: string, bad = false): { port: number } | null {
  const trimmed = text.trim();
  if (trimmed === '') return bad ? null : { port: 0 };
  const n = Number(trimmed);
  if (!Number.isInteger(n) || n < 1 || n > 65535) return null;
  return { port: n };
}

/** The connect password entry: the trimmed text to store, or the key of the refusal. */
export function checkConnectPassword(text: string): { save: string } | { error: 'settings.connectPwShort' } {
  const trimmed = text.trim();
  if (trimmed !== '' && [...trimmed].length < 8) return { error: 'settings.connectPwShort' };
  return { save: trimmed };
}

export const FRAME_RATES: readonly number[] = [30, 60, 90, 120, 144, 165, 240];

/** A custom frame rate entry: a whole number from 30 to 240, else null. */
export function parseCustomFps(text: string): number | null {
  const n = Number(text.trim());
  if (text.trim() === '' || !Number.isInteger(n) || n < 30 || n > 240) return null;
  return n;
}

export const DEFAULT_DEVICE_NAMES: readonly string[] = ['Quillory Device', 'Quillory Cihazı'];

/** What the display name field shows: empty for the user's own name and the default names. */
export function shownDeviceName(deviceName: unknown, userName: string): string {
  const name = typeof deviceName === 'string' ? deviceName : '';
  if (name === '' || (userName !== '' && name === userName) || DEFAULT_DEVICE_NAMES.includes(name)) return '';
  return name;
}

// the catalogue has no text for a build without the updater
export const NO_UPDATER_TEXT = 'This build does not update itself.';

export type UpdateStatus = { text: string; found?: boolean } | null;

/** The Updates row's status line: a running check, an update found (and how far it got), the
 *  result of the last check, or none before any check. */
export function updateStatus(
  u: Pick<UpdateStore, 'checking' | 'available' | 'to' | 'phase' | 'lastResult' | 'noUpdater'>
): UpdateStatus {
  if (u.checking) return { text: t('settings.checking') };
  if (u.available) {
    const v = { version: u.to };
    if (u.phase === 'downloading') return { text: t('settings.updateDownloading', v), found: true };
    if (u.phase === 'ready') return { text: t('settings.updateReady', v), found: true };
    return { text: t('settings.updateFound', v), found: true };
  }
  if (u.lastResult === 'error') return { text: u.noUpdater ? NO_UPDATER_TEXT : t('settings.checkFailed') };
  if (u.lastResult === 'upToDate') return { text: t('settings.upToDate') };
  return null;
}
