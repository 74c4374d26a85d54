// The Settings view's editing helpers for the page's own preferences and stream presets.

import type { MessageKey } from '../../i18n';
import { prefs, stream } from '../../stores';
import type { UiPrefsRecord } from '../../stores/prefs.svelte';
import type { StreamPresetsRecord } from '../../stores/stream.svelte';

/** Sets a UI preference and saves the preferences with notification. */
export function setPref<K extends keyof UiPrefsRecord>(key: K, value: UiPrefsRecord[K], after?: () => void): void {
  prefs.value[key] = value;
  if (prefs.saveAndNotify()) after?.();
}

/** Sets a stream preset and saves the presets. */
export function setPreset<K extends keyof StreamPresetsRecord>(key: K, value: StreamPresetsRecord[K]): void {
  stream.value[key] = value;
  stream.save();
}

/** The boolean config member `key`, `fallback` when it is missing. */
export function flag(config: Record<string, unknown> | null, key: string, fallback: boolean): boolean {
  const v = config?.[key];
  return typeof v === 'boolean' ? v : fallback;
}

/** The ids of the settings rows titled `settings.<id>` and described by `settings.<id>Desc`. */
export type TextedRow = { [K in MessageKey]: K extends `settings.${infer I}Desc` ? (`settings.${I}` extends MessageKey ? I : never) : never }[MessageKey];
