// The approval window's state: armed after a second, a 30-second countdown that denies, and one
// decision sent with `respond_request`, after which the window closes itself. A password of the
// viewer that did not admit it (the host's "approve-pw" {pw: "bad"}) starts the countdown over:
// the viewer is still trying, and the user gets the whole time again to answer.
//
//   const approval = new Approval(request.id, { respond: api.respondRequest, close });
//   approval.start();
//   approval.passwordTried();           // the viewer's password was wrong: "bad", 30 s again
//   approval.decide(true, false);      // Allow
//   onDestroy(() => approval.dispose());

import { logFailure } from '../ipc/log';

export const ARM_MS = 1_000;
export const COUNTDOWN_S = 30;

export interface ApprovalDeps {
  respond(id: number, allow: boolean, viewOnly: boolean): Promise<unknown>;
  /** Closes this window. */
  close(): Promise<unknown>;
  /** The request id now (the page's start-script value). */
  requestId?(): number;
}

/** A 9-digit peer id (blanks ignored) in groups of three; any other text unchanged. */
export function peerLabel(peer: string): string {
  const compact = peer.replace(/\s+/g, '');
  return /^\d{9}$/.test(compact) ? `${compact.slice(0, 3)} ${compact.slice(3, 6)} ${compact.slice(6)}` : peer;
}

/** Who asks, as the window shows it. */
export interface ApprovalWho {
  /** The name the viewer gives itself; empty without a claim. */
  name: string;
  /** The device id line: the claimed id grouped, else the peer label. */
  id: string;
  /** The address the viewer came from, shown under a claim; empty without one. */
  address: string;
}

/**
 * The peer label alone; or, for a viewer that the host names by its address and that announces
 * itself on the LAN, the name and id it claims, with the address it came from.
 */
export function approvalWho(peer: string, claim?: { name: string; device: string }): ApprovalWho {
  if (!claim) return { name: '', id: peerLabel(peer), address: '' };
  return { name: claim.name, id: claim.device ? peerLabel(claim.device) : peerLabel(peer), address: claim.device ? peer : '' };
}

export class Approval {
  busy = $state(false);
  armed = $state(false);
  secondsLeft = $state(COUNTDOWN_S);
  /** The viewer sent a password that did not admit it. */
  wrongPassword = $state(false);

  private token = 0;
  private armTimer: ReturnType<typeof setTimeout> | null = null;
  private tick: ReturnType<typeof setInterval> | null = null;

  constructor(
    readonly id: number,
    private readonly deps: ApprovalDeps
  ) {}

  start(): void {
    this.armTimer = setTimeout(() => (this.armed = true), ARM_MS);
    this.tick = setInterval(() => {
      if (this.busy) return;
      this.secondsLeft = Math.max(0, this.secondsLeft - 1);
      if (this.secondsLeft === 0) this.decide(false, false);
    }, 1_000);
  }

  /** The viewer's password did not admit it: said so, and the countdown starts over (not once decided). */
  passwordTried(): void {
    if (this.busy) return;
    this.wrongPassword = true;
    this.secondsLeft = COUNTDOWN_S;
  }

  /** Deny (false, false), Allow (true, false) or Allow view-only (true, true). */
  async decide(allow: boolean, viewOnly: boolean): Promise<void> {
    if (this.busy) return;
    if (this.deps.requestId && this.deps.requestId() !== this.id) return;
    if (allow && !this.armed) return;
    this.busy = true;
    this.stopTimers();
    const token = ++this.token;
    try {
      await this.deps.respond(this.id, allow, viewOnly);
    } catch (e) {
      // the host decides by its own time-outs
      logFailure('approval: answer the request', e);
    }
    if (token !== this.token) return;
    try {
      await this.deps.close();
    } catch (e) {
      // the host closes the window when its admission ends
      logFailure('approval: close the window', e);
    }
  }

  dispose(): void {
    this.token++;
    this.stopTimers();
  }

  private stopTimers(): void {
    if (this.armTimer !== null) clearTimeout(this.armTimer);
    if (this.tick !== null) clearInterval(this.tick);
    this.armTimer = null;
    this.tick = null;
  }
}
