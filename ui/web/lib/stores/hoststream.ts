// The push of the host stream presets (with the encoder and HDR preferences) to the backend,
// 150 ms after the last change, as the tracked save "host-stream" of the settings store.

import type { SettingsStore } from './settings.svelte';
import type { StreamPresetsRecord } from './stream.svelte';

export const HOST_STREAM_KEY = 'host-stream';
export const HOST_STREAM_DELAY_MS = 150;

export interface HostStreamSource {
  stream(): StreamPresetsRecord;
  encoder(): string;
  hdr(): boolean;
}

export function hostStreamPush(
  settings: SettingsStore,
  source: HostStreamSource,
  send: (cfg: Record<string, unknown>) => Promise<unknown>
): { schedule(): void; cancel(): void } {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    schedule() {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        const cfg = { ...source.stream(), encoder: source.encoder(), hdr: source.hdr() };
        void settings.trackedSave(HOST_STREAM_KEY, () => send(cfg));
      }, HOST_STREAM_DELAY_MS);
    },
    cancel
  };
}

/** The host stream settings sent with `set_stream_settings` for the presets and preferences. */
export function hostStreamConfig(p: { resolution: string; fps: number; bitrate: number; encoder: string; hdr: boolean }): {
  width: number;
  height: number;
  fps: number;
  bitrate_kbps: number;
  encoder: string;
  hdr: boolean;
} {
  const [width, height] = p.resolution === '4K' ? [3840, 2160] : p.resolution === '1080p' ? [1920, 1080] : [2560, 1440];
  return { width, height, fps: p.fps, bitrate_kbps: Math.round(p.bitrate * 1000), encoder: p.encoder, hdr: p.hdr };
}
