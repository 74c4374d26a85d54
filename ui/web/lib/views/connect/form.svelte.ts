// The connect card's form: the field as typed, a recognised session link, and what Connect and
// Terminal do with them. The view never connects by itself: it hands the target to `connect`.
//
//   const form = new ConnectForm({ connect: onConnect, resolve, startTerminal });
//   form.input(event.target.value);
//   await form.submit();

import { t } from '../../i18n';
import { reasonOf } from '../../ipc/log';
import { normaliseId } from '../../stores/format';
import { accountErrorText } from '../../sessions/accountError';
import { formatTarget, linkStateError, sessionLink, targetValid, type SessionLink } from './target';

export interface ConnectTarget {
  name: string;
  id: string;
}
export interface ConnectOptions {
  password?: string;
  linkId?: string;
}
export type ConnectMode = 'remote' | 'game';

export interface ConnectFormDeps {
  connect(target: ConnectTarget, mode: ConnectMode, options?: ConnectOptions): unknown;
  /** `session_link_resolve` {id}. */
  resolve(id: string): Promise<unknown>;
  /** `terminal_session_start` {target, name}. */
  startTerminal(target: string, name: string): Promise<unknown>;
}

export class ConnectForm {
  text = $state('');
  link = $state<SessionLink | null>(null);
  linkError = $state('');
  resolving = $state(false);
  terminalError = $state('');

  constructor(private readonly deps: ConnectFormDeps) {}

  get valid(): boolean {
    return this.link ? !this.resolving : targetValid(this.text);
  }

  get terminalDisabled(): boolean {
    return !this.valid || this.link !== null;
  }

  get connectDisabled(): boolean {
    return !this.valid;
  }

  /** The field's new text as typed; answers the text the field shows. */
  input(raw: string): string {
    this.linkError = '';
    this.link = sessionLink(raw);
    this.text = this.link ? raw.trim() : formatTarget(raw);
    return this.text;
  }

  async submit(): Promise<void> {
    const link = this.link;
    if (link) {
      if (this.resolving) return;
      this.resolving = true;
      this.linkError = '';
      try {
        const answer = (await this.deps.resolve(link.id)) as Record<string, unknown> | null;
        const refused = linkStateError(answer);
        if (refused) {
          this.linkError = refused;
          return;
        }
        const relayId = String(answer?.relay_id).trim();
        const name = typeof answer?.host_name === 'string' && answer.host_name ? answer.host_name : t('home.remoteDevice');
        this.deps.connect({ name, id: formatTarget(relayId) }, 'remote', { password: link.secret, linkId: link.id });
        if (this.link === link) {
          this.text = '';
          this.link = null;
        }
      } catch (e) {
        this.linkError = accountErrorText(e);
      } finally {
        this.resolving = false;
      }
      return;
    }
    if (!this.valid) return;
    this.deps.connect({ name: t('home.remoteDevice'), id: this.text }, 'remote');
  }

  async terminal(): Promise<void> {
    if (this.terminalDisabled) return;
    this.terminalError = '';
    try {
      await this.deps.startTerminal(normaliseId(this.text), t('home.remoteDevice'));
    } catch (e) {
      this.terminalError = t('terminalOnly.failed', { error: reasonOf(e) });
    }
  }

  /** Puts `id` into the field as if it had been typed (the deep-link prefill). */
  prefill(id: string): void {
    this.input(id);
  }
}
