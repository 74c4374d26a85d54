// The drawing state of one session view: the current style, the finished strokes, the stroke
// being drawn and the messages that mirror them on the host. Groups of final messages (a finished
// stroke, undo, clear, the fade mode) are sent twice, 300 ms apart, because the data channel may
// drop a message.
//
//   const draw = new DrawingState((msg) => api.annotSend(playId, msg));
//   draw.start(); draw.down(p); draw.move(p, 2 / 1920); draw.up();
//   const { list, fading } = draw.paintList();      // each painted frame, after draw.tick()
//   draw.dispose();                                  // when the layer goes

import { COLORS, REF_MAX, StrokeBuilder, Tool, WIDTH_THIN, sentWidth, toRef, type AnnotMsg, type Stroke, type StrokeStyle } from './strokes';
import type { Point } from '../geometry';
import type { PaintStroke } from './paint';
import { pageTimers, type Timers } from '../../timers';

/** A finished stroke stays this long with fade on. */
export const FADE_MS = 3000;
/** Over the last part of that time its opacity falls to 0. */
export const FADE_OUT_MS = 600;
/** Each group of final messages goes a second time after this delay. */
export const REPEAT_MS = 300;

export interface DrawingDeps {
  /** Monotonic milliseconds. */
  now?: () => number;
  timers?: Timers;
}

export class DrawingState {
  on = $state(false);
  color = $state<number>(COLORS[0].rgb);
  width = $state(WIDTH_THIN);
  tool = $state<Tool>(Tool.Pen);
  fade = $state(false);
  strokes = $state.raw<Stroke[]>([]);
  /** Raised on every visible change; drives repainting. */
  version = $state(0);

  private readonly builder = new StrokeBuilder();
  private readonly repeats = new Set<unknown>();
  private readonly now: () => number;
  private readonly timers: Timers;

  constructor(
    private readonly send: (msg: AnnotMsg) => void,
    deps: DrawingDeps = {}
  ) {
    this.now = deps.now ?? (() => performance.now());
    this.timers = deps.timers ?? pageTimers;
  }

  /** Whether a stroke is being drawn. */
  get drawing(): boolean {
    return this.builder.current !== null;
  }

  private style(): StrokeStyle {
    return { color: this.color, width: this.width, tool: this.tool };
  }

  private bump(): void {
    this.version++;
  }

  private sendAll(msgs: AnnotMsg[]): void {
    for (const m of msgs) this.send(m);
  }

  /** Sends the messages now and, unchanged, once more a little later. */
  private group(msgs: AnnotMsg[]): void {
    if (msgs.length === 0) return;
    this.sendAll(msgs);
    const h = this.timers.setTimeout(() => {
      this.repeats.delete(h);
      this.sendAll(msgs);
    }, REPEAT_MS);
    this.repeats.add(h);
  }

  private fadeMsg(): AnnotMsg {
    return { AnnotFade: this.fade };
  }

  /** Finishes the stroke in progress: its last live chunks, then its final group. */
  private finish(): void {
    if (!this.builder.current) return;
    this.sendAll(this.builder.live(this.now(), true));
    const done = this.builder.end(this.now());
    if (!done) return;
    this.strokes = [...this.strokes, done.stroke];
    this.group([...done.msgs, this.fadeMsg()]);
    this.bump();
  }

  start(): void {
    this.on = true;
    this.send(this.fadeMsg());
    this.bump();
  }

  stop(): void {
    this.finish();
    this.on = false;
    this.bump();
  }

  toggle(): void {
    if (this.on) this.stop();
    else this.start();
  }

  setFade(value: boolean): void {
    if (value === this.fade) return;
    this.fade = value;
    if (value) {
      const now = this.now();
      this.strokes = this.strokes.map((s) => ({ ...s, doneAt: now }));
    }
    this.group([this.fadeMsg()]);
    this.bump();
  }

  undo(): void {
    const last = this.strokes.at(-1);
    if (!last) return;
    this.strokes = this.strokes.slice(0, -1);
    this.group([{ AnnotUndo: { id: last.id } }]);
    this.bump();
  }

  clear(): void {
    this.finish();
    if (this.strokes.length === 0) return;
    this.strokes = [];
    this.group([{ AnnotClear: { upto: this.builder.lastId } }]);
    this.bump();
  }

  /** A press at a relative point of the picture: a new stroke in the current style. */
  down(p: Point): void {
    if (!this.on) return;
    this.finish();
    this.builder.begin(this.style(), toRef(p));
    this.sendAll(this.builder.live(this.now(), true));
    this.bump();
  }

  /** A move to a relative point; `minDistance` is a fraction of the picture. */
  move(p: Point, minDistance: number): void {
    const cur = this.builder.current;
    if (!cur) return;
    if (this.builder.full) {
      const at: [number, number] = [cur.pts[cur.pts.length - 2], cur.pts[cur.pts.length - 1]];
      const style = { color: cur.color, width: cur.width, tool: cur.tool };
      this.finish();
      this.builder.begin(style, at);
    }
    if (!this.builder.add(toRef(p), minDistance * REF_MAX)) return;
    this.sendAll(this.builder.live(this.now(), false));
    this.bump();
  }

  up(): void {
    if (!this.builder.current) return;
    this.finish();
  }

  /** Each painted frame: live chunks that have come due. */
  tick(): void {
    this.sendAll(this.builder.live(this.now(), false));
  }

  /** The strokes to paint now, and whether any of them is fading. */
  paintList(): { list: PaintStroke[]; fading: boolean } {
    const now = this.now();
    if (this.fade) {
      const kept = this.strokes.filter((s) => s.doneAt === undefined || now - s.doneAt < FADE_MS);
      if (kept.length !== this.strokes.length) this.strokes = kept;
    }
    const alpha = (s: Stroke) =>
      !this.fade || s.doneAt === undefined ? 1 : Math.min(1, Math.max(0, (FADE_MS - (now - s.doneAt)) / FADE_OUT_MS));
    const item = (s: Stroke, a: number): PaintStroke => ({ color: s.color, width: sentWidth(s), tool: s.tool, runs: [s.pts], alpha: a });
    const list = this.strokes.map((s) => item(s, alpha(s)));
    const cur = this.builder.current;
    if (cur) list.push(item(cur, 1));
    return { list, fading: this.fade && this.strokes.length > 0 };
  }

  dispose(): void {
    for (const h of this.repeats) this.timers.clearTimeout(h);
    this.repeats.clear();
  }
}
