// The received-files list: the last files that arrived on this computer, newest first, for the
// whole page; and the way other parts of the page open the Files view on one share box.
//
//   received.ensure();
//   received.bind(() => frame.openFiles());
//   received.openBox(true, sid);       // the Files view, with that computer selected
//
// Runs on the page's script thread.

import { inShell } from '../ipc/env';
import { events, type Unsubscribe } from '../ipc/events';
import { previewQuery } from '../preview/params';
import { boxKey } from './sharebox.svelte';

/** Entries kept. */
export const RECEIVED_KEPT = 20;

export interface ReceivedFile {
  name: string;
  bytes: number;
  ok: boolean;
  peer: string;
  /** When it arrived, ms since the epoch. */
  at: number;
}

export interface ReceivedDeps {
  onFileRecv(handler: (p: { name: string; peer: string; bytes: number; ok: boolean }) => void): Promise<Unsubscribe>;
  now(): number;
  /** True outside the shell, where `filesPage` in the page address brings demonstration entries. */
  preview: boolean;
  query?: () => URLSearchParams;
}

export const pageDeps: ReceivedDeps = {
  onFileRecv: (h) => events.onFileRecv(h),
  now: () => Date.now(),
  preview: !inShell,
  query: previewQuery
};

export class ReceivedFiles {
  selected = $state<string | null>(null);
  received = $state<ReceivedFile[]>([]);

  private started = false;
  private show: () => void = () => {};

  constructor(private readonly deps: ReceivedDeps = pageDeps) {}

  /** Starts the list once. */
  ensure(): void {
    if (this.started) return;
    this.started = true;
    const d = this.deps;
    void d.onFileRecv((p) => this.add({ name: String(p.name), bytes: Number(p.bytes) || 0, ok: p.ok === true, peer: String(p.peer), at: d.now() }));
    if (d.preview && (d.query?.() ?? new URLSearchParams()).has('filesPage')) {
      const now = d.now();
      this.add({ name: 'quarterly-report.pdf', bytes: 1_843_200, ok: true, peer: '552918604', at: now - 320_000 });
      this.add({ name: 'site-photo.jpg', bytes: 402_113, ok: true, peer: '552918604', at: now - 140_000 });
      this.add({ name: 'backup.tar', bytes: 0, ok: false, peer: '552918604', at: now - 30_000 });
    }
  }

  /** Puts an entry first and keeps the newest `RECEIVED_KEPT`. */
  add(entry: ReceivedFile): void {
    this.received = [entry, ...this.received].slice(0, RECEIVED_KEPT);
  }

  /** The function that shows the Files view (the page binds it at start). */
  bind(show: () => void): void {
    this.show = show;
  }

  /** Shows the Files view, with the computer of `box` selected when given. */
  open(box?: string): void {
    if (box !== undefined) this.selected = box;
    this.show();
  }

  openBox(host: boolean, id: number): void {
    this.open(boxKey(host, id));
  }
}

/** The page's one list. */
export const received = new ReceivedFiles();
