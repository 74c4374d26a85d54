// The onboarding wizard's state: the start-up check that decides whether it opens, the once-a-second
// poll of the permission record while it is open, the current step and the primary button's
// action. Everything outside the page comes in through `OnboardingDeps`, so tests drive it with
// a manual timer. Runs on the page's script thread.
//
//   const onboarding = new OnboardingState(deps);
//   await onboarding.startupCheck();   // opens the wizard only when a record asks for it

import { logFailure, type FailureLevel } from '../ipc/log';
import { allGranted, currentStep, firstOpenPage, granted, isKind, pageOf, pages, type Kind, type PermStatus } from './rules';

export const ONBOARDING_KEY = 'quillory.onboarding.v1';
export const POLL_MS = 1000;

export interface OnboardingDeps {
  inShell: boolean;
  /** The kind the preview address names (its `onboarding` parameter), if any. */
  previewKind(): string | null;
  permissionsStatus(): Promise<unknown>;
  requestPermission(kind: Kind): Promise<unknown>;
  openPermissionSettings(kind: Kind): Promise<unknown>;
  autoConnectTarget(): Promise<{ id?: string } | null>;
  /** Whether the signed-in account allows agents and their commands. */
  agentsAllowed(): boolean;
  bringToFront(): void;
  restart(): void;
  readStore(key: string): string | null;
  /** Writes the key; failures are the caller's to ignore. */
  writeStore(key: string, value: string): void;
  /** Calls `fn` every `ms` until the returned stop is called. */
  every(ms: number, fn: () => void): () => void;
}

const asStatus = (v: unknown): PermStatus | null => (v && typeof v === 'object' ? (v as PermStatus) : null);

/** A rejection handler that logs the failure as `what` and answers null. */
const orNull =
  (what: string, level: FailureLevel = 'error') =>
  (e: unknown): null => {
    logFailure(what, e, level);
    return null;
  };

export class OnboardingState {
  open = $state(false);
  status = $state<PermStatus | null>(null);
  picked = $state<Kind | null>(null);
  waiting = $state<Kind | null>(null);
  installError = $state('');
  shell = $state(false);
  page = $state(0);
  private stopPoll: (() => void) | null = null;

  constructor(private readonly deps: OnboardingDeps) {}

  get agents(): boolean {
    return this.shell || this.deps.agentsAllowed();
  }
  get pages(): Kind[][] {
    return pages(this.agents);
  }
  get pageKinds(): Kind[] {
    return this.pages[this.page] ?? [];
  }
  get lastPage(): boolean {
    return this.page === this.pages.length - 1;
  }
  get current(): Kind | null {
    return currentStep(this.status, this.pageKinds, this.picked);
  }
  isGranted(kind: Kind): boolean {
    return granted(this.status, kind);
  }

  /** The check at page start; the wizard opens only when every step of it passes. */
  async startupCheck(): Promise<void> {
    const status = asStatus(await this.deps.permissionsStatus().catch(orNull('onboarding: read the permissions')));
    if (!status) return;
    if (this.deps.inShell && this.deps.readStore(ONBOARDING_KEY) === 'done') return;
    if (allGranted(status)) return;
    const target = await this.deps.autoConnectTarget().catch(orNull('onboarding: read the auto-connect target'));
    if (target?.id) return;
    this.status = status;
    const kind = this.deps.inShell ? null : this.deps.previewKind();
    await this.openFor(isKind(kind) ? kind : null);
  }

  async openFor(kind: Kind | null = null): Promise<void> {
    this.open = true;
    this.picked = kind;
    this.waiting = null;
    this.installError = '';
    this.shell = kind === 'files' || kind === 'automation';
    this.page = pageOf(kind, this.agents);
    this.stopPoll?.();
    this.stopPoll = this.deps.every(POLL_MS, () => void this.poll());
    await this.poll();
    if (!kind && this.open) this.page = firstOpenPage(this.status, this.agents);
  }

  async poll(): Promise<void> {
    const next = asStatus(await this.deps.permissionsStatus().catch(orNull('onboarding: poll the permissions', 'once')));
    if (!next) return;
    const waited = this.waiting;
    const before = waited ? granted(this.status, waited) : false;
    this.status = next;
    if (waited && granted(next, waited)) {
      this.waiting = null;
      this.picked = null;
      if (!before && waited !== 'microphone') this.deps.bringToFront();
    }
  }

  /** Picks a step of the list that is neither granted nor current. */
  select(kind: Kind): void {
    if (this.isGranted(kind) || kind === this.current) return;
    this.picked = kind;
    this.waiting = null;
  }

  async primary(): Promise<void> {
    const kind = this.current;
    if (kind) return this.request(kind);
    if (!this.lastPage) {
      this.page += 1;
      return;
    }
    const restart = this.status?.screen === 'restart';
    this.close();
    if (restart) this.deps.restart();
  }

  back(): void {
    if (this.page > 0) this.page -= 1;
  }

  private async request(kind: Kind): Promise<void> {
    this.picked = kind;
    this.waiting = kind;
    this.installError = '';
    try {
      await this.deps.requestPermission(kind);
    } catch (e) {
      if (kind === 'micDriver' || kind === 'cameraExt') {
        this.waiting = null;
        const text = e instanceof Error ? e.message : typeof e === 'string' ? e : String((e as { detail?: unknown })?.detail ?? e);
        if (!text.includes('cancelled')) this.installError = text;
      }
    }
    await this.poll();
    if (kind === 'micDriver' && this.waiting) this.waiting = null;
  }

  openSettings(kind: Kind): Promise<unknown> {
    return this.deps.openPermissionSettings(kind).catch(orNull('onboarding: open the permission settings'));
  }

  /** Stops the poll without recording anything, as when the page goes. */
  dispose(): void {
    this.stopPoll?.();
    this.stopPoll = null;
  }

  close(): void {
    this.open = false;
    this.waiting = null;
    this.stopPoll?.();
    this.stopPoll = null;
    try {
      this.deps.writeStore(ONBOARDING_KEY, 'done');
    } catch (e) {
      // a storage that refuses only means the wizard may open again
      logFailure('onboarding: record the wizard as done', e);
    }
  }
}
