import { describe, expect, test } from 'vitest';
import { demoInks, inkPaint, readInks, strokeAlpha } from './overlay';

const stroke = (fade_ms: number | null, over = {}) => ({ id: 1, color: 0xff3b30, width: 3, tool: 0, runs: [[0, 0, 100, 100]], fade_ms, ...over });

describe('annotation overlay', () => {
  test.each([
    [null, 99_999, 1],
    [1000, 0, 1],
    [1000, 400, 1],
    [1000, 700, 0.5],
    [1000, 1000, 0],
    [1000, 5000, 0],
    [300, 0, 0.5]
  ])('fade_ms %s after %d ms: alpha %d', (fade, elapsed, want) => {
    expect(strokeAlpha(fade, elapsed)).toBeCloseTo(want, 9);
  });

  test('labels: drawn at the tip with the alpha of the ink last stroke; none without a label or a tip', () => {
    const inks = readInks({
      inks: [
        { sid: 1, label: 'Dana', tip: [10, 20], strokes: [stroke(null), stroke(300)] },
        { sid: 2, label: 'Eli', tip: null, strokes: [stroke(null)] },
        { sid: 3, label: '', tip: [5, 5], strokes: [stroke(null)] },
        { sid: 4, label: 'Fay', tip: [1, 2], strokes: [] }
      ]
    });
    const { strokes, labels, fading } = inkPaint(inks, 0);
    expect(strokes.map((s) => s.alpha)).toEqual([1, 0.5, 1, 1]);
    expect(labels).toEqual([
      { text: 'Dana', x: 10, y: 20, alpha: 0.5 },
      { text: 'Fay', x: 1, y: 2, alpha: 0 }
    ]);
    expect(fading).toBe(true);
  });

  test('frames go on only while something fades', () => {
    const inks = readInks({ inks: [{ sid: 1, label: '', tip: null, strokes: [stroke(1000), stroke(null)] }] });
    expect(inkPaint(inks, 999).fading).toBe(true);
    expect(inkPaint(inks, 1000).fading).toBe(false);
    expect(inkPaint(demoInks(), 0).fading).toBe(false);
  });

  test('malformed payloads: a missing list is empty, broken strokes and values are left out', () => {
    expect(readInks(null)).toEqual([]);
    expect(readInks({})).toEqual([]);
    const [ink] = readInks({ inks: [{ sid: 7, label: 5, tip: ['x', 1], strokes: [{ id: 1 }, stroke(null, { runs: [[1, 'a', 2]], fade_ms: 'soon' })] }, 3] });
    expect(ink).toEqual({ sid: 7, label: '', tip: null, strokes: [{ ...stroke(null), runs: [[1, 2]] }] });
  });
});
