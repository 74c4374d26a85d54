// Drag-to-detach of a session tab: the release point decides.
//
//   dragDetaches({ x: 40, y: 60 }, { x: 40, y: 120 }, strip.getBoundingClientRect())

/** A release this far outside the strip (and this far from the press) detaches the tab. */
export const DETACH_DRAG_PX = 24;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** True when the pointer moved at least 24 px and was released more than 24 px outside `strip`. */
export function dragDetaches(start: { x: number; y: number }, end: { x: number; y: number }, strip: Rect): boolean {
  if (Math.hypot(end.x - start.x, end.y - start.y) < DETACH_DRAG_PX) return false;
  return (
    end.x < strip.left - DETACH_DRAG_PX ||
    end.x > strip.right + DETACH_DRAG_PX ||
    end.y < strip.top - DETACH_DRAG_PX ||
    end.y > strip.bottom + DETACH_DRAG_PX
  );
}
