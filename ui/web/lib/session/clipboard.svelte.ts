// The clipboard offers of a session view: the host copied an image, a long text or files, and the
// viewer takes them on demand (or at once, for text and images, with the `hostClipboard`
// preference). A transfer under way and its end arrive as events of the backend's clipboard
// service; the texts for the clipboard bar come from the functions below.
//
//   const clip = new ClipOffers(deps);
//   clip.setPlay(playId);                         // on every play id change
//   clip.onOffer(e); clip.onProgress(e); clip.onDone(e);
//   clip.dropSent(paths.length);                  // before drop_files: its end names the items
//   clip.take('download'); clip.cancel(); clip.dismiss();

import { api, logFailure, logged, type DoneEvent, type OfferEvent, type ProgressEvent } from '../ipc';
import { t } from '../i18n';

export type TakeMode = 'clipboard' | 'download';

export interface ClipCommands {
  take(id: number, clip: number, mode: TakeMode): Promise<unknown>;
  cancel(id: number): Promise<unknown>;
}

export const shellClipCommands: ClipCommands = {
  take: (id, clip, mode) => api.clipTake(id, clip, mode),
  cancel: (id) => api.clipCancel(id)
};

export interface ClipDeps {
  cmd?: ClipCommands;
  /** The preference: text and images from the host go straight to this computer's clipboard. */
  hostClipboard: () => boolean;
  /** The host allows viewing only. */
  viewOnly: () => boolean;
  /** Shows the end of a transfer (bar note, and the renderer's toast on the native path). */
  notice: (text: string) => void;
  /** The host's name as the session shows it (the drop's end names it). */
  hostName?: () => string;
}

const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** A byte count in B, KB, MB or GB (steps of 1024): one decimal below 10 from KB on. */
export function clipSize(bytes: number): string {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = unit > 0 && value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${UNITS[unit]}`;
}

/** The line of the clipboard bar for an offer. */
export function offerText(o: OfferEvent): string {
  const size = clipSize(o.total);
  if (o.kind === 'image') return t('clip.imageOffered', { size });
  if (o.kind === 'text') return t('clip.textOffered', { size });
  const names = o.names.length === 1 && o.count === 1 ? o.names[0] : t('clip.items', { n: o.count });
  return t('clip.filesOffered', { names, size });
}

/** Whole percent of a transfer; 0 when nothing is known of its size. */
export function percent(done: number, total: number): number {
  return total > 0 ? Math.min(100, Math.floor((done / total) * 100)) : 0;
}

const PROGRESS_KEYS = {
  send: 'clip.sending',
  receive: 'clip.receiving',
  drop: 'clip.dropping',
  drag: 'clip.dragging'
} as const;

/** The status line of a transfer under way. */
export function progressText(p: Pick<ProgressEvent, 'phase' | 'done' | 'total'>): string {
  if (p.phase === 'prepare') return t('clip.preparing');
  const key = PROGRESS_KEYS[p.phase as keyof typeof PROGRESS_KEYS] ?? 'clip.receiving';
  return t(key, { pct: percent(p.done, p.total), total: clipSize(p.total) });
}

/** A drop of files this view sent: how many items and to whom. */
export interface SentDrop {
  n: number;
  name: string;
}

/** The note at the end of a transfer; a drop whose items and host are known names both. */
export function endText(d: Pick<DoneEvent, 'ok' | 'phase' | 'kind' | 'clipboard' | 'error'>, sent?: SentDrop | null): string {
  if (!d.ok) {
    if (d.error === 'cancelled') return t('clip.cancelled');
    if (d.phase === 'drop' || d.phase === 'drag') return t('clip.dropFailed', { error: d.error });
    return t('clip.failed', { error: d.error });
  }
  if (d.phase === 'paste') return t('clip.pasted');
  if (d.phase === 'drop' && sent && sent.name) {
    return sent.n === 1 ? t('clip.droppedOne', { name: sent.name }) : t('clip.droppedMany', { n: sent.n, name: sent.name });
  }
  if (d.phase === 'drop') return t('clip.dropped');
  if (d.phase === 'drag') return t('clip.dragged');
  if (d.kind === 'files') return d.clipboard ? t('clip.filesCopied') : t('clip.filesSaved');
  if (d.kind === 'image') return d.clipboard ? t('clip.imageCopied') : t('clip.filesSaved');
  return t('clip.textCopied');
}

export interface ClipTransfer {
  phase: string;
  done: number;
  total: number;
}

export class ClipOffers {
  offer = $state<OfferEvent | null>(null);
  busy = $state<ClipTransfer | null>(null);

  playId = -1;
  private generation = 0;
  /** The drop sent last and not yet ended. */
  private sentDrop: SentDrop | null = null;
  private readonly cmd: ClipCommands;

  constructor(private readonly deps: ClipDeps) {
    this.cmd = deps.cmd ?? shellClipCommands;
  }

  setPlay(id: number): void {
    if (id === this.playId) return;
    this.generation++;
    this.playId = id;
    this.offer = this.busy = null;
    this.sentDrop = null;
  }

  /** A drop of `n` items goes to the host: its end names them. */
  dropSent(n: number): void {
    this.sentDrop = { n, name: this.deps.hostName?.() ?? '' };
  }

  onOffer(o: OfferEvent): void {
    if (this.playId < 0 || this.deps.viewOnly()) return;
    if (o.kind !== 'files' && this.deps.hostClipboard()) {
      void this.take('clipboard', o);
      return;
    }
    this.offer = o;
  }

  onProgress(p: ProgressEvent): void {
    if (this.playId < 0) return;
    this.busy = { phase: p.phase, done: p.done, total: p.total };
  }

  onDone(d: DoneEvent): void {
    if (this.playId < 0) return;
    this.busy = null;
    const sent = d.phase === 'drop' ? this.sentDrop : null;
    if (d.phase === 'drop') this.sentDrop = null;
    this.deps.notice(endText(d, sent));
  }

  /** The host turned view-only: an offer can no longer be taken. */
  onViewOnly(): void {
    this.offer = null;
  }

  /** Takes an offer (the current one by default) to the clipboard or the downloads folder. */
  async take(mode: TakeMode, offer: OfferEvent | null = this.offer): Promise<void> {
    if (!offer || this.playId < 0 || this.deps.viewOnly()) return;
    if (this.offer?.clip === offer.clip) this.offer = null;
    const gen = this.generation;
    this.busy = { phase: 'receive', done: 0, total: offer.total };
    try {
      await this.cmd.take(this.playId, offer.clip, mode);
    } catch (e) {
      // the outcome arrives as `clip-done`
      logFailure('clipboard: take an offer', e);
    }
    if (gen === this.generation && this.busy?.phase === 'receive') this.busy = null;
  }

  cancel(): void {
    if (this.playId < 0) return;
    this.cmd.cancel(this.playId).catch(logged('clipboard: cancel a transfer'));
  }

  dismiss(): void {
    this.offer = null;
  }

  teardown(): void {
    this.setPlay(-1);
  }
}
