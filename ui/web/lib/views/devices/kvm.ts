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
