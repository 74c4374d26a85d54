// Where the picture lies inside a canvas, and pointer positions relative to it.
//
//   const pic = fittedRect(canvas.getBoundingClientRect(), 1920, 1080, 'fit');
//   relativePoint(pic, e.clientX, e.clientY)   // {x, y} in 0..1, clamped
//   hitPoint(pic, e.clientX, e.clientY)        // null outside the picture

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type FitMode = 'fit' | 'fill';

export interface Point {
  x: number;
  y: number;
}

/** The letterboxed picture of a `w` × `h` stream inside `r` (aspect kept) in fit mode; else `r`. */
export function fittedRect(r: Rect, w: number, h: number, fit: FitMode | string): Rect {
  if (fit !== 'fit' || !(w > 0) || !(h > 0)) return { left: r.left, top: r.top, width: r.width, height: r.height };
  // the limiting side keeps its exact length
  const byWidth = r.width / w <= r.height / h;
  const width = byWidth ? r.width : (w * r.height) / h;
  const height = byWidth ? (h * r.width) / w : r.height;
  return { left: r.left + (r.width - width) / 2, top: r.top + (r.height - height) / 2, width, height };
}

const clamp01 = (v: number): number => (v < 0 ? 0 : v > 1 ? 1 : v);

/** The point relative to `r`, each axis clamped to 0..1; undefined without area or a finite point. */
export function relativePoint(r: Rect, x: number, y: number): Point | undefined {
  if (!(r.width > 0) || !(r.height > 0) || !Number.isFinite(x) || !Number.isFinite(y)) return undefined;
  return { x: clamp01((x - r.left) / r.width), y: clamp01((y - r.top) / r.height) };
}

/** Whether the point lies inside `r`: left and top edges inclusive, right and bottom exclusive. */
export function insideRect(r: Rect, x: number, y: number): boolean {
  return x >= r.left && y >= r.top && x < r.left + r.width && y < r.top + r.height;
}

/** The unclamped relative point when it lies inside `r`, else null. */
export function hitPoint(r: Rect, x: number, y: number): Point | null {
  if (!(r.width > 0) || !(r.height > 0) || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  if (!insideRect(r, x, y)) return null;
  return { x: (x - r.left) / r.width, y: (y - r.top) / r.height };
}

/** The window size that shows a `w` × `h` stream without bars (native path window fitting). */
export function fittedWindowSize(
  inner: { width: number; height: number },
  screenElementHeight: number,
  w: number,
  h: number,
  availHeight: number | undefined
): { width: number; height: number } {
  const chrome = inner.height - screenElementHeight;
  const limit = Math.round(0.92 * (availHeight && availHeight > 0 ? availHeight : 1080));
  let height = Math.round(chrome + (inner.width * h) / w);
  let width = inner.width;
  if (height > limit) {
    height = limit;
    width = Math.round(((limit - chrome) * w) / h);
  }
  return { width, height };
}
