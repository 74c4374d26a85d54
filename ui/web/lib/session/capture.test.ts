import { describe, expect, test } from 'vitest';
import { InputCapture, type CaptureCanvas, type CaptureCommands, type CaptureEnv, type CaptureOptions, type DragOutMachine } from './capture.svelte';
import { ManualClock } from './decoder-test-support';
import { DragOut } from './dragout';
import { KEY_CODES } from './keys';

type Call = [string, ...unknown[]];

/** Lets every command answered so far be followed by the ones queued behind it. */
const settle = () => new Promise<void>((done) => setTimeout(done, 0));

function recorder(answers: Partial<Record<keyof CaptureCommands, () => Promise<unknown>>> = {}) {
  const calls: Call[] = [];
  const cmd = new Proxy({} as CaptureCommands, {
    get: (_t, name: string) =>
      (...args: unknown[]) => {
        calls.push([name, ...args]);
        const answer = answers[name as keyof CaptureCommands];
        return answer ? answer() : Promise.resolve(null);
      }
  });
  return { calls, cmd };
}

function fakeCanvas(rect = { left: 0, top: 0, width: 1000, height: 800 }) {
  const listeners = new Map<string, Set<(e: Event) => void>>();
  const canvas: CaptureCanvas & { focused: number; captured: Set<number>; fire(type: string): void } = {
    focused: 0,
    captured: new Set(),
    clientHeight: rect.height,
    getBoundingClientRect: () => rect,
    focus: () => void canvas.focused++,
    setPointerCapture: (id) => void canvas.captured.add(id),
    releasePointerCapture: (id) => void canvas.captured.delete(id),
    addEventListener: (type, fn) => {
      if (!listeners.has(type)) listeners.set(type, new Set());
      listeners.get(type)!.add(fn);
    },
    removeEventListener: (type, fn) => void listeners.get(type)?.delete(fn),
    fire: (type) => listeners.get(type)?.forEach((fn) => fn(new Event(type)))
  };
  return canvas;
}

function setUp(over: Partial<CaptureOptions> = {}, answers = {}, machine?: (now: () => number) => DragOutMachine) {
  const clock = new ManualClock();
  const frames: (() => void)[] = [];
  const target = new EventTarget();
  const canvas = fakeCanvas();
  const opts: CaptureOptions = {
    playId: 5,
    canControl: true,
    wsPort: 4000,
    native: false,
    mode: 'remote',
    canvas,
    streamW: 1000,
    streamH: 800,
    fitMode: 'fit',
    dragOut: false,
    ...over
  };
  const env: CaptureEnv = {
    now: clock.now,
    requestFrame: (fn) => frames.push(fn),
    cancelFrame: () => frames.splice(0),
    target,
    observeSize: () => () => {}
  };
  const { calls, cmd } = recorder(answers);
  const capture = new InputCapture(() => opts, cmd, machine?.(clock.now), env);
  const frame = () => {
    const due = frames.splice(0);
    due.forEach((fn) => fn());
  };
  const key = (type: 'keydown' | 'keyup', code: string, key: string, mods: Partial<Record<string, boolean>> = {}) => {
    const e = Object.assign(new Event(type, { cancelable: true }), {
      code,
      key,
      ctrlKey: !!mods.ctrl,
      shiftKey: !!mods.shift,
      altKey: !!mods.alt,
      metaKey: !!mods.meta,
      getModifierState: (name: string) => name === 'AltGraph' && !!mods.altGraph
    });
    target.dispatchEvent(e);
    return e;
  };
  const pointer = (x: number, y: number, button = 0) => ({ clientX: x, clientY: y, button, pointerId: 1, preventDefault() {} });
  const inputs = () => calls.filter(([n]) => n === 'inputKey' || n === 'inputChar' || n === 'emitLeave');
  return { clock, frames, target, canvas, opts, calls, capture, frame, key, pointer, inputs };
}

type KeyStep = ['down' | 'up', string, string, Partial<Record<string, boolean>>?];

const A_DOWN: KeyStep = ['down', 'KeyA', 'a'];
const KEY_CASES: { name: string; mode?: 'remote' | 'game'; steps: KeyStep[]; sent: Call[] }[] = [
  { name: 'a types a character, nothing on release', steps: [A_DOWN, ['up', 'KeyA', 'a']], sent: [['inputChar', 5, 'a']] },
  {
    name: 'Shift+A: 42 down, "A", 42 up',
    steps: [['down', 'ShiftLeft', 'Shift', { shift: true }], ['down', 'KeyA', 'A', { shift: true }], ['up', 'KeyA', 'A', { shift: true }], ['up', 'ShiftLeft', 'Shift']],
    sent: [['inputKey', 5, 42, true], ['inputChar', 5, 'A'], ['inputKey', 5, 42, false]]
  },
  {
    name: 'Ctrl+C goes as codes',
    steps: [['down', 'ControlLeft', 'Control', { ctrl: true }], ['down', 'KeyC', 'c', { ctrl: true }], ['up', 'KeyC', 'c', { ctrl: true }], ['up', 'ControlLeft', 'Control']],
    sent: [['inputKey', 5, 29, true], ['inputKey', 5, 46, true], ['inputKey', 5, 46, false], ['inputKey', 5, 29, false]]
  },
  {
    name: 'dead acute then E composes é',
    steps: [['down', 'Equal', 'Dead'], ['up', 'Equal', 'Dead'], ['down', 'KeyE', 'é'], ['up', 'KeyE', 'e']],
    sent: [['inputChar', 5, 'é']]
  },
  {
    name: 'dead key then Space sends the accent',
    steps: [['down', 'Equal', 'Dead'], ['up', 'Equal', 'Dead'], ['down', 'Space', '´'], ['up', 'Space', ' ']],
    sent: [['inputChar', 5, '´']]
  },
  {
    name: 'a modifier does not end the dead-key sequence',
    steps: [['down', 'Equal', 'Dead'], ['down', 'ShiftLeft', 'Shift', { shift: true }], ['down', 'KeyE', 'É', { shift: true }], ['up', 'ShiftLeft', 'Shift']],
    sent: [['inputKey', 5, 42, true], ['inputChar', 5, 'É'], ['inputKey', 5, 42, false]]
  },
  {
    name: 'AltGr+Q types @ (AltGraph is no shortcut)',
    steps: [['down', 'AltRight', 'AltGraph', { altGraph: true }], ['down', 'KeyQ', '@', { altGraph: true, alt: true }], ['up', 'KeyQ', '@'], ['up', 'AltRight', 'AltGraph']],
    sent: [['inputKey', 5, 100, true], ['inputChar', 5, '@'], ['inputKey', 5, 100, false]]
  },
  {
    name: 'game mode sends codes only',
    mode: 'game',
    steps: [['down', 'ShiftLeft', 'Shift', { shift: true }], ['down', 'KeyA', 'A', { shift: true }], ['up', 'KeyA', 'A'], ['down', 'Equal', 'Dead'], ['up', 'ShiftLeft', 'Shift']],
    sent: [['inputKey', 5, 42, true], ['inputKey', 5, 30, true], ['inputKey', 5, 30, false], ['inputKey', 5, 13, true], ['inputKey', 5, 42, false]]
  },
  {
    name: 'Enter, Backspace, Tab and arrows are codes; PrintScreen sends nothing; Space is a code',
    steps: [['down', 'Enter', 'Enter'], ['down', 'Backspace', 'Backspace'], ['down', 'Tab', '\t'], ['down', 'ArrowLeft', 'ArrowLeft'], ['down', 'PrintScreen', 'PrintScreen'], ['down', 'Space', ' ']],
    sent: [['inputKey', 5, 28, true], ['inputKey', 5, 14, true], ['inputKey', 5, 15, true], ['inputKey', 5, 105, true], ['inputKey', 5, 57, true]]
  },
  {
    name: 'a key without a code still types its character',
    steps: [['down', 'IntlBackslash', '<'], ['up', 'IntlBackslash', '<']],
    sent: [['inputChar', 5, '<']]
  },
  {
    name: 'Ctrl let go while A repeats: 30 up, then the character',
    steps: [['down', 'ControlLeft', 'Control', { ctrl: true }], ['down', 'KeyA', 'a', { ctrl: true }], ['up', 'ControlLeft', 'Control'], A_DOWN, ['up', 'KeyA', 'a']],
    sent: [['inputKey', 5, 29, true], ['inputKey', 5, 30, true], ['inputKey', 5, 29, false], ['inputKey', 5, 30, false], ['inputChar', 5, 'a']]
  }
];

describe('keys', () => {
  test('the key-code table', () => {
    expect(KEY_CODES.size).toBe(102);
    const spots: [string, number][] = [['Escape', 1], ['Digit0', 11], ['Enter', 28], ['KeyA', 30], ['Space', 57], ['F10', 68], ['NumpadDecimal', 83], ['F12', 88], ['AltRight', 100], ['Delete', 111], ['ContextMenu', 127]];
    for (const [code, n] of spots) expect(KEY_CODES.get(code)).toBe(n);
  });

  for (const c of KEY_CASES) {
    test(c.name, async () => {
      const s = setUp({ mode: c.mode ?? 'remote' });
      s.capture.startControl();
      for (const [dir, code, key, mods] of c.steps) s.key(dir === 'down' ? 'keydown' : 'keyup', code, key, mods);
      await settle();
      expect(s.inputs()).toEqual(c.sent);
    });
  }

  const CHORDS: { name: string; key: [string, string, Partial<Record<string, boolean>>]; leave: boolean }[] = [
    { name: 'Ctrl+Shift+F12', key: ['F12', 'F12', { ctrl: true, shift: true }], leave: false },
    { name: 'Meta+Shift+F12', key: ['F12', 'F12', { meta: true, shift: true }], leave: false },
    { name: 'Ctrl+Alt+Z', key: ['KeyZ', 'z', { ctrl: true, alt: true }], leave: false },
    { name: 'Ctrl+Shift+Q', key: ['KeyQ', 'Q', { ctrl: true, shift: true }], leave: true }
  ];
  for (const chord of CHORDS) {
    test(`${chord.name} releases everything and stops control${chord.leave ? ', with kbd-leave' : ''}`, async () => {
      const s = setUp();
      s.capture.startControl();
      s.capture.onDown(s.pointer(10, 10));
      s.capture.onUp(s.pointer(10, 10));
      s.capture.onDown(s.pointer(10, 10, 2));
      s.key('keydown', 'ControlLeft', 'Control', { ctrl: true });
      s.key('keydown', 'ShiftLeft', 'Shift', { shift: true });
      const e = s.key('keydown', chord.key[0], chord.key[1], chord.key[2]);
      expect(e.defaultPrevented).toBe(true);
      expect(s.capture.controlling).toBe(false);
      expect(s.capture.held()).toEqual({ keys: [], buttons: [] });
      await settle();
      const after = s.calls.slice(s.calls.findIndex(([n]) => n === 'kbdCaptureStop'));
      expect(after).toContainEqual(['inputKey', 5, 29, false]);
      expect(after).toContainEqual(['inputKey', 5, 42, false]);
      expect(after).toContainEqual(['inputButton', 5, 1, false]);
      expect(s.calls.filter(([n]) => n === 'emitLeave').length).toBe(chord.leave ? 1 : 0);
      // nothing of the chord's last key went out
      const code = KEY_CODES.get(chord.key[0]);
      expect(s.calls.some(([n, , c]) => n === 'inputKey' && c === code)).toBe(false);
      // listeners are gone
      s.key('keydown', 'KeyA', 'a');
      await settle();
      expect(s.calls.some(([n]) => n === 'inputChar')).toBe(false);
    });
  }

  test('a release from the app stops control of an in-page view, not of the native player', async () => {
    for (const native of [false, true]) {
      const s = setUp({ native });
      s.capture.startControl();
      s.key('keydown', 'ShiftLeft', 'Shift', { shift: true });
      s.capture.onReleased();
      expect(s.capture.controlling).toBe(native);
      await settle();
      if (!native) expect(s.calls).toContainEqual(['inputKey', 5, 42, false]);
    }
  });

  test('property: random key and button sequences leave nothing held after stopControl', async () => {
    const codes = ['ControlLeft', 'ShiftLeft', 'AltLeft', 'AltRight', 'KeyA', 'KeyQ', 'Equal', 'Space', 'Enter', 'F5', 'IntlBackslash'];
    const keysFor: Record<string, string[]> = {
      ControlLeft: ['Control'], ShiftLeft: ['Shift'], AltLeft: ['Alt'], AltRight: ['AltGraph'], KeyA: ['a', 'A'], KeyQ: ['q', '@'],
      Equal: ['=', 'Dead'], Space: [' '], Enter: ['Enter'], F5: ['F5'], IntlBackslash: ['<']
    };
    let seed = 99;
    const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x80000000);
    const pick = <T>(xs: T[]) => xs[Math.floor(random() * xs.length)];
    for (let round = 0; round < 300; round++) {
      const s = setUp({ mode: random() < 0.5 ? 'remote' : 'game' });
      s.capture.startControl();
      const down = new Map<number, boolean>();
      for (let i = 0; i < 30; i++) {
        const r = random();
        if (r < 0.15) {
          const b = pick([0, 1, 2]);
          if (random() < 0.5) s.capture.onDown(s.pointer(50, 50, b));
          else s.capture.onUp(s.pointer(50, 50, b));
        } else {
          const code = pick(codes);
          const mods = { ctrl: random() < 0.2, shift: random() < 0.3, alt: random() < 0.1, altGraph: random() < 0.1 };
          s.key(random() < 0.6 ? 'keydown' : 'keyup', code, pick(keysFor[code]), mods);
        }
      }
      await s.capture.stopControl();
      await settle();
      expect(s.capture.held()).toEqual({ keys: [], buttons: [] });
      // every key and button sent down was sent up again
      for (const [name, , what, isDown] of s.calls) {
        if (name === 'inputKey') down.set(what as number, isDown as boolean);
        if (name === 'inputButton') down.set(1000 + (what as number), isDown as boolean);
      }
      for (const [what, isDown] of down) expect([what, isDown]).toEqual([what, false]);
    }
  });
});

describe('pointer', () => {
  test('the first click takes control and is swallowed; its position goes on the next frame', async () => {
    const s = setUp();
    s.capture.onDown(s.pointer(500, 400));
    expect(s.capture.controlling).toBe(true);
    expect(s.canvas.focused).toBe(1);
    s.capture.onUp(s.pointer(500, 400));
    expect(s.calls.some(([n]) => n === 'inputButton' || n === 'inputPointer')).toBe(false);
    expect(s.calls.map(([n]) => n)).toEqual(['kbdCaptureArea', 'confinePointer', 'kbdCaptureStart']);
    expect(s.calls[2]).toEqual(['kbdCaptureStart', 5, false]);
    s.frame();
    expect(s.calls.filter(([n]) => n === 'inputPointer')).toEqual([['inputPointer', 5, 0.5, 0.5]]);
    // the next press goes out with its position first
    s.clock.advance(10);
    s.capture.onDown(s.pointer(250, 200, 1));
    await settle();
    expect(s.calls.slice(-2)).toEqual([['inputPointer', 5, 0.25, 0.25], ['inputButton', 5, 2, true]]);
  });

  test('100 moves within 10 ms send at most 3 pointer commands, plus one per frame with the last position', async () => {
    const s = setUp();
    s.capture.startControl();
    for (let i = 0; i < 100; i++) {
      s.capture.onMove(s.pointer(i * 10, 0));
      s.clock.advance(0.1);
    }
    await settle();
    const fromEvents = s.calls.filter(([n]) => n === 'inputPointer').length;
    expect(fromEvents).toBeLessThanOrEqual(3);
    s.frame();
    s.frame();
    await settle();
    const all = s.calls.filter(([n]) => n === 'inputPointer');
    expect(all.length).toBe(fromEvents + 1);
    expect(all[all.length - 1]).toEqual(['inputPointer', 5, 0.99, 0]);
  });

  test('input commands go one at a time in call order, each once the one before it is answered; a waiting move takes the newest position', async () => {
    // The backend runs each command as a task of its own: sent together, a press could reach the
    // host before the move to its place. Each answer here comes only when the test gives it; the
    // second command fails, which holds nothing up.
    const answers: { ok: () => void; fail: (e: unknown) => void }[] = [];
    const later = () => new Promise<unknown>((ok, fail) => answers.push({ ok: () => ok(null), fail }));
    const s = setUp({}, { inputPointer: later, inputButton: later, inputKey: later });
    s.capture.startControl();
    const steps: (() => void)[] = [
      () => s.capture.onMove(s.pointer(100, 80)),
      () => s.capture.onDown(s.pointer(200, 160)),
      () => s.capture.onMove(s.pointer(300, 240)),
      () => s.capture.onMove(s.pointer(400, 320)),
      () => s.capture.onUp(s.pointer(400, 320)),
      () => s.key('keydown', 'ControlLeft', 'Control', { ctrl: true })
    ];
    for (const step of steps) {
      s.clock.advance(10);
      step();
    }
    const want: Call[] = [
      ['inputPointer', 5, 0.1, 0.1],
      ['inputPointer', 5, 0.2, 0.2],
      ['inputButton', 5, 0, true],
      ['inputPointer', 5, 0.4, 0.4],
      ['inputButton', 5, 0, false],
      ['inputKey', 5, 29, true]
    ];
    const inputs = () => s.calls.filter(([n]) => n.startsWith('input'));
    for (let n = 1; n <= want.length; n++) {
      await settle();
      expect(inputs()).toEqual(want.slice(0, n));
      const answer = answers.shift()!;
      if (n === 2) answer.fail('the play is gone');
      else answer.ok();
    }
    await settle();
    expect(inputs()).toEqual(want);
  });

  test('wheel: three lines send one scroll of 120 on the next frame; pages use the canvas height', async () => {
    const s = setUp();
    s.capture.startControl();
    for (let i = 0; i < 3; i++) s.capture.onWheel({ deltaX: 0, deltaY: 1, deltaMode: 1, preventDefault() {} });
    expect(s.calls.some(([n]) => n === 'inputScroll')).toBe(false);
    s.frame();
    s.frame();
    expect(s.calls.filter(([n]) => n === 'inputScroll')).toEqual([['inputScroll', 5, 0, 120]]);
    s.capture.onWheel({ deltaX: -1, deltaY: 0, deltaMode: 2, preventDefault() {} });
    s.capture.onWheel({ deltaX: 3, deltaY: 0, deltaMode: 0, preventDefault() {} });
    s.frame();
    await settle();
    expect(s.calls.filter(([n]) => n === 'inputScroll')[1]).toEqual(['inputScroll', 5, -797, 0]);
  });

  test('buttons: main 0, secondary 1, auxiliary 2; back and forward send nothing', async () => {
    const s = setUp();
    s.capture.startControl();
    for (const dom of [0, 2, 1, 3, 4]) {
      s.capture.onDown(s.pointer(100, 100, dom));
      s.capture.onUp(s.pointer(100, 100, dom));
    }
    await settle();
    expect(s.calls.filter(([n]) => n === 'inputButton')).toEqual([
      ['inputButton', 5, 0, true], ['inputButton', 5, 0, false],
      ['inputButton', 5, 1, true], ['inputButton', 5, 1, false],
      ['inputButton', 5, 2, true], ['inputButton', 5, 2, false]
    ]);
  });

  test('a press on the letterbox bar goes with the nearest edge position', async () => {
    const s = setUp({ streamW: 1920, streamH: 1080 });
    s.capture.startControl();
    s.capture.onDown(s.pointer(500, 10));
    s.capture.onUp(s.pointer(500, 10));
    s.clock.advance(10);
    s.capture.onDown(s.pointer(250, 790));
    await settle();
    const sent = s.calls.filter(([n]) => n === 'inputPointer').map(([, , x, y]) => [(x as number).toFixed(6), y]);
    expect(sent).toEqual([['0.500000', 0], ['0.250000', 1]]);
  });

  test('blur releases held keys and buttons and the confinement; focus confines again', async () => {
    const s = setUp();
    s.capture.startControl();
    s.capture.onDown(s.pointer(10, 10));
    s.capture.onUp(s.pointer(10, 10));
    s.capture.onDown(s.pointer(10, 10));
    s.key('keydown', 'ControlLeft', 'Control', { ctrl: true });
    await settle();
    const before = s.calls.length;
    s.target.dispatchEvent(new Event('blur'));
    await settle();
    const after = s.calls.slice(before);
    expect(after.filter(([n]) => n.startsWith('input'))).toEqual([['inputButton', 5, 0, false], ['inputKey', 5, 29, false]]);
    expect(after.filter(([n]) => !n.startsWith('input'))).toEqual([['confinePointer', false]]);
    expect(s.capture.controlling).toBe(true);
    s.target.dispatchEvent(new Event('focus'));
    expect(s.calls[s.calls.length - 1]).toEqual(['confinePointer', true]);
    s.canvas.fire('pointerenter');
    s.canvas.fire('pointerleave');
    expect(s.calls.slice(-2)).toEqual([['kbdCapturePointer', true], ['kbdCapturePointer', false]]);
  });

  test('a refused capture start stops control; a start answered after the stop is undone', async () => {
    const refused = setUp({}, { kbdCaptureStart: () => Promise.reject('Focus the session window to take control') });
    refused.capture.startControl();
    expect(refused.capture.controlling).toBe(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(refused.capture.controlling).toBe(false);

    let answer: () => void = () => {};
    const slow = setUp({}, { kbdCaptureStart: () => new Promise<void>((r) => (answer = r)) });
    slow.capture.startControl();
    await slow.capture.stopControl();
    answer();
    await Promise.resolve();
    await Promise.resolve();
    expect(slow.calls.filter(([n]) => n === 'kbdCaptureStop').length).toBe(2);
  });

  test('control needs a port or the native remote path, and the host allowing it', () => {
    const cases: [Partial<CaptureOptions>, boolean][] = [
      [{}, true],
      [{ canControl: false }, false],
      [{ wsPort: 0 }, false],
      [{ wsPort: 0, native: true }, true],
      [{ wsPort: 0, native: true, mode: 'game' }, false]
    ];
    for (const [over, can] of cases) {
      const s = setUp(over);
      s.capture.startControl();
      expect(s.capture.controlling).toBe(can);
      if (over.native && can) expect(s.calls.some(([n]) => n === 'kbdEngage')).toBe(true);
    }
  });

  test('with no play id yet nothing goes out, and held sets are only emptied', async () => {
    const s = setUp({ playId: -1 });
    s.capture.startControl();
    s.capture.onDown(s.pointer(10, 10));
    s.capture.onDown(s.pointer(10, 10));
    s.key('keydown', 'ControlLeft', 'Control', { ctrl: true });
    s.frame();
    await s.capture.stopControl();
    expect(s.calls.filter(([n]) => n.startsWith('input') || n.startsWith('kbdCaptureSt'))).toEqual([]);
    expect(s.capture.held()).toEqual({ keys: [], buttons: [] });
  });
});

describe('drag-out', () => {
  /** In control with drag-out offered; the 1000 × 400 picture leaves bars of 200 px above and below. */
  function dragSetUp(answer = true) {
    const s = setUp({ streamW: 1000, streamH: 400, dragOut: true }, { dragOut: () => Promise.resolve(answer) }, (now) => new DragOut(now));
    s.capture.startControl();
    const sent = () => s.calls.filter(([n]) => n.startsWith('drag') || n === 'inputButton');
    /** Press on the picture, then drag onto the bar above it. */
    const dragOff = async () => {
      s.capture.onDown(s.pointer(500, 400));
      await settle();
      s.capture.onMove(s.pointer(500, 100));
      await settle();
    };
    return { ...s, sent, dragOff };
  }

  test('a drag off the picture asks once; the native drag swallows the release; the end releases on the host', async () => {
    const s = dragSetUp();
    await s.dragOff();
    s.capture.onMove(s.pointer(500, 50));
    await settle();
    expect(s.calls.filter(([n]) => n === 'dragOut')).toEqual([['dragOut', 5]]);
    s.capture.onDragOutStarted();
    s.capture.onUp(s.pointer(500, 50));
    expect(s.sent()).toEqual([['inputButton', 5, 0, true], ['dragOut', 5]]);
    s.capture.onDragOutEnded({ seq: 3, dropped: true, x: 2000, y: 50 });
    await settle();
    expect(s.sent().slice(-1)).toEqual([['dragOutEnd', 5, 3, true, true]]);
  });

  test.each([
    [999, true],
    [1000, false]
  ])('a release %d ms after the end: swallowed %s, and only once', async (after, swallowed) => {
    const s = dragSetUp();
    await s.dragOff();
    s.capture.onDragOutStarted();
    s.capture.onDragOutEnded({ seq: 1, dropped: true, x: 2000, y: 50 });
    await settle();
    const before = s.sent().length;
    s.clock.advance(after);
    s.capture.onUp(s.pointer(500, 400));
    expect(s.sent().length).toBe(swallowed ? before : before + 1);
    s.capture.onUp(s.pointer(500, 400));
    expect(s.sent().slice(-1)).toEqual([['inputButton', 5, 0, false]]);
  });

  test('a drag brought back over the video ends on the host: release false, then pointer and button up there', async () => {
    const s = dragSetUp();
    await s.dragOff();
    s.capture.onDragOutStarted();
    s.capture.onDragOutEnded({ seq: 7, dropped: false, x: 250, y: 300 });
    await settle();
    expect(s.calls.slice(-3)).toEqual([
      ['dragOutEnd', 5, 7, false, false],
      ['inputPointer', 5, 0.25, 0.25],
      ['inputButton', 5, 0, false]
    ]);
  });

  test('a release off the picture while asking or armed cancels the drag; over the picture it is a button-up', async () => {
    for (const answer of [true, false]) {
      const s = dragSetUp(answer);
      await s.dragOff();
      s.capture.onUp(s.pointer(500, 100));
      // refused (state none): the release goes to the host as usual
      expect(s.sent().slice(-1)).toEqual(answer ? [['dragOutCancel', 5, true]] : [['inputButton', 5, 0, false]]);
    }
    const s = dragSetUp();
    await s.dragOff();
    s.capture.onUp(s.pointer(500, 400));
    expect(s.sent().slice(-1)).toEqual([['inputButton', 5, 0, false]]);
  });

  test.each([
    ['native', true, [] as unknown[]],
    ['armed', false, [['dragOutCancel', 5, true]]],
    ['none', false, [['inputButton', 5, 0, false]]],
    ['idle', false, [['inputButton', 5, 0, false]]]
  ])('blur with the left button held while %s', async (state, native, want) => {
    const s = dragSetUp(state !== 'none');
    if (state === 'idle') s.capture.onDown(s.pointer(500, 400));
    else await s.dragOff();
    if (native) s.capture.onDragOutStarted();
    await settle();
    const before = s.sent().length;
    s.target.dispatchEvent(new Event('blur'));
    await settle();
    expect(s.sent().slice(before)).toEqual(want);
  });

  test('asking: blur cancels before the answer, and a late answer arms nothing', async () => {
    let answer: (v: boolean) => void = () => {};
    const machine = new DragOut(() => 0);
    const s = setUp({ streamW: 1000, streamH: 400, dragOut: true }, { dragOut: () => new Promise((r) => (answer = r)) }, () => machine);
    s.capture.startControl();
    s.capture.onDown(s.pointer(500, 400));
    s.capture.onMove(s.pointer(500, 100));
    expect(machine.state).toBe('asking');
    s.target.dispatchEvent(new Event('blur'));
    expect(s.calls.slice(-2)[0]).toEqual(['dragOutCancel', 5, true]);
    answer(true);
    await settle();
    expect(machine.state).toBe('idle');
  });

  test('without drag-out offered nothing is asked', async () => {
    const s = setUp({ streamW: 1000, streamH: 400, dragOut: false }, {}, (now) => new DragOut(now));
    s.capture.startControl();
    s.capture.onDown(s.pointer(500, 400));
    s.capture.onMove(s.pointer(500, 100));
    await settle();
    expect(s.calls.some(([n]) => n === 'dragOut')).toBe(false);
  });
});
