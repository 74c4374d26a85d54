// The session-link panel's state: this computer's active one-use links, the form that makes a new
// one, and the copied marks. Each panel has its own instance, which ends with it.
//
//   const links = new SessionLinks({ list, create, revoke, copy: writeClipboard });
//   await links.load();
//   await links.make();              // with links.expiresIn and links.ask from the form
//   timeLeftText(link.expires_at, Date.now())   // "47 h left"

import { t } from '../../i18n';
import { logFailure } from '../../ipc/log';
import { accountErrorText } from '../../sessions/accountError';
import { CopyMarks } from '../connect/copy.svelte';

/** A session link as the commands return it; times in ms since the epoch. */
export interface LinkView {
  id: string;
  /** The address to send, with the secret after "#"; null once this computer no longer has it. */
  url: string | null;
  expires_at: number;
  created_at: number;
  /** The host is asked before each connection. */
  ask: boolean;
}

/** The expiry choices of the form, in seconds. */
export const EXPIRY_CHOICES = [
  { seconds: 3_600, key: 'link.exp1h' },
  { seconds: 86_400, key: 'link.exp24h' },
  { seconds: 604_800, key: 'link.exp7d' }
] as const;
export const DEFAULT_EXPIRY = 86_400;

/** The list is reloaded and the time-left texts redrawn this often. */
export const LINK_REFRESH_MS = 30_000;

const MINUTE_MS = 60_000;

/** "{n} min left" under an hour (minutes rounded up), "{n} h left" under 48 hours, else days. */
export function timeLeftText(expiresAt: number, now: number): string {
  const minutes = Math.max(0, Math.ceil((expiresAt - now) / MINUTE_MS));
  if (minutes < 60) return t('link.leftMin', { n: minutes });
  const hours = Math.round(minutes / 60);
  if (hours < 48) return t('link.leftH', { n: hours });
  return t('link.leftD', { n: Math.round(hours / 24) });
}

function isLink(v: unknown): v is LinkView {
  const r = v as Record<string, unknown> | null;
  return !!r && typeof r === 'object' && typeof r.id === 'string' && typeof r.expires_at === 'number';
}

export interface SessionLinksDeps {
  /** `session_link_list`. */
  list(): Promise<unknown>;
  /** `session_link_create` {expiresIn, ask}. */
  create(expiresIn: number, ask: boolean): Promise<unknown>;
  /** `session_link_revoke` {id}. */
  revoke(id: string): Promise<unknown>;
  copy(text: string): Promise<boolean>;
  now?(): number;
}

export class SessionLinks {
  links = $state<LinkView[]>([]);
  formOpen = $state(false);
  expiresIn = $state(DEFAULT_EXPIRY);
  ask = $state(true);
  busy = $state(false);
  error = $state('');
  now = $state(0);
  readonly marks: CopyMarks;
  /** Grows with every change of the list; a load answer older than the newest change is dropped. */
  private seq = 0;

  constructor(private readonly deps: SessionLinksDeps) {
    this.marks = new CopyMarks((text) => deps.copy(text));
    this.now = this.clock();
  }

  private clock(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  /** Reloads the list and the clock; a failure keeps the list. */
  async load(): Promise<void> {
    const seq = ++this.seq;
    let answer: unknown;
    try {
      answer = await this.deps.list();
    } catch (e) {
      logFailure('links: list the session links', e, 'once');
      return;
    }
    if (seq !== this.seq || !Array.isArray(answer)) return;
    this.links = answer.filter(isLink);
    this.now = this.clock();
  }

  /** Redraws the time-left texts. */
  tick(): void {
    this.now = this.clock();
  }

  openForm(): void {
    this.formOpen = true;
  }

  cancelForm(): void {
    this.formOpen = false;
    this.error = '';
  }

  /** Makes a link with the form's choices; a new link with an address is copied at once. */
  async make(): Promise<void> {
    if (this.busy) return;
    this.error = '';
    this.busy = true;
    try {
      const made = await this.deps.create(this.expiresIn, this.ask);
      if (!isLink(made)) return;
      this.seq++;
      this.links = [made, ...this.links.filter((l) => l.id !== made.id)];
      this.now = this.clock();
      this.formOpen = false;
      if (made.url) void this.marks.copy(made.id, made.url);
    } catch (e) {
      this.error = accountErrorText(e);
    } finally {
      this.busy = false;
    }
  }

  /** Removes the link at once, asks the backend, and reloads: a link that still exists comes back. */
  async revoke(id: string): Promise<void> {
    this.seq++;
    this.links = this.links.filter((l) => l.id !== id);
    try {
      await this.deps.revoke(id);
    } catch (e) {
      this.error = accountErrorText(e);
    }
    await this.load();
  }

  copy(link: LinkView): void {
    if (link.url) void this.marks.copy(link.id, link.url);
  }

  dispose(): void {
    this.seq++;
    this.marks.dispose();
  }
}
