// The deep-link store of the main window: the one pending link, taken from the shell whenever it
// signals one, and the dialog's state while the link is answered.
//
//   const links = new DeepLinkStore({ take: () => api.deepLinkTake() });
//   links.start(events.onDeepLink);            // takes on each signal, and once at start
//   dialog.begin(links.pending);               // when the account mode lets the dialog show
//
// A newer link replaces the pending one; the dialog drops the older link's timer and resolve.

import { t } from '../i18n';
import { logFailure } from '../ipc/log';
import { accountErrorText } from '../sessions/accountError';
import { formatTarget, linkStateError } from '../views/connect/target';
import { displayId } from '../stores/format';
import { checkDeepLink, type DeepLinkRecord } from './grammar';

export interface DeepLinkStoreDeps {
  /** `deep_link_take`: the pending link once, then null. */
  take(): Promise<unknown>;
}

export class DeepLinkStore {
  pending = $state<DeepLinkRecord | null>(null);
  private stopped = false;
  private release: (() => unknown) | null = null;

  constructor(private readonly deps: DeepLinkStoreDeps) {}

  /** Asks the shell for its pending link; an invalid answer or a failure changes nothing. */
  async take(): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.deps.take();
    } catch (e) {
      logFailure('deep link: take the pending link', e);
      return;
    }
    const link = checkDeepLink(answer);
    if (link && !this.stopped) this.pending = link;
  }

  clear(): void {
    this.pending = null;
  }

  /** Takes on every signal of `subscribe`, and once more as soon as the subscription is in place
   *  or has failed, which picks up the link the program was launched with. */
  start(subscribe: (handler: () => void) => Promise<() => unknown>): void {
    subscribe(() => void this.take()).then(
      (release) => {
        if (this.stopped) release();
        else this.release = release;
        void this.take();
      },
      (e) => {
        logFailure('deep link: listen for deep links', e);
        void this.take();
      }
    );
  }

  dispose(): void {
    this.stopped = true;
    this.release?.();
    this.release = null;
  }
}

/** How long the dialog's Connect button stays disabled after a link shows: a link opened behind
 *  the user's back cannot be confirmed by a click that was meant for something else. */
export const ARM_DELAY_MS = 1_000;

export interface DialogTarget {
  name: string;
  id: string;
}

export interface DeepLinkDialogDeps {
  /** `session_link_resolve` {id}. */
  resolve(id: string): Promise<unknown>;
  /** Puts a device id into the connect field and shows it. */
  prefill(id: string): void;
  /** Empties the connect field's pending prefill. */
  clearPrefill(): void;
  /** `startConnect` of the sessions store. */
  connect(target: DialogTarget, mode?: 'remote', options?: { password: string; linkId: string }): unknown;
  /** The name of a peers list entry that is not removed. */
  peerName(id: string): string | undefined;
  /** Ends the pending link (the store's `clear`). */
  clear(): void;
}

/** The deep-link dialog while the page is signed in: one pending link at a time. */
export class DeepLinkDialog {
  link = $state<DeepLinkRecord | null>(null);
  armed = $state(false);
  record = $state<Record<string, unknown> | null>(null);
  error = $state('');
  reading = $state(false);
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(private readonly deps: DeepLinkDialogDeps) {}

  /** Shows `link` afresh: not armed, nothing read, no error. */
  begin(link: DeepLinkRecord | null): void {
    const generation = ++this.generation;
    this.stopTimer();
    this.link = link;
    this.armed = false;
    this.record = null;
    this.error = '';
    this.reading = false;
    if (!link) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (generation === this.generation) this.armed = true;
    }, ARM_DELAY_MS);
    if (link.kind === 'connect') this.deps.prefill(link.id);
    else void this.read(link.id, generation);
  }

  private async read(id: string, generation: number): Promise<void> {
    this.reading = true;
    try {
      const answer = await this.deps.resolve(id);
      if (generation !== this.generation) return;
      const record = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
      this.record = record;
      this.error = linkStateError(record);
    } catch (e) {
      if (generation !== this.generation) return;
      this.error = accountErrorText(e);
    } finally {
      if (generation === this.generation) this.reading = false;
    }
  }

  private relayId(): string {
    const id = this.record?.relay_id;
    return typeof id === 'string' ? id.trim() : '';
  }

  get name(): string {
    const link = this.link;
    if (!link) return '';
    if (link.kind === 'join') {
      const host = this.record?.host_name;
      return typeof host === 'string' && host.trim() ? host : t('home.remoteDevice');
    }
    return this.deps.peerName(link.id) || displayId(link.id);
  }

  /** The grouped device id, or '' while a session link's host is not known. */
  get shownId(): string {
    const link = this.link;
    if (!link) return '';
    if (link.kind === 'connect') return displayId(link.id);
    return this.relayId() ? displayId(this.relayId()) : '';
  }

  get connectEnabled(): boolean {
    const link = this.link;
    if (!link || !this.armed || this.reading || this.error) return false;
    return link.kind === 'connect' || this.relayId() !== '';
  }

  connect(): void {
    const link = this.link;
    if (!link || !this.connectEnabled) return;
    const name = this.name;
    const relayId = this.relayId();
    this.deps.clear();
    if (link.kind === 'connect') {
      this.deps.clearPrefill();
      this.deps.connect({ name, id: formatTarget(link.id) });
    } else {
      // the link id goes with the secret, so that the host checks the link and its ask rule
      // instead of counting the secret as a wrong password
      this.deps.connect({ name, id: formatTarget(relayId) }, 'remote', { password: link.secret, linkId: link.id });
    }
  }

  /** Cancel, the close button, Escape and the backdrop: the link ends, a prefilled id stays. */
  cancel(): void {
    this.deps.clear();
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  dispose(): void {
    this.generation++;
    this.stopTimer();
  }
}
