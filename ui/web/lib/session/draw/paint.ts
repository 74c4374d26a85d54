// Painting of annotation strokes onto a 2-D canvas, shared by the drawing layer of a session view
// and the host's annotation overlay window. Points are in reference units (0..65535) of the target
// rectangle, the fitted picture.
//
//   prepareCanvas(canvas, devicePixelRatio);
//   paint(ctx, { left, top, width, height }, strokes, labels);

import type { Rect } from '../geometry';
import { REF_MAX, Tool } from './strokes';

export interface PaintStroke {
  color: number;
  /** Thousandths of the target height (the highlighter factor already applied). */
  width: number;
  tool: number;
  /** Flat point lists in reference units; a stroke broken where a chunk is missing has several. */
  runs: number[][];
  alpha: number;
}

export interface PaintLabel {
  text: string;
  /** Reference units, like the points. */
  x: number;
  y: number;
  alpha: number;
}

/** The highlighter's opacity relative to its stroke's. */
export const HIGHLIGHTER_ALPHA = 0.38;
export const LABEL_FONT = '600 12px Inter, system-ui, sans-serif';
const LABEL_HEIGHT = 22;
const LABEL_OFFSET = 10;
const LABEL_PAD = 7;
const ARROW_SIDE = Math.PI / 7;

type Ctx = CanvasRenderingContext2D;

function rgba(rgb: number, alpha: number): string {
  return `rgba(${(rgb >> 16) & 255}, ${(rgb >> 8) & 255}, ${rgb & 255}, ${alpha})`;
}

/** Sizes the canvas to its CSS box at the device pixel ratio, clears it and scales to CSS pixels. */
export function prepareCanvas(canvas: HTMLCanvasElement, dpr: number): CanvasRenderingContext2D | null {
  const r = canvas.getBoundingClientRect();
  const w = Math.max(1, Math.round(r.width * dpr));
  const h = Math.max(1, Math.round(r.height * dpr));
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return ctx;
}

function paintArrow(ctx: Ctx, pts: [number, number][], lineWidth: number): void {
  if (pts.length < 2) return;
  const [x0, y0] = pts[0];
  const [x1, y1] = pts[pts.length - 1];
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.lineTo(x1, y1);
  ctx.stroke();
  const length = Math.hypot(x1 - x0, y1 - y0);
  if (length < 1) return;
  const head = Math.min(0.6 * length, Math.max(12, 4 * lineWidth));
  const angle = Math.atan2(y1 - y0, x1 - x0);
  ctx.beginPath();
  ctx.moveTo(x1, y1);
  ctx.lineTo(x1 - head * Math.cos(angle - ARROW_SIDE), y1 - head * Math.sin(angle - ARROW_SIDE));
  ctx.lineTo(x1 - head * Math.cos(angle + ARROW_SIDE), y1 - head * Math.sin(angle + ARROW_SIDE));
  ctx.closePath();
  ctx.fill();
}

function paintLine(ctx: Ctx, pts: [number, number][]): void {
  if (pts.length === 0) return;
  ctx.beginPath();
  ctx.moveTo(pts[0][0], pts[0][1]);
  // a single point: a tiny segment, so that the round cap shows a dot
  if (pts.length === 1) ctx.lineTo(pts[0][0] + 0.01, pts[0][1]);
  for (let i = 1; i < pts.length; i++) ctx.lineTo(pts[i][0], pts[i][1]);
  ctx.stroke();
}

function paintLabel(ctx: Ctx, at: [number, number], l: PaintLabel): void {
  ctx.save();
  ctx.globalAlpha = Math.max(0, Math.min(1, l.alpha));
  ctx.font = LABEL_FONT;
  const x = at[0] + LABEL_OFFSET;
  const y = at[1] + LABEL_OFFSET;
  const w = ctx.measureText(l.text).width + 2 * LABEL_PAD;
  ctx.fillStyle = 'rgba(6, 21, 36, 0.86)';
  ctx.beginPath();
  ctx.roundRect(x, y, w, LABEL_HEIGHT, LABEL_HEIGHT / 2);
  ctx.fill();
  ctx.fillStyle = '#fff';
  ctx.textBaseline = 'middle';
  ctx.fillText(l.text, x + LABEL_PAD, y + LABEL_HEIGHT / 2);
  ctx.restore();
}

/** Paints the strokes (and labels) into `target`; strokes with alpha 0 or less are skipped. */
export function paint(ctx: Ctx, target: Rect, strokes: readonly PaintStroke[], labels: readonly PaintLabel[] = []): void {
  const map = (x: number, y: number): [number, number] => [
    target.left + (x / REF_MAX) * target.width,
    target.top + (y / REF_MAX) * target.height
  ];
  const points = (run: number[]) => {
    const out: [number, number][] = [];
    for (let i = 0; i + 1 < run.length; i += 2) out.push(map(run[i], run[i + 1]));
    return out;
  };
  ctx.save();
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const s of strokes) {
    if (!(s.alpha > 0)) continue;
    const lineWidth = Math.max(1, (s.width / 1000) * target.height);
    const color = rgba(s.color, Math.min(1, s.alpha) * (s.tool === Tool.Highlighter ? HIGHLIGHTER_ALPHA : 1));
    ctx.lineWidth = lineWidth;
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    if (s.tool === Tool.Arrow) paintArrow(ctx, points(s.runs.flat()), lineWidth);
    else for (const run of s.runs) paintLine(ctx, points(run));
  }
  ctx.restore();
  for (const l of labels) if (l.alpha > 0) paintLabel(ctx, map(l.x, l.y), l);
}
