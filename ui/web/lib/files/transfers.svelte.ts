// The file browser's transfers: one line per send or download. While it runs the line shows the
// bytes so far, the rate and the time left, taken from the transfer's own progress events
// (`file-send-progress` for a send, `file-progress` for a download); when it ends the line stays,
// saying it is done or why it failed.
//
//   const list = new Transfers();
//   const key = list.add('send', 'big.iso', 'big.iso');
//   list.bind('send', 'big.iso', 42);                         // the first event of transfer 42
//   list.progress(list.bound('send', 42)!.key, 50_000_000, 200_000_000);
//   list.finish(key);  // or list.fail(key, 'couldn't send the file')
//   lineText(list.list[0]);   // "big.iso sent"; while running "Sending big.iso… 47.7 MB of
//                             // 190.7 MB · 18.2 MB/s · 8 s left"
//
// Runs on the page's script thread; `now` gives the time of each event in milliseconds.

import { t } from '../i18n';
import { browserSize } from './queue';

export type Direction = 'send' | 'download';
export type TransferState = 'running' | 'done' | 'failed';

export interface Transfer {
  key: number;
  dir: Direction;
  /** The name as the pane lists it. */
  name: string;
  /** The name the transfer's events carry. */
  match: string;
  state: TransferState;
  /** The transfer id, once an event named it. */
  xfer?: number;
  bytes: number;
  /** 0 until an event told the size. */
  total: number;
  /** Bytes per second; 0 while not known. */
  rate: number;
  /** Seconds to go; null while not known. */
  left: number | null;
  /** Why it failed; empty otherwise. */
  reason: string;
}

/** The rate is measured over the progress of about this last stretch of time, so that it follows
 *  a link that slows down or speeds up. */
export const RATE_WINDOW_MS = 3_000;
/** Ended lines kept; beyond this the oldest ended one goes. */
export const KEEP_ENDED = 20;

interface Sample {
  at: number;
  bytes: number;
}

export class Transfers {
  list = $state<Transfer[]>([]);

  private nextKey = 1;
  private samples = new Map<number, Sample[]>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  /** A running line for a transfer just asked for; answers its key. */
  add(dir: Direction, name: string, match: string): number {
    const key = this.nextKey++;
    this.list.push({ key, dir, name, match, state: 'running', bytes: 0, total: 0, rate: 0, left: null, reason: '' });
    return key;
  }

  /** Binds the oldest running line of `dir` and `match` that has no transfer id yet to `xfer`;
   *  nothing when there is none. */
  bind(dir: Direction, match: string, xfer: number): Transfer | undefined {
    const line = this.list.find((l) => l.dir === dir && l.state === 'running' && l.xfer === undefined && l.match === match);
    if (line) line.xfer = xfer;
    return line;
  }

  /** The line of transfer `xfer`: a running one first, else the newest that ended. */
  bound(dir: Direction, xfer: number): Transfer | undefined {
    const of = this.list.filter((l) => l.dir === dir && l.xfer === xfer);
    return of.find((l) => l.state === 'running') ?? of.at(-1);
  }

  get(key: number): Transfer | undefined {
    return this.list.find((l) => l.key === key);
  }

  /** `bytes` of `total` are through (a `total` of 0 keeps the size known before); ignored for a
   *  line that ended. */
  progress(key: number, bytes: number, total: number): void {
    const line = this.get(key);
    if (!line || line.state !== 'running') return;
    const at = this.now();
    if (total > 0) line.total = total;
    line.bytes = line.total > 0 ? Math.min(bytes, line.total) : bytes;
    const samples = this.samples.get(key) ?? [];
    samples.push({ at, bytes: line.bytes });
    // keep the newest sample at or before the window's start, and all after it
    while (samples.length > 2 && samples[1].at <= at - RATE_WINDOW_MS) samples.shift();
    this.samples.set(key, samples);
    const first = samples[0];
    const span = at - first.at;
    line.rate = span > 0 ? Math.max(0, ((line.bytes - first.bytes) * 1000) / span) : line.rate;
    line.left = line.rate > 0 && line.total > 0 ? Math.ceil((line.total - line.bytes) / line.rate) : null;
  }

  /** The transfer is done (under the name `savedAs` when given): its line stays. A line that
   *  failed may still end done (a file that arrived after its time-out). */
  finish(key: number, savedAs?: string): void {
    const line = this.get(key);
    if (!line || line.state === 'done') return;
    line.state = 'done';
    if (savedAs) line.name = savedAs;
    if (line.total > 0) line.bytes = line.total;
    line.reason = '';
    this.ended(key);
  }

  /** The transfer failed for `reason`: its line stays. Ignored for a line that ended. */
  fail(key: number, reason: string): void {
    const line = this.get(key);
    if (!line || line.state !== 'running') return;
    line.state = 'failed';
    line.reason = reason;
    this.ended(key);
  }

  /** Drops every line. */
  clear(): void {
    this.list = [];
    this.samples.clear();
  }

  private ended(key: number): void {
    this.samples.delete(key);
    const ended = this.list.filter((l) => l.state !== 'running');
    if (ended.length <= KEEP_ENDED) return;
    const drop = new Set(ended.slice(0, ended.length - KEEP_ENDED).map((l) => l.key));
    this.list = this.list.filter((l) => !drop.has(l.key));
  }
}

/** "18.2 MB/s": sizes as the browser shows them, per second. */
export function rateText(bytesPerSecond: number): string {
  return t('files.rate', { size: browserSize(bytesPerSecond) });
}

/** "8 s left" under a minute, else the whole minutes rounded up ("2 min left"). */
export function leftText(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  return s < 60 ? t('files.leftSec', { n: s }) : t('files.leftMin', { n: Math.ceil(s / 60) });
}

/** The text of a line: what runs with its bytes, rate and time left once known; how it ended. */
export function lineText(l: Transfer): string {
  const name = l.name;
  if (l.state === 'done') return l.dir === 'send' ? t('session.fileSent', { name }) : t('files.downloaded', { name });
  if (l.state === 'failed') {
    const reason = l.reason;
    return l.dir === 'send' ? t('files.sendFailed', { name, reason }) : t('files.downloadFailed', { name, reason });
  }
  const doing = l.dir === 'send' ? t('session.fileSending', { name }) : t('files.downloading', { name });
  if (l.total === 0) return doing;
  const parts = [t('box.progress', { got: browserSize(l.bytes), size: browserSize(l.total) })];
  if (l.rate > 0) parts.push(rateText(l.rate));
  if (l.left !== null) parts.push(leftText(l.left));
  return `${doing} ${parts.join(' · ')}`;
}
