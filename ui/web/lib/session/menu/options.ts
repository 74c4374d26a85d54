// The session menu's option tables and sections, built from the host's offer each time the menu
// draws.

import { t } from '../../i18n';

export interface MenuOption {
  value: string;
  label: string;
  title?: string;
}

export type MenuItem =
  | { kind: 'choice'; id: string; label: string; restart: boolean; options: MenuOption[] }
  | { kind: 'toggle'; id: string; label: string }
  | { kind: 'action'; id: string; label: string };

export interface MenuSection {
  id: string;
  label: string;
  items: MenuItem[];
}

export interface DisplayInfo {
  idx: number;
  name?: string;
  width: number;
  height: number;
  primary?: boolean;
  virtual_screen?: boolean;
  [more: string]: unknown;
}

export function isVirtual(d: unknown): boolean {
  const r = d as { virtual_screen?: unknown; virtual?: unknown } | null;
  return !!r && (r.virtual_screen === true || r.virtual === true);
}

/** The display whose size bounds the resolution list, or null (virtual screen, no size). */
export function sizingDisplay(displays: readonly unknown[], streamDisplay: number): DisplayInfo | null {
  const list = displays.filter((d): d is DisplayInfo => !!d && typeof d === 'object') as DisplayInfo[];
  const d = list.find((x) => x.idx === streamDisplay) ?? list.find((x) => x.primary === true) ?? null;
  if (!d || isVirtual(d) || !(d.width > 0) || !(d.height > 0)) return null;
  return d;
}

export function resolutionOptions(displays: readonly unknown[], streamDisplay: number): MenuOption[] {
  const d = sizingDisplay(displays, streamDisplay);
  const aspect = d ? d.width / d.height : 16 / 9;
  const maxH = d ? d.height : 1440;
  const out: MenuOption[] = [{ value: 'auto', label: t('sessionMenu.auto') }];
  for (const h of [720, 1080, 1440, 2160]) {
    if (h > maxH) continue;
    const w = Math.max(2, Math.round((h * aspect) / 2) * 2);
    out.push({ value: `${w}x${h}`, label: h === 2160 ? '4K' : `${h}p`, title: `${w}×${h}` });
  }
  return out;
}

export function fpsOptions(): MenuOption[] {
  return [{ value: 'auto', label: t('sessionMenu.auto') }, ...['30', '60', '120'].map((v) => ({ value: v, label: v }))];
}

export function bitrateOptions(mode: 'remote' | 'game'): MenuOption[] {
  const steps = mode === 'game' ? [5, 10, 20, 50, 80] : [2, 5, 10, 20, 50];
  return [
    { value: '0', label: t('sessionMenu.auto') },
    ...steps.map((n) => ({ value: String(n), label: String(n), title: t('sessionMenu.mbit', { n }) }))
  ];
}

export function qualityOptions(): MenuOption[] {
  return [
    { value: 'quality', label: t('sessionMenu.qSharp') },
    { value: 'latency', label: t('sessionMenu.qFast') }
  ];
}

const CODEC_LABELS: Record<string, string> = { h264: 'H.264', h265: 'H.265', av1: 'AV1' };
export const codecLabel = (c: string): string => CODEC_LABELS[c] ?? c.toUpperCase();

/** Codec options, or none when the host offers at most one codec. */
export function codecOptions(hostCodecs: readonly string[], hostCodec = ''): MenuOption[] {
  if (hostCodecs.length <= 1) return [];
  const current = hostCodec ? CODEC_LABELS[hostCodec.toLowerCase()] ?? hostCodec : '';
  const auto = current ? `${t('sessionMenu.auto')} · ${current}` : t('sessionMenu.auto');
  return [{ value: 'auto', label: auto }, ...hostCodecs.map((c) => ({ value: c, label: codecLabel(c) }))];
}

const ENCODER_LABELS: Record<string, () => string> = {
  software: () => t('sessionMenu.encSoftware'),
  nvenc: () => 'NVIDIA NVENC',
  qsv: () => 'Intel Quick Sync',
  amf: () => 'AMD AMF',
  videotoolbox: () => 'VideoToolbox',
  vaapi: () => 'VA-API',
  vulkan: () => 'Vulkan',
  mediafoundation: () => 'Media Foundation',
  rkmpp: () => 'Rockchip MPP'
};

/** Encoder options, or none when the host offers at most one encoder. */
export function encoderOptions(hostEncoders: readonly string[]): MenuOption[] {
  if (hostEncoders.length <= 1) return [];
  return [
    { value: 'auto', label: t('sessionMenu.auto') },
    ...hostEncoders.map((e) => ({ value: e, label: Object.hasOwn(ENCODER_LABELS, e) ? ENCODER_LABELS[e]() : e }))
  ];
}

export interface MenuInput {
  mode: 'remote' | 'game';
  kvm: boolean;
  hostCodecs: readonly string[];
  hostEncoders: readonly string[];
  hostDisplays: readonly unknown[];
  streamDisplay: number;
  hostCodec?: string;
}

export function menuSections(m: MenuInput): MenuSection[] {
  const choice = (id: string, key: string, restart: boolean, options: MenuOption[]): MenuItem => ({
    kind: 'choice',
    id,
    label: t(key as Parameters<typeof t>[0]),
    restart,
    options
  });
  const video: MenuItem[] = [];
  if (!m.kvm) {
    video.push(choice('quality', 'sessionMenu.quality', true, qualityOptions()));
    video.push(choice('resolution', 'sessionMenu.resolution', true, resolutionOptions(m.hostDisplays, m.streamDisplay)));
  }
  video.push(choice('fps', 'sessionMenu.fps', true, fpsOptions()));
  video.push(choice('bitrate', 'sessionMenu.bitrate', false, bitrateOptions(m.mode)));
  const codecs = codecOptions(m.hostCodecs, m.hostCodec);
  if (codecs.length) video.push(choice('codec', 'sessionMenu.codec', true, codecs));
  const encoders = encoderOptions(m.hostEncoders);
  if (encoders.length) video.push(choice('encoder', 'sessionMenu.encoder', true, encoders));

  const sections: MenuSection[] = [{ id: 'video', label: t('sessionMenu.video'), items: video }];
  if (!m.kvm)
    sections.push({
      id: 'sound',
      label: t('sessionMenu.sound'),
      items: [{ kind: 'toggle', id: 'muteHost', label: t('sessionMenu.muteHost') }]
    });
  sections.push({ id: 'view', label: t('sessionMenu.view'), items: [{ kind: 'toggle', id: 'stats', label: t('sessionMenu.stats') }] });
  sections.push({
    id: 'record',
    label: t('sessionMenu.recording'),
    items: [{ kind: 'toggle', id: 'record', label: t('sessionMenu.record') }]
  });
  if (m.mode === 'remote' && !m.kvm)
    sections.push({
      id: 'actions',
      label: t('sessionMenu.actions'),
      items: [
        { kind: 'action', id: 'clipboard', label: t('sessionMenu.clipboard') },
        { kind: 'action', id: 'restartHost', label: t('sessionMenu.restartHost') }
      ]
    });
  return sections;
}
