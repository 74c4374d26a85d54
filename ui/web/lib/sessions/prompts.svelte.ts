// The password prompt queue: the hosts' password requests of every running connect, shown one at
// a time and answered with `submit_password`. The request stays at the head while the host checks
// the answer; a new request for the same peer during that check is the host asking again.
//
//   const prompts = new PasswordQueue({ begin: (p) => sessions.notifyAuthStart(p), resume: (p) => sessions.notifyAuthSubmit(p) });
//   events.onAuthPrompt((r) => prompts.receive(r));

import { api } from '../ipc/commands';
import { logFailure, logged } from '../ipc/log';
import { t } from '../i18n';
import { targetsMatch } from './target';

export interface PasswordRequest {
  req: number;
  peer: string;
}

export interface PromptDeps {
  /** Answers a request (null: the user cancelled). */
  submit?(req: number, password: string | null): Promise<unknown>;
  /** The prompt for a peer opened. */
  begin?(peer: string): void;
  /** The user answered or cancelled the prompt of a peer. */
  resume?(peer: string): void;
  wrongPassword?(): string;
}

export class PasswordQueue {
  queue = $state<PasswordRequest[]>([]);
  checkingReq = $state<number | null>(null);
  input = $state('');
  error = $state('');
  private auto: { target: string; password: string } | null = null;
  private autoReq: number | null = null;
  private disposed = false;

  constructor(private readonly deps: PromptDeps = {}) {}

  get current(): PasswordRequest | undefined {
    return this.queue[0];
  }

  get checking(): boolean {
    const head = this.queue[0];
    return head !== undefined && this.checkingReq === head.req;
  }

  get length(): number {
    return this.queue.length;
  }

  /** A host asks for a password. */
  receive(request: PasswordRequest): void {
    if (this.disposed || request.req === this.autoReq || this.queue.some((q) => q.req === request.req)) return;
    const { req, peer } = request;
    if (this.auto && targetsMatch(peer, this.auto.target)) {
      const password = this.auto.password;
      this.auto = null;
      this.autoReq = req;
      this.send(req, password);
      return;
    }
    const head = this.queue[0];
    if (this.checking && head && head.peer === peer) {
      this.queue[0] = { req, peer };
      this.checkingReq = null;
      this.error = this.deps.wrongPassword ? this.deps.wrongPassword() : t('pw.error');
    } else {
      if (!head) this.resetForm();
      this.queue.push({ req, peer });
    }
    this.deps.begin?.(peer);
  }

  /** Sends the typed password for the current request. */
  submit(): void {
    const head = this.queue[0];
    if (!head || this.checking) return;
    this.checkingReq = head.req;
    this.error = '';
    this.deps.resume?.(head.peer);
    this.send(head.req, this.input);
  }

  /** Refuses the current request (a null password). */
  cancel(): void {
    const head = this.queue[0];
    if (!head) return;
    this.remove(0);
    this.deps.resume?.(head.peer);
    this.send(head.req, null);
  }

  /** The connect to that target has finished: its open request goes away. */
  closeFor(target: string): void {
    const index = this.queue.findIndex((q) => targetsMatch(q.peer, target));
    if (index >= 0) this.remove(index);
  }

  /** Whether a request of that target waits. */
  has(target: string): boolean {
    return this.queue.some((q) => targetsMatch(q.peer, target));
  }

  /** Answers the next request of that target with this password, without a prompt. */
  armAuto(target: string, password: string): void {
    if (this.disposed) return;
    this.auto = { target, password };
    this.autoReq = null;
  }

  remove(index: number): void {
    if (index < 0 || index >= this.queue.length) return;
    this.queue.splice(index, 1);
    if (index === 0) this.resetForm();
  }

  resetForm(): void {
    this.input = '';
    this.error = '';
    this.checkingReq = null;
  }

  send(req: number, password: string | null): void {
    try {
      const submit = this.deps.submit ?? ((r: number, p: string | null) => api.submitPassword(r, p));
      Promise.resolve(submit(req, password)).catch(logged('password prompt: submit the password'));
    } catch (e) {
      // the connect ends by the host's answer or by its deadline
      logFailure('password prompt: submit the password', e);
    }
  }

  dispose(): void {
    this.disposed = true;
    this.auto = null;
    this.autoReq = null;
    this.queue = [];
    this.resetForm();
  }
}
