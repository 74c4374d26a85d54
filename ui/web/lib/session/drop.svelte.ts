// Local files dropped onto the remote screen of a session view. The shell reports a drag of files
// over the web view (enter, over, drop, leave, in page pixels); a drop onto the picture sends the
// files to the host with the point it landed on, a drop anywhere else does nothing.
//
//   const drop = new FileDrop({ map, send });
//   onDragDrop((e) => drop.onEvent(e));     // while dropping is possible
//   drop.over                               // where the marker goes, relative to the view

import type { DragDropEvent } from '../ipc/system';
import type { Point } from './geometry';

/** Where a page point falls: on the picture (`rel`, 0..1) and relative to the session view (`at`). */
export interface DropHit {
  rel: Point;
  at: Point;
}

export interface FileDropDeps {
  /** The page point mapped onto the picture; null off the picture or outside the view. */
  map: (page: Point) => DropHit | null;
  /** Sends the files to the host at the relative point; its failures are not shown. */
  send: (paths: string[], x: number, y: number) => void;
}

export class FileDrop {
  /** The marker position relative to the session view, or null when hidden. */
  over = $state<Point | null>(null);
  private carriesPaths = false;

  constructor(private readonly deps: FileDropDeps) {}

  onEvent(e: DragDropEvent): void {
    if (e.type === 'leave') return this.reset();
    if (e.type === 'enter') this.carriesPaths = e.paths.length > 0;
    const hasPaths = e.paths.length > 0 || (e.type === 'over' && this.carriesPaths);
    const hit = hasPaths ? this.deps.map(e.position) : null;
    if (e.type === 'drop') {
      this.reset();
      if (hit && e.paths.length > 0) this.deps.send(e.paths, hit.rel.x, hit.rel.y);
      return;
    }
    this.over = hit ? hit.at : null;
  }

  /** Clears the marker and the mark of the current drag (drag left, or dropping disabled). */
  reset(): void {
    this.over = null;
    this.carriesPaths = false;
  }
}
