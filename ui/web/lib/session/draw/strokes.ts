// Strokes drawn on the host's screen and the messages that carry them. Points are kept in a
// reference space of 0..65535 on both axes of the picture; a stroke is sent in chunks of 48
// points while it is drawn (live) and once more in full when it is finished (final).
//
//   const b = new StrokeBuilder();
//   b.begin(style, toRef({ x: 0.5, y: 0.25 }));
//   b.add(point, minDistance); b.live(now, false);   // → live chunks to send
//   const { stroke, msgs } = b.end(now);             // → the final chunks

import type { Point } from '../geometry';

/** The far end of both reference axes. */
export const REF_MAX = 65535;
/** Points in one chunk (twice as many numbers). */
export const CHUNK_POINTS = 48;
/** The most points one stroke holds; a longer line goes on as a new stroke. */
export const MAX_POINTS = 2064;
/** Live sends of a stroke in progress are at least this far apart, unless forced. */
export const LIVE_INTERVAL_MS = 40;
/** The highlighter is sent and painted this many times wider. */
export const HIGHLIGHTER_FACTOR = 3;

export const Tool = { Pen: 0, Highlighter: 1, Arrow: 2 } as const;
export type Tool = (typeof Tool)[keyof typeof Tool];

/** The colours in toolbar order, with the keys of their names. */
export const COLORS = [
  { rgb: 0xff3b30, key: 'draw.colorRed' },
  { rgb: 0xffcc00, key: 'draw.colorYellow' },
  { rgb: 0x34c759, key: 'draw.colorGreen' },
  { rgb: 0x5ae0f0, key: 'draw.colorCyan' },
  { rgb: 0xffffff, key: 'draw.colorWhite' }
] as const;

/** Line widths in thousandths of the picture height (before the highlighter factor). */
export const WIDTH_THIN = 3;
export const WIDTH_THICK = 7;

export interface StrokeStyle {
  color: number;
  width: number;
  tool: Tool;
}

export interface Stroke extends StrokeStyle {
  id: number;
  /** Flat x0, y0, x1, y1 … in reference units. */
  pts: number[];
  /** When it was finished (monotonic ms); absent while drawn. */
  doneAt?: number;
}

export interface AnnotStrokeMsg {
  id: number;
  color: number;
  width: number;
  tool: Tool;
  chunk: number;
  done: boolean;
  chunks: number;
  pts: number[];
}

export type AnnotMsg =
  | { AnnotStroke: AnnotStrokeMsg }
  | { AnnotUndo: { id: number } }
  | { AnnotClear: { upto: number } }
  | { AnnotFade: boolean };

/** A relative position (0..1) in reference units; a non-finite value becomes 0. */
export function toRefValue(v: number): number {
  if (!Number.isFinite(v)) return 0;
  return Math.round(Math.min(1, Math.max(0, v)) * REF_MAX);
}

export function toRef(p: Point): [number, number] {
  return [toRefValue(p.x), toRefValue(p.y)];
}

/** The width sent and painted for a style. */
export function sentWidth(s: StrokeStyle): number {
  return s.tool === Tool.Highlighter ? s.width * HIGHLIGHTER_FACTOR : s.width;
}

const pointCount = (s: Stroke) => s.pts.length / 2;

function chunkMsg(s: Stroke, chunk: number, done: boolean): AnnotMsg {
  const n = pointCount(s);
  return {
    AnnotStroke: {
      id: s.id,
      color: s.color,
      width: sentWidth(s),
      tool: s.tool,
      chunk,
      done,
      chunks: done ? Math.max(1, Math.ceil(n / CHUNK_POINTS)) : 0,
      pts: s.pts.slice(chunk * CHUNK_POINTS * 2, (chunk + 1) * CHUNK_POINTS * 2)
    }
  };
}

/** The stroke being drawn and what of it has been sent. */
export class StrokeBuilder {
  current: Stroke | null = null;
  /** The id of the stroke begun last; 0 before the first. */
  lastId = 0;
  private sent = 0;
  private lastSend = -Infinity;
  private changed = false;

  begin(style: StrokeStyle, at: [number, number]): void {
    this.current = { id: ++this.lastId, color: style.color, width: style.width, tool: style.tool, pts: [at[0], at[1]] };
    this.sent = 0;
    this.lastSend = -Infinity;
    this.changed = true;
  }

  /** Whether the stroke in progress takes no more points. */
  get full(): boolean {
    const s = this.current;
    return !!s && s.tool !== Tool.Arrow && pointCount(s) >= MAX_POINTS;
  }

  /** Adds a point (reference units); false when it was dropped (full, or closer than `minDistance`). */
  add(at: [number, number], minDistance: number): boolean {
    const s = this.current;
    if (!s) return false;
    if (s.tool === Tool.Arrow) {
      s.pts = [s.pts[0], s.pts[1], at[0], at[1]];
    } else {
      if (pointCount(s) >= MAX_POINTS) return false;
      const dx = at[0] - s.pts[s.pts.length - 2];
      const dy = at[1] - s.pts[s.pts.length - 1];
      if (Math.hypot(dx, dy) < minDistance) return false;
      s.pts.push(at[0], at[1]);
    }
    this.changed = true;
    return true;
  }

  /** The live chunks due now: none unless changed and (forced or) the interval has passed. */
  live(now: number, forced: boolean): AnnotMsg[] {
    const s = this.current;
    if (!s || !this.changed || (!forced && now - this.lastSend < LIVE_INTERVAL_MS)) return [];
    const n = pointCount(s);
    const msgs: AnnotMsg[] = [];
    if (s.tool === Tool.Arrow) msgs.push(chunkMsg(s, 0, false));
    else {
      // the chunk holding the last sent point may have grown: it goes again
      const from = Math.floor(Math.min(this.sent, n - 1) / CHUNK_POINTS);
      for (let c = from; c <= Math.floor((n - 1) / CHUNK_POINTS); c++) msgs.push(chunkMsg(s, c, false));
    }
    this.sent = n;
    this.lastSend = now;
    this.changed = false;
    return msgs;
  }

  /** Finishes the stroke in progress: it and all its chunks as final messages. */
  end(now: number): { stroke: Stroke; msgs: AnnotMsg[] } | null {
    const s = this.current;
    if (!s) return null;
    this.current = null;
    s.doneAt = now;
    const chunks = Math.max(1, Math.ceil(pointCount(s) / CHUNK_POINTS));
    const msgs: AnnotMsg[] = [];
    for (let c = 0; c < chunks; c++) msgs.push(chunkMsg(s, c, true));
    return { stroke: s, msgs };
  }
}
