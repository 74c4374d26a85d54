// The UI preferences (`quillory.ui.v1`): a live record that views read and change field by field,
// then save. Fields marked device stay on this computer; the others are synchronised with the
// account (see sync.ts).

import type { SettingsStore } from './settings.svelte';
import { isPlainObject, KEYS, pageStorage, readText, type KeyValueStorage } from './storage';

export type Quality = 'auto' | 'hq' | 'fast';
export type Codec = 'auto' | 'h264' | 'h265' | 'av1';
export type Emulation = 'auto' | 'xbox' | 'ds4';
export type Rumble = 'off' | 'weak' | 'medium' | 'strong';

export interface UiPrefsRecord {
  quality: Quality;
  codec: Codec;
  encoder: string;
  hdr: boolean;
  tray: boolean;
  debug: boolean;
  framePacing: boolean;
  statsHud: boolean;
  sessionBarHidden: boolean;
  forwardControllers: boolean;
  controllerOrder: string[];
  controllerEmulation: Record<string, Emulation>;
  controllerRumble: Record<string, Rumble>;
  controllerDisabled: Record<string, true>;
  touchpadAsMouse: boolean;
  autoUpdate: boolean;
  hostClipboard: boolean;
}

export function defaultPrefs(): UiPrefsRecord {
  return {
    quality: 'auto',
    codec: 'auto',
    encoder: 'auto',
    hdr: false,
    tray: true,
    debug: false,
    framePacing: true,
    statsHud: false,
    sessionBarHidden: false,
    forwardControllers: true,
    controllerOrder: [],
    controllerEmulation: {},
    controllerRumble: {},
    controllerDisabled: {},
    touchpadAsMouse: true,
    autoUpdate: false,
    hostClipboard: true
  };
}

/** Fields that stay on this computer. */
export const DEVICE_FIELDS: ReadonlySet<keyof UiPrefsRecord> = new Set([
  'encoder',
  'tray',
  'controllerOrder',
  'controllerEmulation',
  'controllerRumble',
  'controllerDisabled'
]);

export const CODEC_OPTIONS: readonly { value: Codec; label: string }[] = [
  { value: 'auto', label: 'Auto' },
  { value: 'h264', label: 'H.264' },
  { value: 'h265', label: 'H.265' },
  { value: 'av1', label: 'AV1' }
];

export const ENCODER_OPTIONS: readonly { value: string; label: string }[] = [
  { value: 'auto', label: 'Auto (best hardware)' },
  { value: 'nvenc', label: 'NVIDIA NVENC' },
  { value: 'qsv', label: 'Intel QuickSync' },
  { value: 'amf', label: 'AMD AMF' },
  { value: 'videotoolbox', label: 'Apple VideoToolbox' },
  { value: 'vaapi', label: 'VA-API (Linux)' },
  { value: 'rkmpp', label: 'Rockchip MPP' },
  { value: 'software', label: 'Software (CPU)' }
];

const PLATFORM_ENCODERS: Record<string, readonly string[]> = {
  macos: ['auto', 'videotoolbox', 'software'],
  windows: ['auto', 'nvenc', 'qsv', 'amf', 'software'],
  linux: ['auto', 'nvenc', 'vaapi', 'qsv', 'rkmpp', 'software']
};

/** The encoder options offered on `platform`, in the master order. */
export function encoderOptions(platform: string): { value: string; label: string }[] {
  const offered = PLATFORM_ENCODERS[platform] ?? PLATFORM_ENCODERS.linux;
  return ENCODER_OPTIONS.filter((o) => offered.includes(o.value));
}

const valuesAll = (v: unknown, ok: (x: unknown) => boolean) => Object.values(v as object).every(ok);
const oneOf = (...allowed: string[]) => (x: unknown) => allowed.includes(x as string);

const RULES: Partial<Record<keyof UiPrefsRecord, (v: unknown) => boolean>> = {
  quality: oneOf('auto', 'hq', 'fast'),
  codec: (v) => CODEC_OPTIONS.some((o) => o.value === v),
  encoder: (v) => ENCODER_OPTIONS.some((o) => o.value === v),
  controllerOrder: (v) => (v as unknown[]).every((x) => typeof x === 'string'),
  controllerEmulation: (v) => valuesAll(v, oneOf('auto', 'xbox', 'ds4')),
  controllerRumble: (v) => valuesAll(v, oneOf('off', 'weak', 'medium', 'strong')),
  controllerDisabled: (v) => valuesAll(v, (x) => typeof x === 'boolean')
};

/** The valid known fields of `record`, device fields only when `device` is set. */
export function sanitisePrefs(record: Record<string, unknown>, device: boolean): Partial<UiPrefsRecord> {
  const defaults = defaultPrefs();
  const out: Record<string, unknown> = {};
  for (const field of Object.keys(defaults) as (keyof UiPrefsRecord)[]) {
    if (!device && DEVICE_FIELDS.has(field)) continue;
    const v = record[field];
    const d = defaults[field];
    if (v === null || v === undefined || typeof v !== typeof d || Array.isArray(v) !== Array.isArray(d)) continue;
    const rule = RULES[field];
    if (rule && !rule(v)) continue;
    out[field] = $state.snapshot(v);
  }
  return out as Partial<UiPrefsRecord>;
}

/** The record stored as `text` (null: nothing stored), device fields included. */
export function parsePrefs(text: string | null): UiPrefsRecord {
  const prefs = defaultPrefs();
  if (text === null) return prefs;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return prefs;
  }
  if (!isPlainObject(parsed)) return prefs;
  if (parsed.encoder === 'quicksync') parsed.encoder = 'qsv';
  return Object.assign(prefs, sanitisePrefs(parsed, true));
}

type Listener = () => void;

export class UiPrefs {
  /** The live record. */
  value = $state<UiPrefsRecord>(defaultPrefs());
  private listeners = new Set<Listener>();

  constructor(
    private readonly settings: SettingsStore,
    private readonly storage: () => KeyValueStorage | null = pageStorage
  ) {
    this.value = parsePrefs(readText(this.storage(), KEYS.ui));
  }

  /** Follows writes of other windows of the page; returns the remover. */
  listenToStorage(target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): () => void {
    const handler = (e: StorageEvent) => {
      if (e.key !== KEYS.ui) return;
      this.replaceWith(parsePrefs(e.newValue));
      this.notify();
    };
    target.addEventListener('storage', handler as EventListener);
    return () => target.removeEventListener('storage', handler as EventListener);
  }

  private replaceWith(next: UiPrefsRecord): void {
    Object.assign(this.value, next);
  }

  private snapshot(): UiPrefsRecord {
    return $state.snapshot(this.value) as UiPrefsRecord;
  }

  /** Writes the record without counting it as a change. */
  save(): boolean {
    return this.settings.write(KEYS.ui, this.snapshot(), false);
  }

  /** Writes the record and, once written, tells every listener. */
  saveAndNotify(): boolean {
    return this.settings.write(KEYS.ui, this.snapshot(), true, () => this.notify());
  }

  onChange(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }

  /** A copy of the record without the device fields. */
  syncable(): Partial<UiPrefsRecord> {
    return sanitisePrefs(this.snapshot() as unknown as Record<string, unknown>, false);
  }

  /** Takes the synchronised fields of a record from another computer, without notifying. */
  applyRemote(remote: unknown): void {
    if (!isPlainObject(remote)) return;
    Object.assign(this.value, sanitisePrefs(remote, false));
    this.save();
  }
}
