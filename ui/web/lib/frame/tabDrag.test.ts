import { describe, expect, it } from 'vitest';
import { dragDetaches } from './tabDrag';

const strip = { left: 0, top: 40, right: 1200, bottom: 74 };

describe('dragDetaches', () => {
  it.each([
    ['30 px down, inside the strip plus 24 px', { x: 100, y: 57 }, { x: 100, y: 87 }, false],
    ['released on the edge of the margin', { x: 100, y: 57 }, { x: 100, y: 98 }, false],
    ['released 25 px below the strip', { x: 100, y: 57 }, { x: 100, y: 99 }, true],
    ['released 25 px above the strip', { x: 100, y: 57 }, { x: 100, y: 15 }, true],
    ['released past the right end', { x: 1190, y: 57 }, { x: 1225, y: 57 }, true],
    ['outside but hardly moved', { x: 100, y: 95 }, { x: 100, y: 100 }, false]
  ])('%s', (_, start, end, detaches) => expect(dragDetaches(start, end, strip)).toBe(detaches));
});
