// The shared stores of the web UI, one set per window, read from local storage at page load.
//
//   import { prefs, peers, settings } from '$lib/stores';
//   prefs.value.hdr = true; prefs.saveAndNotify();

import { api } from '../ipc';
import { AccountStatusHolder } from './account.svelte';
import { LocalCapsStore } from './caps.svelte';
import { controllerPush } from './controllers';
import { hostStreamConfig, hostStreamPush } from './hoststream';
import { PeersList } from './peers.svelte';
import { UiPrefs } from './prefs.svelte';
import { SeenVersions } from './seen';
import { SettingsStore } from './settings.svelte';
import { StreamPresets } from './stream.svelte';
import { AccountDataSync } from './sync';

export * from './format';
export { KEYS } from './storage';
export { latestValueSender } from './latest';
export { CODEC_OPTIONS, ENCODER_OPTIONS, encoderOptions, type UiPrefsRecord } from './prefs.svelte';
export type { PeerEntry } from './peers.svelte';
export { AccountStatusHolder, LocalCapsStore, PeersList, SettingsStore, StreamPresets, UiPrefs, AccountDataSync };

export const settings = new SettingsStore();
export const prefs = new UiPrefs(settings);
export const stream = new StreamPresets(settings);
export const peers = new PeersList();
export const account = new AccountStatusHolder();
export const localCaps = new LocalCapsStore();
export const seenVersions = new SeenVersions();
export const accountSync = new AccountDataSync({ peers, prefs, account, seen: seenVersions });

const push = controllerPush();
/** Sends the device-local controller preferences to the backend. */
export function pushControllerPrefs(): void {
  push(prefs.value);
}

export { HOST_STREAM_KEY, hostStreamConfig } from './hoststream';
/** The main window schedules it after every change of the presets, the encoder or HDR. */
export const hostStream = hostStreamPush(
  settings,
  { stream: () => ({ ...stream.value }), encoder: () => prefs.value.encoder, hdr: () => prefs.value.hdr },
  (cfg) => api.setStreamSettings(hostStreamConfig(cfg as Parameters<typeof hostStreamConfig>[0]))
);
