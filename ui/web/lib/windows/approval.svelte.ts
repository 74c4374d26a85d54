// The approval window's state: armed after a second, a 30-second countdown that denies, and one
// decision sent with `respond_request`, after which the window closes itself.
//
//   const approval = new Approval(request.id, { respond: api.respondRequest, close });
//   approval.start();
//   approval.decide(true, false);      // Allow
//   onDestroy(() => approval.dispose());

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

export class Approval {
  busy = $state(false);
  armed = $state(false);
  secondsLeft = $state(COUNTDOWN_S);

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
    } catch {
      // the host decides by its own time-outs
    }
    if (token !== this.token) return;
    try {
      await this.deps.close();
    } catch {
      // the host closes the window when its admission ends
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
