// The permissions the onboarding wizard walks through: the kinds by page, which grant counts as
// given, the step the wizard is on and what its primary button says.
//
//   currentStep(status, ['microphone', 'accessibility', 'screen'], null)  // the first kind not granted

export const BASIC = ['microphone', 'accessibility', 'screen'] as const;
export const MEETINGS = ['systemAudio', 'micDriver', 'cameraExt'] as const;
export const AGENT_KINDS = ['files', 'automation'] as const;
export const KINDS = [...BASIC, ...MEETINGS, ...AGENT_KINDS] as const;
export type Kind = (typeof KINDS)[number];
export type Grant = 'granted' | 'restart' | 'missing' | 'unknown';
export type PermStatus = Partial<Record<Kind, Grant>> & { appPath?: string };

/** The kinds that raise a system prompt the first time they are asked for. */
const PROMPT_KINDS: ReadonlySet<Kind> = new Set(['microphone', 'automation', 'systemAudio']);
const INSTALL_KINDS: ReadonlySet<Kind> = new Set(['micDriver', 'cameraExt']);

export const isKind = (v: unknown): v is Kind => (KINDS as readonly unknown[]).includes(v);
export const isPromptKind = (k: Kind) => PROMPT_KINDS.has(k);
export const isInstallKind = (k: Kind) => INSTALL_KINDS.has(k);

/** A kind counts as granted when "granted", or "restart" for the screen. */
export function granted(status: PermStatus | null, kind: Kind): boolean {
  const g = status?.[kind];
  return g === 'granted' || (kind === 'screen' && g === 'restart');
}

/** The kinds of each page; the agent variant adds the agent kinds to the second. */
export function pages(agents: boolean): Kind[][] {
  return [[...BASIC], agents ? [...MEETINGS, ...AGENT_KINDS] : [...MEETINGS]];
}

/** Whether the start-up check can stop: every kind of both lists is exactly "granted". */
export const allGranted = (status: PermStatus) => [...BASIC, ...MEETINGS].every((k) => status[k] === 'granted');

export function pageOf(kind: Kind | null, agents: boolean): number {
  const found = kind ? pages(agents).findIndex((p) => p.includes(kind)) : -1;
  return found < 0 ? 0 : found;
}

/** The first page with a kind not granted, else the first page. */
export function firstOpenPage(status: PermStatus | null, agents: boolean): number {
  const found = pages(agents).findIndex((p) => p.some((k) => !granted(status, k)));
  return found < 0 ? 0 : found;
}

/** The picked kind while not granted, else the first kind of the page not granted, else none. */
export function currentStep(status: PermStatus | null, page: readonly Kind[], picked: Kind | null): Kind | null {
  if (picked && !granted(status, picked)) return picked;
  return page.find((k) => !granted(status, k)) ?? null;
}

/** The catalogue key of the primary button for a current step (not while waiting). */
export function primaryKey(status: PermStatus | null, kind: Kind): `onb.allow.${Kind}` | 'onb.openSettings' {
  if (isPromptKind(kind) && status?.[kind] !== 'unknown') return 'onb.openSettings';
  return `onb.allow.${kind}`;
}

/** The catalogue key of the primary button while a request for `kind` waits. */
export const waitingKey = (kind: Kind) => (kind === 'micDriver' ? 'onb.installing' : kind === 'cameraExt' ? 'onb.cameraWaiting' : 'onb.waiting');
