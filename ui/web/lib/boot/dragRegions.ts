// The drag-region collector. The main window has no system title bar, so the backend moves the
// window when a press lands in a reported area that no hole covers. Elements opt in with the
// attribute `data-drag-region`: "false" excludes one, "deep" makes only its interactive
// descendants holes, any other value makes every descendant a hole.
//
//   const stop = startDragRegions((report) => api.setDragAreas(report).catch(logged('drag regions: report')));

import type { DragReport, Rect } from '../ipc/types';

export const DRAG_ATTRIBUTE = 'data-drag-region';
/** Changes are gathered for this long before the regions are measured again. */
export const RECOLLECT_DELAY_MS = 200;

const INTERACTIVE = [
  'button',
  'a',
  'input',
  'select',
  'textarea',
  'label',
  'summary',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]:not([tabindex="-1"])',
  ...['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'].map((r) => `[role="${r}"]`)
].join(',');

function rectOf(el: Element): Rect | null {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return null;
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}

const isArea = (el: Element) => el.getAttribute(DRAG_ATTRIBUTE) !== 'false';

/** Measures every drag area and its holes under `root`. */
export function collectDragRegions(root: ParentNode = document): DragReport {
  const areas: Rect[] = [];
  const holes: Rect[] = [];
  for (const el of root.querySelectorAll(`[${DRAG_ATTRIBUTE}]`)) {
    if (!isArea(el)) continue;
    const rect = rectOf(el);
    if (!rect) continue;
    areas.push(rect);
    const deep = el.getAttribute(DRAG_ATTRIBUTE) === 'deep';
    for (const child of el.querySelectorAll(deep ? INTERACTIVE : '*')) {
      if (child.hasAttribute(DRAG_ATTRIBUTE) && isArea(child)) continue;
      const hole = rectOf(child);
      if (hole) holes.push(hole);
    }
  }
  return { areas, holes };
}

/**
 * Collects once at start and again `RECOLLECT_DELAY_MS` after changes (resizes, DOM changes
 * under the body); sends a report only when it differs from the last one sent.
 */
export function startDragRegions(send: (report: DragReport) => void, doc: Document = document): () => void {
  let last = '';
  let timer: ReturnType<typeof setTimeout> | null = null;
  const collect = () => {
    timer = null;
    const report = collectDragRegions(doc);
    const json = JSON.stringify(report);
    if (json === last) return;
    last = json;
    send(report);
  };
  const schedule = () => {
    if (timer === null) timer = setTimeout(collect, RECOLLECT_DELAY_MS);
  };
  const resize = new ResizeObserver(schedule);
  resize.observe(doc.documentElement);
  const mutation = new MutationObserver(schedule);
  mutation.observe(doc.body, { subtree: true, childList: true, attributes: true });
  const win = doc.defaultView;
  win?.addEventListener('resize', schedule);
  collect();
  return () => {
    if (timer !== null) clearTimeout(timer);
    resize.disconnect();
    mutation.disconnect();
    win?.removeEventListener('resize', schedule);
  };
}
