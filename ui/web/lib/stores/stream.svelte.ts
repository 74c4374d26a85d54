// The host stream presets (`quillory.stream.v1`): what this computer offers to viewers. Moved
// once out of their earlier home, the `host` member of `quillory.games.v1`.

import { logFailure } from '../ipc/log';
import type { SettingsStore } from './settings.svelte';
import { isPlainObject, KEYS, pageStorage, readText, tryRemove, writeText, type KeyValueStorage } from './storage';

export type Resolution = '1080p' | '1440p' | '4K';

export interface StreamPresetsRecord {
  resolution: Resolution;
  fps: number;
  bitrate: number;
}

export const RESOLUTIONS: readonly Resolution[] = ['1080p', '1440p', '4K'];

export function defaultStream(): StreamPresetsRecord {
  return { resolution: '1440p', fps: 60, bitrate: 40 };
}

export function sanitiseStream(v: unknown): StreamPresetsRecord {
  const out = defaultStream();
  if (!isPlainObject(v)) return out;
  if (RESOLUTIONS.includes(v.resolution as Resolution)) out.resolution = v.resolution as Resolution;
  if (typeof v.fps === 'number' && Number.isInteger(v.fps) && v.fps >= 30 && v.fps <= 240) out.fps = v.fps;
  if (typeof v.bitrate === 'number' && Number.isFinite(v.bitrate) && v.bitrate >= 5 && v.bitrate <= 100) out.bitrate = v.bitrate;
  return out;
}

/** Reads the presets, moving them out of the earlier key when only that one is stored. */
export function loadStream(storage: KeyValueStorage | null): StreamPresetsRecord {
  try {
    const text = readText(storage, KEYS.stream);
    if (text !== null) return sanitiseStream(JSON.parse(text));
    const old = readText(storage, KEYS.games);
    if (old !== null) {
      const parsed: unknown = JSON.parse(old);
      const presets = sanitiseStream(isPlainObject(parsed) ? parsed.host : undefined);
      writeText(storage, KEYS.stream, JSON.stringify(presets));
      tryRemove(storage, KEYS.games);
      return presets;
    }
  } catch (e) {
    // unreadable: the defaults
    logFailure('stream presets: read the stored presets', e, 'debug');
  }
  return defaultStream();
}

export class StreamPresets {
  value = $state<StreamPresetsRecord>(defaultStream());

  constructor(
    private readonly settings: SettingsStore,
    storage: () => KeyValueStorage | null = pageStorage
  ) {
    this.value = loadStream(storage());
  }

  save(after?: () => void): boolean {
    return this.settings.write(KEYS.stream, $state.snapshot(this.value), true, after);
  }
}
