// What the annotation overlay window paints: the inks of the sessions that draw on this screen,
// as the backend last sent them ("annot-ink"), with each fading stroke's opacity at a moment.
//
//   const { strokes, labels, fading } = inkPaint(readInks(payload), now - arrivedAt);
//   paint(ctx, wholeWindow, strokes, labels);

import type { PaintLabel, PaintStroke } from '../session/draw/paint';

/** A fading stroke keeps full strength until this long before it is gone. */
export const OVERLAY_FADE_OUT_MS = 600;

export interface StrokeView {
  id: number;
  color: number;
  width: number;
  tool: number;
  runs: number[][];
  /** Milliseconds left until faded out, counted from the event; null for a stroke that stays. */
  fade_ms: number | null;
}

export interface InkView {
  sid: number;
  label: string;
  tip: [number, number] | null;
  strokes: StrokeView[];
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function readStroke(v: unknown): StrokeView | null {
  const r = v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
  if (!r || !Array.isArray(r.runs)) return null;
  const runs = r.runs.filter(Array.isArray).map((run: unknown[]) => run.filter((x): x is number => num(x) !== null));
  return {
    id: num(r.id) ?? 0,
    color: num(r.color) ?? 0,
    width: num(r.width) ?? 0,
    tool: num(r.tool) ?? 0,
    runs,
    fade_ms: num(r.fade_ms)
  };
}

/** The inks of an `annot-ink` payload; malformed parts are left out, a missing list is empty. */
export function readInks(payload: unknown): InkView[] {
  const inks = payload && typeof payload === 'object' ? (payload as { inks?: unknown }).inks : null;
  if (!Array.isArray(inks)) return [];
  return inks.flatMap((v) => {
    const r = v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
    if (!r) return [];
    const tip = Array.isArray(r.tip) && num(r.tip[0]) !== null && num(r.tip[1]) !== null ? ([r.tip[0], r.tip[1]] as [number, number]) : null;
    const strokes = Array.isArray(r.strokes) ? r.strokes.map(readStroke).filter((s): s is StrokeView => s !== null) : [];
    return [{ sid: num(r.sid) ?? 0, label: typeof r.label === 'string' ? r.label : '', tip, strokes }];
  });
}

/** The opacity of a stroke `elapsed` ms after the event that carried it. */
export function strokeAlpha(fadeMs: number | null, elapsed: number): number {
  if (fadeMs === null) return 1;
  const left = fadeMs - elapsed;
  return left >= OVERLAY_FADE_OUT_MS ? 1 : Math.max(0, left / OVERLAY_FADE_OUT_MS);
}

/** The strokes and labels to paint, and whether anything still fades (another frame is due). */
export function inkPaint(inks: readonly InkView[], elapsed: number): { strokes: PaintStroke[]; labels: PaintLabel[]; fading: boolean } {
  const strokes: PaintStroke[] = [];
  const labels: PaintLabel[] = [];
  let fading = false;
  for (const ink of inks) {
    let last = 0;
    for (const s of ink.strokes) {
      const alpha = strokeAlpha(s.fade_ms, elapsed);
      if (s.fade_ms !== null && alpha > 0) fading = true;
      strokes.push({ color: s.color, width: s.width, tool: s.tool, runs: s.runs, alpha });
      last = alpha;
    }
    if (ink.label && ink.tip) labels.push({ text: ink.label, x: ink.tip[0], y: ink.tip[1], alpha: last });
  }
  return { strokes, labels, fading };
}

/** The preview's demonstration: one drawer's pen loop, highlighter wave and an arrow to the label. */
export function demoInks(): InkView[] {
  const loop: number[] = [];
  for (let i = 0; i <= 48; i++) {
    const a = (i / 48) * 2 * Math.PI;
    loop.push(Math.round(65535 * (0.3 + 0.1 * Math.cos(a))), Math.round(65535 * (0.35 + 0.12 * Math.sin(a))));
  }
  const wave: number[] = [];
  for (let i = 0; i <= 40; i++) {
    wave.push(Math.round(65535 * (0.15 + (0.4 * i) / 40)), Math.round(65535 * (0.68 + 0.03 * Math.sin((i / 40) * 4 * Math.PI))));
  }
  const tip: [number, number] = [Math.round(65535 * 0.62), Math.round(65535 * 0.46)];
  const arrow = [Math.round(65535 * 0.85), Math.round(65535 * 0.2), tip[0], tip[1]];
  return [
    {
      sid: 1,
      label: 'Dana',
      tip,
      strokes: [
        { id: 1, color: 0xff3b30, width: 3, tool: 0, runs: [loop], fade_ms: null },
        { id: 2, color: 0xffcc00, width: 21, tool: 1, runs: [wave], fade_ms: null },
        { id: 3, color: 0x5ae0f0, width: 7, tool: 2, runs: [arrow], fade_ms: null }
      ]
    }
  ];
}
