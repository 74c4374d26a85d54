import { describe, expect, test } from 'vitest';
import type { DragDropEvent } from '../ipc/system';
import { fittedRect, hitPoint } from './geometry';
import { FileDrop } from './drop.svelte';

/** A 1000 × 500 view whose canvas shows a 4:3 picture letterboxed at x 166.7..833.3. */
function setUp() {
  const sent: [string[], number, number][] = [];
  const pic = fittedRect({ left: 0, top: 0, width: 1000, height: 500 }, 640, 480, 'fit');
  const drop = new FileDrop({
    map: (p) => {
      const rel = hitPoint(pic, p.x, p.y);
      return rel ? { rel, at: { x: p.x, y: p.y } } : null;
    },
    send: (paths, x, y) => sent.push([paths, x, y])
  });
  return { drop, sent };
}

const ev = (type: DragDropEvent['type'], x: number, y: number, paths: string[] = ['/home/u/a.txt']): DragDropEvent => ({
  type,
  paths,
  position: { x, y }
});

describe('file drop', () => {
  test('over the picture the marker follows the pointer; a drop sends the relative point', () => {
    const s = setUp();
    s.drop.onEvent(ev('enter', 500, 250));
    expect(s.drop.over).toEqual({ x: 500, y: 250 });
    s.drop.onEvent(ev('over', 500, 125, []));
    expect(s.drop.over).toEqual({ x: 500, y: 125 });
    s.drop.onEvent(ev('drop', 500, 125, ['/a', '/b']));
    expect(s.drop.over).toBeNull();
    expect(s.sent).toEqual([[['/a', '/b'], 0.5, 0.25]]);
  });

  test('on the letterbox the marker hides and a drop sends nothing', () => {
    const s = setUp();
    s.drop.onEvent(ev('enter', 500, 250));
    s.drop.onEvent(ev('over', 100, 250));
    expect(s.drop.over).toBeNull();
    s.drop.onEvent(ev('drop', 100, 250));
    expect(s.sent).toEqual([]);
  });

  test('a drag without paths shows no marker; leave clears the marker', () => {
    const s = setUp();
    s.drop.onEvent(ev('enter', 500, 250, []));
    s.drop.onEvent(ev('over', 500, 250, []));
    expect(s.drop.over).toBeNull();
    s.drop.onEvent(ev('drop', 500, 250, []));
    expect(s.sent).toEqual([]);
    s.drop.onEvent(ev('enter', 500, 250));
    s.drop.onEvent(ev('leave', 500, 250));
    expect(s.drop.over).toBeNull();
  });
});
