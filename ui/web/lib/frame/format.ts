// Texts of the title bar.

const MIB = 1024 * 1024;

/** Memory in bytes: whole mebibytes below 1,024 MB ("1024 MB" for 1,023.6), else "<n.n> GB"; 0 → "". */
export function memoryText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '';
  const mb = bytes / MIB;
  if (mb < 1024) return `${Math.round(mb)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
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
