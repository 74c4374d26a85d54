// The recording state of a session view: whether this viewer records the play, whether the host
// records it, and the note about the last finished recording. It follows the play id: every change
// drops the old subscriptions and timers, and answers that arrive for an older play id are ignored.
//
//   const rec = new RecordingState(() => ({ name: 'Office PC', id: '123456789' }));
//   rec.setPlay(playId);           // on every play id change (-1: none)
//   rec.toggle();                  // the mark's stop button and the menu's record switch
//   rec.savedText();               // "Saved session.mp4"
//   rec.teardown();                // when the view goes

import { logged, reasonOf, recording, type RecState, type Unsubscribe } from '../ipc';
import { t } from '../i18n';
import { pageTimers, type Timers } from '../timers';

/** The clock of the elapsed time shown in the mark. */
export const REC_TICK_MS = 500;
/** The host's recording mark lapses this long after the last event that turned it on. */
export const HOST_RECORDS_LAPSE_MS = 15000;

/** What the recording state needs of the backend; `recording` of the IPC layer in the app. */
export interface RecordingClient {
  start(id: number, peerName: string, peerId: string): Promise<RecState>;
  stop(id: number): Promise<RecState>;
  status(id: number): Promise<RecState | null>;
  reveal(path: string): Promise<void>;
  onState(handler: (state: RecState) => void): Promise<Unsubscribe>;
  onHostRecords(handler: (value: { id: number; on: boolean }) => void): Promise<Unsubscribe>;
}

export interface RecordingDeps {
  client?: RecordingClient;
  /** Milliseconds since the epoch. */
  now?: () => number;
  timers?: Timers;
}

/** The part of a path after its last slash or backslash. */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

export class RecordingState {
  on = $state(false);
  busy = $state(false);
  since = $state(0);
  now = $state(0);
  hostRecords = $state(false);
  saved = $state<RecState | null>(null);
  error = $state('');

  playId = -1;
  private hostSeenAt = 0;
  private generation = 0;
  private tickTimer: unknown = null;
  private unsubscribe: (() => void)[] = [];
  private readonly client: RecordingClient;
  private readonly clock: () => number;
  private readonly timers: Timers;

  constructor(
    private readonly peer: () => { name: string; id: string },
    deps: RecordingDeps = {}
  ) {
    this.client = deps.client ?? recording;
    this.clock = deps.now ?? (() => Date.now());
    this.timers = deps.timers ?? pageTimers;
    this.now = this.clock();
  }

  /** Milliseconds recorded so far; 0 while not recording. */
  get elapsed(): number {
    return this.on ? Math.max(0, this.now - this.since) : 0;
  }

  /** Whether the mark has anything to show. */
  get shown(): boolean {
    return this.on || this.hostRecords || this.saved !== null || this.error !== '';
  }

  /** Follows a new play id: the old subscriptions and timers go, the state starts afresh. */
  setPlay(id: number): void {
    if (id === this.playId) return;
    this.stop();
    this.playId = id;
    this.on = this.busy = this.hostRecords = false;
    this.saved = null;
    this.error = '';
    this.since = 0;
    if (id < 0) return;
    const gen = this.generation;
    const live = () => gen === this.generation;
    const keep = (p: Promise<Unsubscribe>) =>
      p.then(
        (off) => (live() ? this.unsubscribe.push(off) : off()),
        logged('recording: listen for recording events')
      );
    keep(this.client.onState((s) => live() && Number(s?.id) === id && this.apply(s)));
    keep(
      this.client.onHostRecords((v) => {
        if (!live() || (Number(v.id) !== id && Number(v.id) !== -1)) return;
        this.hostRecords = !!v.on;
        this.hostSeenAt = this.clock();
      })
    );
    this.client.status(id).then(
      (s) => live() && s?.on && this.apply(s),
      logged('recording: read the recording state')
    );
    this.tick();
  }

  private tick(): void {
    this.now = this.clock();
    if (this.hostRecords && this.now - this.hostSeenAt > HOST_RECORDS_LAPSE_MS) this.hostRecords = false;
    this.tickTimer = this.timers.setTimeout(() => this.tick(), REC_TICK_MS);
  }

  private stop(): void {
    this.generation++;
    if (this.tickTimer !== null) this.timers.clearTimeout(this.tickTimer);
    this.tickTimer = null;
    for (const off of this.unsubscribe.splice(0)) off();
  }

  /** Applies a recording record of this play (event or command answer). */
  apply(s: RecState): void {
    this.on = !!s.on;
    if (this.on) {
      this.now = this.clock();
      this.since = s.since_ms || this.now;
      this.error = '';
      return;
    }
    this.busy = false;
    const files = Array.isArray(s.files) ? s.files : [];
    if (files.length > 0) this.saved = s;
    this.error = files.length > 0 ? '' : s.error || '';
  }

  /** Starts or stops the recording; nothing while a start or stop runs. */
  async toggle(): Promise<void> {
    if (this.playId < 0 || this.busy) return;
    const id = this.playId;
    const gen = this.generation;
    this.busy = true;
    this.error = '';
    try {
      if (this.on) {
        const s = await this.client.stop(id);
        if (gen === this.generation) this.apply(s);
      } else {
        const p = this.peer();
        this.saved = null;
        const s = await this.client.start(id, p.name, p.id);
        if (gen === this.generation) this.apply(s);
      }
    } catch (e) {
      if (gen === this.generation) this.error = reasonOf(e);
    } finally {
      if (gen === this.generation) this.busy = false;
    }
  }

  /** Shows the last file of the saved recording in the file manager. */
  async reveal(): Promise<void> {
    const files = this.saved?.files ?? [];
    if (files.length === 0) return;
    try {
      await this.client.reveal(files[files.length - 1]);
    } catch (e) {
      this.error = reasonOf(e);
    }
  }

  dismiss(): void {
    this.saved = null;
    this.error = '';
  }

  /** "Saved {name}", or "Saved {name} and {n} parts in total" for a split recording. */
  savedText(): string {
    const files = this.saved?.files ?? [];
    if (files.length === 0) return '';
    const name = baseName(files[0]);
    return files.length > 1 ? t('rec.savedParts', { name, n: files.length }) : t('rec.saved', { name });
  }

  teardown(): void {
    this.stop();
    this.playId = -1;
  }
}
