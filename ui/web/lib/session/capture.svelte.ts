// Keyboard and pointer capture of a session view: a click on the video takes control, and from
// then on keys, pointer, buttons and wheel go to the host as `input_*` commands until an exit
// chord, a click elsewhere or the view stops control.
//
//   const capture = new InputCapture(() => ({ playId, canControl, wsPort, native, mode, canvas, … }));
//   <canvas onpointerdown={(e) => capture.onDown(e)} onpointermove={(e) => capture.onMove(e)} …>
//   await capture.stopControl();
//
// While the app can read them, it takes the keys of a controlled view itself (before the page sees
// them) and sends them with its own chords; what reaches the page is handled here.
// Exit chords: Ctrl (or Meta) + Shift + F12 and Ctrl + Alt + Z stop control; Ctrl + Shift + Q
// stops it and emits `kbd-leave`. In `remote` mode printable keys travel as characters (dead
// keys compose on this side); in `game` mode every key travels as its key code.
//
// The input commands go one after the other, each once the one before it is answered: the backend
// runs every command as a task of its own, so two sent at once could reach the host in either
// order (a press before the move to its place, a release before its press). A move that waits
// behind another command is updated by newer moves rather than queued after it.

import { api, emitPageEvent, invokeDirect, logFailure, logged } from '../ipc';
import { fittedRect, hitPoint, relativePoint, type FitMode, type Point, type Rect } from './geometry';
import { KEY_CODES, MODIFIER_VALUES, wireButton } from './keys';
import { SerialQueue } from './state.svelte';

export const POINTER_INTERVAL_MS = 4;
export const WHEEL_LINE = 40;
export const WHEEL_PAGE_FALLBACK = 800;

/** The view's canvas as the capture uses it. */
export interface CaptureCanvas {
  getBoundingClientRect(): Rect;
  readonly clientHeight: number;
  focus(): void;
  setPointerCapture?(id: number): void;
  releasePointerCapture?(id: number): void;
  hasPointerCapture?(id: number): boolean;
  addEventListener(type: string, fn: (e: Event) => void): void;
  removeEventListener(type: string, fn: (e: Event) => void): void;
}

export interface CaptureOptions {
  playId: number;
  canControl: boolean;
  wsPort: number;
  native: boolean;
  mode: 'remote' | 'game';
  canvas: CaptureCanvas | null;
  streamW: number;
  streamH: number;
  fitMode: FitMode;
  /** A left-button drag out of the picture may become a drag of host files. */
  dragOut: boolean;
}

export interface CaptureCommands {
  inputPointer(id: number, x: number, y: number): Promise<unknown>;
  inputButton(id: number, button: number, down: boolean): Promise<unknown>;
  inputScroll(id: number, dx: number, dy: number): Promise<unknown>;
  inputKey(id: number, code: number, down: boolean): Promise<unknown>;
  inputChar(id: number, ch: string): Promise<unknown>;
  kbdCaptureStart(id: number, mouse: boolean): Promise<unknown>;
  kbdCaptureStop(id: number): Promise<unknown>;
  kbdEngage(): Promise<unknown>;
  kbdCaptureArea(x: number, y: number, w: number, h: number): Promise<unknown>;
  kbdCapturePointer(inside: boolean): Promise<unknown>;
  confinePointer(on: boolean): Promise<unknown>;
  dragOut(id: number): Promise<boolean>;
  dragOutEnd(id: number, seq: number, dropped: boolean, release: boolean): Promise<unknown>;
  dragOutCancel(id: number, release: boolean): Promise<unknown>;
  emitLeave(): Promise<unknown>;
}

export const shellCommands: CaptureCommands = {
  inputPointer: (id, x, y) => api.inputPointer(id, x, y),
  inputButton: (id, button, down) => api.inputButton(id, button, down),
  inputScroll: (id, dx, dy) => api.inputScroll(id, dx, dy),
  inputKey: (id, code, down) => api.inputKey(id, code, down),
  inputChar: (id, ch) => api.inputChar(id, ch),
  kbdCaptureStart: (id, mouse) => api.kbdCaptureStart(id, mouse),
  kbdCaptureStop: (id) => api.kbdCaptureStop(id),
  kbdEngage: () => api.kbdEngage(),
  kbdCaptureArea: (x, y, w, h) => api.kbdCaptureArea(x, y, w, h),
  kbdCapturePointer: (inside) => api.kbdCapturePointer(inside),
  confinePointer: (on) => invokeDirect('confine_pointer', { on }),
  dragOut: (id) => api.dragOut(id),
  dragOutEnd: (id, seq, dropped, release) => api.dragOutEnd(id, seq, dropped, release),
  dragOutCancel: (id, release) => api.dragOutCancel(id, release),
  emitLeave: () => emitPageEvent('kbd-leave', null)
};

/** Answers of the drag-out state machine. */
export type ReleaseVerdict = 'swallow' | 'cancel' | null;
export type BlurVerdict = 'defer' | 'cancel' | null;
export type DropVerdict = 'cancel' | Point[];

/** The drag-out state machine that turns a left-button drag leaving the picture into a drag of
 * host files. The capture calls it at the points named by each method. */
export interface DragOutMachine {
  leftPress(): void;
  /** A move: whether to ask the host (`drag_out`) now. */
  shouldAsk(leftHeld: boolean, outside: boolean, dragOut: boolean): boolean;
  answer(ok: boolean): void;
  started(): void;
  ended(drop: Point | null, dropped: boolean): DropVerdict;
  release(outside: boolean, now: number): ReleaseVerdict;
  blur(): BlurVerdict;
}

/** No drag-out: every left release goes to the host as it is. */
export const noDragOut: DragOutMachine = {
  leftPress() {},
  shouldAsk: () => false,
  answer() {},
  started() {},
  ended: () => 'cancel',
  release: () => null,
  blur: () => null
};

export interface CaptureEnv {
  now(): number;
  requestFrame(fn: () => void): unknown;
  cancelFrame(handle: unknown): void;
  /** Where key, blur, focus and resize listeners go (the window). */
  target: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
  /** Calls `fn` on every size change of `el`; returns the function that stops it. */
  observeSize(el: CaptureCanvas, fn: () => void): () => void;
}

export function pageCaptureEnv(): CaptureEnv {
  return {
    now: () => performance.now(),
    requestFrame: (fn) => requestAnimationFrame(fn),
    cancelFrame: (h) => cancelAnimationFrame(h as number),
    target: window,
    observeSize(el, fn) {
      if (typeof ResizeObserver === 'undefined') return () => {};
      const observer = new ResizeObserver(() => fn());
      observer.observe(el as unknown as Element);
      return () => observer.disconnect();
    }
  };
}

/** The parts of pointer, wheel and key events that the capture reads. */
export interface PointerLike {
  clientX: number;
  clientY: number;
  button: number;
  pointerId?: number;
  preventDefault(): void;
}
export interface WheelLike {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  preventDefault(): void;
}
export interface KeyLike {
  code: string;
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  getModifierState?(name: string): boolean;
  preventDefault(): void;
  stopImmediatePropagation?(): void;
}

/** An input command nobody waits for: its first failure is logged as `what`, later ones only
 *  at debug level (they come again with every move or key). */
const unawaited = (what: string, p: Promise<unknown>): void => void p.catch(logged(what, 'once'));

export class InputCapture {
  controlling = $state(false);

  private x = 0;
  private y = 0;
  private pendingMove = false;
  private lastPointer = -Infinity;
  private wheelX = 0;
  private wheelY = 0;
  private firstPress = false;
  private heldButtons = new Set<number>();
  private heldKeys = new Set<number>();
  private charKeys = new Set<string>();
  private deadKeys = new Set<string>();
  private deadPending = false;
  private epoch = 0;
  private teardown: (() => void) | null = null;
  private readonly inputs = new SerialQueue('capture: input');
  /** The last queued command when it is a move that has not gone yet: a newer move updates it. */
  private queuedMove: { id: number; x: number; y: number } | null = null;

  constructor(
    private readonly opts: () => CaptureOptions,
    private readonly cmd: CaptureCommands = shellCommands,
    private readonly drag: DragOutMachine = noDragOut,
    private readonly env: CaptureEnv = pageCaptureEnv()
  ) {}

  get controllable(): boolean {
    const o = this.opts();
    return o.canControl !== false && (o.wsPort > 0 || (o.native && o.mode === 'remote'));
  }

  /** Held key codes and buttons, for tests and diagnostics. */
  held(): { keys: number[]; buttons: number[] } {
    return { keys: [...this.heldKeys], buttons: [...this.heldButtons] };
  }

  startControl(): void {
    if (!this.controllable || this.controlling) return;
    const o = this.opts();
    this.controlling = true;
    const epoch = ++this.epoch;
    this.setUp();
    o.canvas?.focus();
    const id = o.playId;
    if (id >= 0) {
      this.cmd.kbdCaptureStart(id, false).then(
        () => {
          if (!this.controlling || this.epoch !== epoch) unawaited('capture: stop keyboard capture', this.cmd.kbdCaptureStop(id));
        },
        (e) => {
          logFailure('capture: start keyboard capture', e);
          if (this.controlling && this.epoch === epoch) void this.stopControl();
        }
      );
    }
    if (o.native) unawaited('capture: engage keyboard', this.cmd.kbdEngage());
  }

  stopControl(): Promise<void> {
    this.pendingMove = false;
    this.wheelX = this.wheelY = 0;
    this.firstPress = false;
    if (!this.controlling) return Promise.resolve();
    this.controlling = false;
    this.epoch++;
    this.tearDown();
    const id = this.opts().playId;
    const stopped = id >= 0 ? this.cmd.kbdCaptureStop(id).then(
      () => {},
      logged('capture: stop keyboard capture', 'once')
    ) : Promise.resolve();
    this.releaseButtons();
    this.releaseKeys();
    return stopped;
  }

  destroy(): void {
    void this.stopControl();
  }

  /** `kbd-released`: the app, which takes the keys of a controlled view while it can, saw a
   * release chord. An in-page view stops control as it does on its own chords; the native
   * player's view stays armed and is engaged again by a click. */
  onReleased(): void {
    if (!this.opts().native) void this.stopControl();
  }

  // ---- pointer ----------------------------------------------------------------------------

  private picture(): Rect | null {
    const o = this.opts();
    if (!o.canvas) return null;
    return fittedRect(o.canvas.getBoundingClientRect(), o.streamW, o.streamH, o.fitMode);
  }

  /** Stores the relative position of the event; returns whether it lies outside the picture. */
  private locate(e: { clientX: number; clientY: number }): { outside: boolean } | null {
    const pic = this.picture();
    if (!pic) return null;
    const rel = relativePoint(pic, e.clientX, e.clientY);
    if (!rel) return null;
    this.x = rel.x;
    this.y = rel.y;
    return { outside: hitPoint(pic, e.clientX, e.clientY) === null };
  }

  /** Queues an input command behind the ones before it; its failure is logged once as `what`.
   *  `move` is the position a pointer command sends, which a newer move may update until it goes. */
  private input(what: string, send: () => Promise<unknown>, move: { id: number; x: number; y: number } | null = null): void {
    this.queuedMove = move;
    this.inputs.run(() => {
      if (this.queuedMove === move) this.queuedMove = null;
      return send().catch(logged(what, 'once'));
    });
  }

  private sendPointer(): void {
    this.pendingMove = false;
    this.lastPointer = this.env.now();
    const id = this.opts().playId;
    if (id < 0) return;
    const waiting = this.queuedMove;
    if (waiting && waiting.id === id) {
      waiting.x = this.x;
      waiting.y = this.y;
      return;
    }
    const move = { id, x: this.x, y: this.y };
    this.input('capture: pointer move', () => this.cmd.inputPointer(move.id, move.x, move.y), move);
  }

  onMove(e: PointerLike): void {
    if (!this.controlling) return;
    const at = this.locate(e);
    if (!at) return;
    const o = this.opts();
    if (this.drag.shouldAsk(this.heldButtons.has(0), at.outside, o.dragOut) && o.playId >= 0) {
      this.cmd.dragOut(o.playId).then(
        (ok) => this.drag.answer(ok === true),
        (e) => {
          logFailure('capture: ask for a drag-out', e, 'once');
          this.drag.answer(false);
        }
      );
    }
    if (this.env.now() - this.lastPointer >= POINTER_INTERVAL_MS) this.sendPointer();
    else this.pendingMove = true;
  }

  clearMove(): void {
    this.pendingMove = false;
  }

  onDown(e: PointerLike): void {
    if (!this.controlling) {
      this.startControl();
      this.firstPress = true;
      if (this.controlling && this.locate(e)) this.pendingMove = true;
      return;
    }
    e.preventDefault();
    if (!this.locate(e)) return;
    const button = wireButton(e.button);
    if (button === null) return;
    const o = this.opts();
    if (e.pointerId !== undefined) {
      try {
        o.canvas?.setPointerCapture?.(e.pointerId);
      } catch (err) {
        // the pointer is already gone
        logFailure('capture: capture the pointer', err, 'debug');
      }
    }
    this.sendPointer();
    if (button === 0) this.drag.leftPress();
    this.heldButtons.add(button);
    const id = o.playId;
    if (id >= 0) this.input('capture: pointer button', () => this.cmd.inputButton(id, button, true));
  }

  onUp(e: PointerLike): void {
    if (this.firstPress) {
      this.firstPress = false;
      return;
    }
    if (!this.controlling) return;
    e.preventDefault();
    const button = wireButton(e.button);
    if (button === null) return;
    const o = this.opts();
    const release = () => {
      if (e.pointerId === undefined) return;
      try {
        o.canvas?.releasePointerCapture?.(e.pointerId);
      } catch (err) {
        // not captured
        logFailure('capture: release the pointer', err, 'debug');
      }
    };
    if (button === 0) {
      const pic = this.picture();
      const outside = !pic || hitPoint(pic, e.clientX, e.clientY) === null;
      const verdict = this.drag.release(outside, this.env.now());
      if (verdict === 'swallow' || verdict === 'cancel') {
        this.heldButtons.delete(0);
        if (verdict === 'cancel' && o.playId >= 0) unawaited('capture: cancel drag-out', this.cmd.dragOutCancel(o.playId, true));
        release();
        return;
      }
    }
    this.heldButtons.delete(button);
    const id = o.playId;
    if (id >= 0) this.input('capture: pointer button', () => this.cmd.inputButton(id, button, false));
    release();
  }

  onWheel(e: WheelLike): void {
    if (!this.controlling) return;
    e.preventDefault();
    const page = this.opts().canvas?.clientHeight || WHEEL_PAGE_FALLBACK;
    const scale = e.deltaMode === 1 ? WHEEL_LINE : e.deltaMode === 2 ? page : 1;
    this.wheelX += e.deltaX * scale;
    this.wheelY += e.deltaY * scale;
  }

  /** `drag-out-started` for this view's play. */
  onDragOutStarted(): void {
    this.drag.started();
  }

  /** `drag-out-ended` for this view's play: x and y in page coordinates. */
  onDragOutEnded(p: { seq: number; dropped: boolean; x?: number | null; y?: number | null }): void {
    const pic = this.picture();
    const drop = pic && typeof p.x === 'number' && typeof p.y === 'number' ? hitPoint(pic, p.x, p.y) : null;
    const verdict = this.drag.ended(drop, p.dropped);
    this.heldButtons.delete(0);
    const id = this.opts().playId;
    if (id < 0) return;
    this.cmd.dragOutEnd(id, p.seq, p.dropped, verdict === 'cancel').then(
      () => {
        if (verdict === 'cancel') return;
        for (const point of verdict) {
          this.input('capture: pointer move', () => this.cmd.inputPointer(id, point.x, point.y));
          this.input('capture: pointer button', () => this.cmd.inputButton(id, 0, false));
        }
      },
      logged('capture: end drag-out')
    );
  }

  private releaseButtons(): void {
    const id = this.opts().playId;
    if (id < 0) {
      this.heldButtons.clear();
      return;
    }
    if (this.heldButtons.has(0)) {
      const verdict = this.drag.blur();
      if (verdict === 'defer') this.heldButtons.delete(0);
      else if (verdict === 'cancel') {
        this.heldButtons.delete(0);
        unawaited('capture: cancel drag-out', this.cmd.dragOutCancel(id, true));
      }
    }
    for (const button of this.heldButtons) this.input('capture: pointer button', () => this.cmd.inputButton(id, button, false));
    this.heldButtons.clear();
  }

  private releaseKeys(): void {
    this.charKeys.clear();
    this.deadKeys.clear();
    this.deadPending = false;
    const id = this.opts().playId;
    if (id >= 0) for (const code of this.heldKeys) this.input('capture: key', () => this.cmd.inputKey(id, code, false));
    this.heldKeys.clear();
  }

  // ---- keys -------------------------------------------------------------------------------

  private sendKey(code: number, down: boolean): void {
    const id = this.opts().playId;
    if (id >= 0) this.input('capture: key', () => this.cmd.inputKey(id, code, down));
  }

  onKey(e: KeyLike, down: boolean): void {
    if (!this.controlling) return;
    const ctrl = e.ctrlKey;
    if (down) {
      const exit =
        ((ctrl || e.metaKey) && e.shiftKey && e.code === 'F12') ||
        (ctrl && e.altKey && e.code === 'KeyZ') ||
        (ctrl && e.shiftKey && e.code === 'KeyQ');
      if (exit) {
        e.preventDefault();
        e.stopImmediatePropagation?.();
        const leave = e.code === 'KeyQ';
        void this.stopControl();
        if (leave) unawaited('capture: announce leaving', this.cmd.emitLeave());
        return;
      }
    }
    const remote = this.opts().mode === 'remote';
    let composed = false;
    if (remote) {
      if (e.key === 'Dead') {
        if (down) {
          this.deadKeys.add(e.code);
          this.deadPending = true;
        } else {
          this.deadKeys.delete(e.code);
        }
        return;
      }
      if (!down && this.deadKeys.has(e.code)) {
        this.deadKeys.delete(e.code);
        return;
      }
      if (down && this.deadPending && !MODIFIER_VALUES.has(e.key)) {
        this.deadPending = false;
        composed = true;
      }
    }
    const altGraph = e.getModifierState?.('AltGraph') === true;
    const shortcut = !altGraph && (ctrl || e.metaKey || e.altKey);
    const character =
      remote &&
      e.key.length === 1 &&
      e.key.codePointAt(0)! >= 32 &&
      (e.code !== 'Space' || composed) &&
      e.code !== 'Tab' &&
      !shortcut;
    if (character && down) {
      e.preventDefault();
      const code = KEY_CODES.get(e.code);
      if (code !== undefined && this.heldKeys.has(code)) {
        this.sendKey(code, false);
        this.heldKeys.delete(code);
      }
      this.charKeys.add(e.code);
      const id = this.opts().playId;
      const ch = e.key;
      if (id >= 0) this.input('capture: character', () => this.cmd.inputChar(id, ch));
      return;
    }
    if (!down && this.charKeys.has(e.code)) {
      this.charKeys.delete(e.code);
      e.preventDefault();
      return;
    }
    const code = KEY_CODES.get(e.code);
    if (code === undefined) return;
    e.preventDefault();
    if (down) {
      this.charKeys.delete(e.code);
      this.heldKeys.add(code);
    } else {
      this.heldKeys.delete(code);
    }
    this.sendKey(code, down);
  }

  // ---- while controlling ------------------------------------------------------------------

  private setUp(): void {
    this.tearDown();
    const o = this.opts();
    const env = this.env;
    let frame: unknown = null;
    const tick = () => {
      frame = env.requestFrame(tick);
      if (this.pendingMove) this.sendPointer();
      if (this.wheelX !== 0 || this.wheelY !== 0) {
        const id = this.opts().playId;
        const [dx, dy] = [this.wheelX, this.wheelY];
        if (id >= 0) this.input('capture: scroll', () => this.cmd.inputScroll(id, dx, dy));
        this.wheelX = this.wheelY = 0;
      }
    };
    frame = env.requestFrame(tick);

    const keyDown = (e: Event) => this.onKey(e as unknown as KeyLike, true);
    const keyUp = (e: Event) => this.onKey(e as unknown as KeyLike, false);
    const blur = () => {
      this.releaseButtons();
      this.releaseKeys();
      unawaited('capture: confine pointer', this.cmd.confinePointer(false));
    };
    const focus = () => unawaited('capture: confine pointer', this.cmd.confinePointer(true));
    const canvas = o.canvas;
    const area = () => {
      if (!canvas) return;
      const r = canvas.getBoundingClientRect();
      unawaited('capture: keyboard capture area', this.cmd.kbdCaptureArea(r.left, r.top, r.width, r.height));
    };
    const enter = () => unawaited('capture: keyboard capture pointer', this.cmd.kbdCapturePointer(true));
    const leave = () => unawaited('capture: keyboard capture pointer', this.cmd.kbdCapturePointer(false));

    env.target.addEventListener('keydown', keyDown, true);
    env.target.addEventListener('keyup', keyUp, true);
    env.target.addEventListener('blur', blur);
    env.target.addEventListener('focus', focus);
    env.target.addEventListener('resize', area);
    const stopObserving = canvas ? env.observeSize(canvas, area) : () => {};
    canvas?.addEventListener('pointerenter', enter);
    canvas?.addEventListener('pointerleave', leave);
    area();
    unawaited('capture: confine pointer', this.cmd.confinePointer(true));

    this.teardown = () => {
      env.cancelFrame(frame);
      env.target.removeEventListener('keydown', keyDown, true);
      env.target.removeEventListener('keyup', keyUp, true);
      env.target.removeEventListener('blur', blur);
      env.target.removeEventListener('focus', focus);
      env.target.removeEventListener('resize', area);
      stopObserving();
      canvas?.removeEventListener('pointerenter', enter);
      canvas?.removeEventListener('pointerleave', leave);
      unawaited('capture: confine pointer', this.cmd.confinePointer(false));
    };
  }

  private tearDown(): void {
    const t = this.teardown;
    this.teardown = null;
    t?.();
  }
}
