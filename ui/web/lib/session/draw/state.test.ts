import { describe, expect, test } from 'vitest';
import { ManualClock } from '../decoder-test-support';
import { DrawingState } from './state.svelte';
import { MAX_POINTS, Tool, WIDTH_THICK, toRef, type AnnotMsg, type AnnotStrokeMsg } from './strokes';

function setUp() {
  const clock = new ManualClock();
  clock.t = 10_000;
  const sent: AnnotMsg[] = [];
  const draw = new DrawingState((m) => sent.push(structuredClone(m)), {
    now: clock.now,
    timers: { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout }
  });
  draw.start();
  sent.length = 0;
  const strokes = () => sent.flatMap((m) => ('AnnotStroke' in m ? [m.AnnotStroke] : []));
  /** Draws a pen line of `n` points, one every 41 ms, along y = 0.5. */
  const line = (n: number, up = true) => {
    draw.down({ x: 0, y: 0.5 });
    for (let i = 1; i < n; i++) {
      clock.advance(41);
      draw.move({ x: i / 10_000, y: 0.5 }, 0);
    }
    if (up) draw.up();
  };
  return { clock, sent, draw, strokes, line };
}

const kinds = (msgs: AnnotMsg[]) => msgs.map((m) => Object.keys(m)[0]);

describe('drawing state', () => {
  test('start announces the fade mode', () => {
    const sent: AnnotMsg[] = [];
    const draw = new DrawingState((m) => sent.push(m), { now: () => 0 });
    draw.start();
    expect(sent).toEqual([{ AnnotFade: false }]);
    expect(draw.on).toBe(true);
  });

  test('a pen stroke of 100 points: live chunks 0, 1 and 2, then three final chunks (twice), chunk 2 of 4 points', () => {
    const s = setUp();
    s.line(100, false);
    const live = s.strokes().filter((m) => !m.done);
    expect([...new Set(live.map((m) => m.chunk))]).toEqual([0, 1, 2]);
    expect(live.every((m) => m.chunks === 0)).toBe(true);
    s.sent.length = 0;
    s.draw.up();
    const finals = (msgs: AnnotStrokeMsg[]) => msgs.filter((m) => m.done).map((m) => [m.chunk, m.chunks, m.pts.length / 2]);
    expect(finals(s.strokes())).toEqual([
      [0, 3, 48],
      [1, 3, 48],
      [2, 3, 4]
    ]);
    expect(kinds(s.sent).at(-1)).toBe('AnnotFade');
    s.clock.advance(300);
    expect(finals(s.strokes())).toEqual([
      [0, 3, 48],
      [1, 3, 48],
      [2, 3, 4],
      [0, 3, 48],
      [1, 3, 48],
      [2, 3, 4]
    ]);
  });

  test('live sends wait 40 ms unless forced; the chunk holding the last sent point goes again', () => {
    const s = setUp();
    s.draw.down({ x: 0, y: 0 });
    expect(s.strokes().map((m) => m.pts.length)).toEqual([2]);
    s.draw.move({ x: 0.1, y: 0 }, 0);
    expect(s.strokes().length).toBe(1);
    s.clock.advance(40);
    s.draw.tick();
    expect(s.strokes().map((m) => [m.chunk, m.pts.length])).toEqual([
      [0, 2],
      [0, 4]
    ]);
  });

  test('a stroke of 2064 points goes on as a new stroke from its last point; the first is sent as final', () => {
    const s = setUp();
    s.line(MAX_POINTS, false);
    const first = s.strokes()[0].id;
    s.sent.length = 0;
    s.clock.advance(41);
    s.draw.move({ x: 0.9, y: 0.9 }, 0);
    const out = s.strokes();
    const finals = out.filter((m) => m.done);
    expect(finals.every((m) => m.id === first && m.chunks === MAX_POINTS / 48)).toBe(true);
    expect(finals.length).toBe(MAX_POINTS / 48);
    const next = out.filter((m) => !m.done);
    expect(next.length).toBe(1);
    expect(next[0].id).toBe(first + 1);
    const last = toRef({ x: (MAX_POINTS - 1) / 10_000, y: 0.5 });
    expect(next[0].pts).toEqual([...last, ...toRef({ x: 0.9, y: 0.9 })]);
  });

  test('points closer than the minimum distance are dropped', () => {
    const s = setUp();
    s.draw.down({ x: 0.5, y: 0.5 });
    s.clock.advance(41);
    s.draw.move({ x: 0.5005, y: 0.5 }, 0.001);
    s.clock.advance(41);
    s.draw.move({ x: 0.502, y: 0.5 }, 0.001);
    s.draw.up();
    expect(s.strokes().at(-2)!.pts.length).toBe(4);
  });

  test('an arrow always sends chunk 0 with two points; a move replaces the end point', () => {
    const s = setUp();
    s.draw.tool = Tool.Arrow;
    s.draw.down({ x: 0.1, y: 0.1 });
    for (const x of [0.3, 0.5, 0.7]) {
      s.clock.advance(41);
      s.draw.move({ x, y: 0.2 }, 0.01);
    }
    s.draw.up();
    const moved = s.strokes().slice(1);
    expect(moved.every((m) => m.chunk === 0 && m.pts.length === 4 && m.tool === Tool.Arrow)).toBe(true);
    expect(moved.at(-1)!.pts).toEqual([...toRef({ x: 0.1, y: 0.1 }), ...toRef({ x: 0.7, y: 0.2 })]);
    expect(moved.at(-1)!.chunks).toBe(1);
  });

  test('highlighter thick is sent with width 21; (0.5, 0.25) is sent as 32768, 16384', () => {
    const s = setUp();
    s.draw.tool = Tool.Highlighter;
    s.draw.width = WIDTH_THICK;
    s.draw.down({ x: 0.5, y: 0.25 });
    expect(s.strokes()[0]).toMatchObject({ width: 21, tool: Tool.Highlighter, pts: [32768, 16384] });
    expect(toRef({ x: Number.NaN, y: 2 })).toEqual([0, 65535]);
  });

  test('undo twice removes the two newest strokes and sends two AnnotUndo, each twice', () => {
    const s = setUp();
    for (let i = 0; i < 3; i++) s.line(3);
    s.clock.advance(300);
    s.sent.length = 0;
    s.draw.undo();
    s.draw.undo();
    s.clock.advance(300);
    expect(s.sent).toEqual([{ AnnotUndo: { id: 3 } }, { AnnotUndo: { id: 2 } }, { AnnotUndo: { id: 3 } }, { AnnotUndo: { id: 2 } }]);
    expect(s.draw.strokes.map((x) => x.id)).toEqual([1]);
  });

  test('clear with nothing sends nothing; clear during a stroke finishes it and clears it too', () => {
    const s = setUp();
    s.draw.clear();
    s.draw.undo();
    s.clock.advance(300);
    expect(s.sent).toEqual([]);
    s.line(5, false);
    s.sent.length = 0;
    s.draw.clear();
    expect(kinds(s.sent)).toEqual(['AnnotStroke', 'AnnotFade', 'AnnotClear']);
    expect(s.sent.at(-1)).toEqual({ AnnotClear: { upto: 1 } });
    expect(s.draw.strokes).toEqual([]);
    expect(s.draw.drawing).toBe(false);
  });

  test('fade on with three strokes: full until 2.4 s, fading after, all gone at 3 s', () => {
    const s = setUp();
    for (let i = 0; i < 3; i++) s.line(3);
    s.clock.advance(5000);
    expect(s.draw.paintList()).toMatchObject({ fading: false });
    s.sent.length = 0;
    s.draw.setFade(true);
    s.draw.setFade(true);
    expect(s.sent).toEqual([{ AnnotFade: true }]);
    s.clock.advance(2400);
    let p = s.draw.paintList();
    expect(p.fading).toBe(true);
    expect(p.list.map((x) => x.alpha)).toEqual([1, 1, 1]);
    s.clock.advance(300);
    p = s.draw.paintList();
    expect(p.list.map((x) => x.alpha)).toEqual([0.5, 0.5, 0.5]);
    s.clock.advance(300);
    p = s.draw.paintList();
    expect(p).toEqual({ list: [], fading: false });
    expect(s.draw.strokes).toEqual([]);
  });

  test('the paint list holds the stroke in progress last with full alpha, highlighter widths tripled', () => {
    const s = setUp();
    s.line(2);
    s.draw.tool = Tool.Highlighter;
    s.draw.down({ x: 0.2, y: 0.2 });
    const { list } = s.draw.paintList();
    expect(list.map((x) => [x.tool, x.width, x.alpha, x.runs[0].length])).toEqual([
      [Tool.Pen, 3, 1, 4],
      [Tool.Highlighter, 9, 1, 2]
    ]);
  });

  test('presses while off draw nothing; stop finishes the stroke; dispose cancels the repeats', () => {
    const s = setUp();
    s.line(4, false);
    s.draw.stop();
    expect(s.draw.on).toBe(false);
    expect(s.strokes().some((m) => m.done)).toBe(true);
    const before = s.sent.length;
    s.draw.down({ x: 0.1, y: 0.1 });
    expect(s.sent.length).toBe(before);
    s.draw.dispose();
    s.clock.advance(1000);
    expect(s.sent.length).toBe(before);
  });
});
