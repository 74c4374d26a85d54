// The hardware-KVM setup's steps and its result: which step is done, running or failed, and the
// board's video check as one line.

import { t } from '../../i18n';

export const KVM_STEPS = ['signin', 'package', 'install', 'account', 'start'] as const;
export type KvmStep = (typeof KVM_STEPS)[number];
export type StepState = 'done' | 'active' | 'failed' | 'wait';

export interface KvmResult {
  name: string;
  device_id: string;
  check?: { screen?: [number, number]; fps?: number; error?: string | null } | null;
}

/** The state of `step`: all done with a result, all waiting before the first step, else done
 *  before the current one and failed or active at it. */
export function stepState(step: KvmStep, current: KvmStep | null, failed: boolean, done: boolean): StepState {
  if (done) return 'done';
  if (current === null) return 'wait';
  const at = KVM_STEPS.indexOf(current);
  const i = KVM_STEPS.indexOf(step);
  if (i < at) return 'done';
  if (i > at) return 'wait';
  return failed ? 'failed' : 'active';
}

export const isKvmStep = (v: unknown): v is KvmStep => typeof v === 'string' && (KVM_STEPS as readonly string[]).includes(v);

/** "Video: 1920×1080 at 59 fps." when the check saw a picture; null otherwise. */
export function videoLine(result: KvmResult | null): string | null {
  const check = result?.check;
  if (!check || check.error) return null;
  const [w, h] = Array.isArray(check.screen) ? check.screen : [0, 0];
  const fps = typeof check.fps === 'number' ? check.fps : 0;
  if (!w || !h || !fps) return null;
  return t('kvm.doneVideo', { w, h, fps: Math.round(fps) });
}

/** Where the next setup takes the board's package from, as `kvm_package_source` tells it. */
export interface PackageSource {
  has_key: boolean;
  local_file: string | null;
  site: string;
}

export function packageSource(v: unknown): PackageSource | null {
  const r = v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
  if (!r || typeof r.has_key !== 'boolean' || typeof r.site !== 'string') return null;
  if (r.local_file !== null && typeof r.local_file !== 'string') return null;
  return { has_key: r.has_key, local_file: r.local_file, site: r.site };
}

/** The signature file that must lie beside a picked package. */
export const signatureOf = (file: string): string => `${file}.minisig`;

export interface PackageNote {
  text: string;
  /** The setup cannot get a package this way: said before the user waits for it. */
  warn: boolean;
}

/** How the next setup chooses its package, in the order the backend does: the file picked in the
 *  dialog (signature-checked), the file QUILLORY_KVM_PACKAGE names (not checked), the download
 *  (signature-checked). Nothing when the source is not known. */
export function packageNote(source: PackageSource | null, picked: string | null): PackageNote | null {
  if (!source) return null;
  if (picked !== null) {
    if (!source.has_key) return { text: t('kvm.pkg.noKeyPicked'), warn: true };
    return { text: t('kvm.pkg.picked', { file: picked, sig: signatureOf(picked) }), warn: false };
  }
  if (source.local_file !== null) return { text: t('kvm.pkg.env', { file: source.local_file }), warn: false };
  if (!source.has_key) return { text: t('kvm.pkg.noKey'), warn: true };
  return { text: t('kvm.pkg.download', { site: source.site }), warn: false };
}

/** A sign-in the board refused because it shows another certificate than the one remembered. */
export interface CertificateChange {
  host: string;
  pinned: string;
  shown: string;
}

const HEX64 = /^[0-9a-f]{64}$/;

/** The certificate change a `kvm_add` error reports, or null for any other error and for one whose
 *  new certificate could not be read (nothing to compare then). */
export function certificateChange(e: unknown): CertificateChange | null {
  const rec = e && typeof e === 'object' ? (e as { error?: unknown; conflict?: unknown }) : null;
  if (rec?.error !== 'kvm_certificate_changed') return null;
  const c = rec.conflict && typeof rec.conflict === 'object' ? (rec.conflict as Record<string, unknown>) : null;
  if (!c || typeof c.host !== 'string' || typeof c.pinned !== 'string' || typeof c.shown !== 'string') return null;
  if (!HEX64.test(c.pinned) || !HEX64.test(c.shown)) return null;
  return { host: c.host, pinned: c.pinned, shown: c.shown };
}

/** A fingerprint in groups of four hex digits, to be read aloud and compared. */
export const fingerprint = (hex: string): string => hex.match(/.{1,4}/g)?.join(' ') ?? '';

/** The question before the pin is forgotten: the board, the certificate remembered and the one shown. */
export const forgetQuestion = (c: CertificateChange): string =>
  t('kvm.cert.confirm', { host: c.host, old: fingerprint(c.pinned), new: fingerprint(c.shown) });
