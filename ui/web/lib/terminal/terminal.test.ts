import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { INPUT_SLICE, fromBase64, inputSlices, toBase64, type ConnState, type TerminalBridge, type TerminalEvent, type TerminalOnlyBridge } from './bridge';
import { previewSession, previewShell } from './preview';
import { reasonText } from './reasons';
import { TerminalView, type Widget, type WidgetKit } from './view';
import { TerminalWindowState, type WindowDeps } from './window.svelte';

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

const enc = new TextEncoder();
const dec = new TextDecoder();

describe('close reasons', () => {
  it('have their texts, the other ones with the reason as given', () => {
    const cases: [string, string][] = [
      ['exit:0', 'The shell ended (exit code 0).'],
      ['exit:137', 'The shell ended (exit code 137).'],
      ['spawn:no such file', 'The shell did not start on the remote computer: no such file'],
      ['closed', 'The terminal is closed.'],
      ['view-only', 'The host allows viewing only. A terminal is not available.'],
      ['off', 'The remote computer does not allow a remote terminal (Settings → Security on that computer).'],
      ['limit', 'This session has 4 terminals open. Close one first.'],
      ['game', 'A game session has no terminal.'],
      ['lost', 'The connection to the terminal stopped.'],
      ['no-answer', 'The remote computer did not answer. Its Quillory version can be too old for a terminal.'],
      ['session', 'The session ended.'],
      ['not-allowed', 'Your access to this computer does not include the terminal. An admin of the organization can give you full access.'],
      ['other', 'The terminal closed (other).'],
      ['pty gone', 'The terminal closed (pty gone).']
    ];
    for (const [reason, text] of cases) expect(reasonText(reason), reason).toBe(text);
  });
});

describe('input encoding', () => {
  it('a 100 KB paste goes out in slices of 32,768 bytes, each canonical Base64 of its bytes', () => {
    const paste = Uint8Array.from({ length: 100_000 }, (_, i) => (i * 7) % 256);
    const slices = inputSlices(paste);
    expect(slices.map((s) => s.length)).toEqual([INPUT_SLICE, INPUT_SLICE, INPUT_SLICE, 100_000 - 3 * INPUT_SLICE]);
    const texts = slices.map(toBase64);
    for (const text of texts) expect(text.slice(0, -2)).not.toContain('=');
    const back = texts.map(fromBase64);
    const joined = new Uint8Array(paste.length);
    back.reduce((at, b) => (joined.set(b, at), at + b.length), 0);
    expect(joined).toEqual(paste);
    // the first slice's text against a decoder of the full alphabet: "AAcO" is 0, 7, 14
    expect(texts[0].slice(0, 4)).toBe('AAcO');
    expect(texts[0].length).toBe(Math.ceil(INPUT_SLICE / 3) * 4);
    expect(inputSlices(new Uint8Array())).toEqual([]);
  });
});

class FakeWidget implements Widget {
  cols = 100;
  rows = 30;
  written: (Uint8Array | string)[] = [];
  pending: (() => void)[] = [];
  selection = '';
  pasted: string[] = [];
  disposed = false;
  options: Record<string, unknown>;
  key: (e: KeyboardEvent) => boolean = () => true;
  constructor(options: Record<string, unknown>) {
    this.options = options;
  }
  loadAddon() {}
  open() {}
  onData() {}
  onBinary() {}
  onResize() {}
  attachCustomKeyEventHandler(cb: (e: KeyboardEvent) => boolean) {
    this.key = cb;
  }
  write(data: Uint8Array | string, done?: () => void) {
    this.written.push(data);
    if (done) this.pending.push(done);
  }
  hasSelection() {
    return this.selection !== '';
  }
  getSelection() {
    return this.selection;
  }
  paste(text: string) {
    this.pasted.push(text);
  }
  focus() {}
  dispose() {
    this.disposed = true;
  }
}

function fakeKit() {
  const widgets: FakeWidget[] = [];
  const kit: WidgetKit = { create: (o) => (widgets.push(new FakeWidget(o)), widgets.at(-1)!), fitAddon: () => ({ fit() {} }) };
  return { widgets, load: async () => kit };
}

function viewSetUp() {
  const { widgets, load } = fakeKit();
  const consumed: number[] = [];
  const copied: string[] = [];
  const view = new TerminalView({ onInput: () => {}, onResize: () => {}, onConsumed: (n) => consumed.push(n), copy: (t) => copied.push(t), paste: async () => 'from clipboard', load });
  return { view, widgets, consumed, copied };
}

const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({ type: 'keydown', key: k, ctrlKey: false, shiftKey: false, metaKey: false, ...mods }) as KeyboardEvent;

describe('terminal view', () => {
  it('acknowledges bytes drawn within 25 ms in one report with their sum, nothing before drawing', async () => {
    const s = viewSetUp();
    expect(await s.view.mount({} as HTMLElement)).toEqual({ cols: 100, rows: 30 });
    const w = s.widgets[0];
    s.view.write(enc.encode('hello'));
    s.view.write(enc.encode('world!!'));
    await vi.advanceTimersByTimeAsync(100);
    expect(s.consumed).toEqual([]);
    w.pending.shift()!();
    await vi.advanceTimersByTimeAsync(10);
    w.pending.shift()!();
    await vi.advanceTimersByTimeAsync(14);
    expect(s.consumed).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.consumed).toEqual([12]);
    s.view.write(enc.encode('abc'));
    w.pending.shift()!();
    await vi.advanceTimersByTimeAsync(25);
    expect(s.consumed).toEqual([12, 3]);
  });

  it('counts output at once before the widget exists; a dispose drops what was not reported', async () => {
    const s = viewSetUp();
    s.view.write(enc.encode('early'));
    await vi.advanceTimersByTimeAsync(25);
    expect(s.consumed).toEqual([5]);
    await s.view.mount({} as HTMLElement);
    s.view.write(enc.encode('late'));
    s.widgets[0].pending.shift()!();
    s.view.dispose();
    await vi.advanceTimersByTimeAsync(100);
    expect(s.consumed).toEqual([5]);
    expect(s.widgets[0].disposed).toBe(true);
  });

  it('a view disposed while mounting gives 80 × 24 and drops its widget', async () => {
    const s = viewSetUp();
    const mounted = s.view.mount({} as HTMLElement);
    s.view.dispose();
    expect(await mounted).toEqual({ cols: 80, rows: 24 });
    expect(s.widgets[0].disposed).toBe(true);
  });

  it('Ctrl+Shift+C copies a selection and is swallowed, without one it reaches the shell; Ctrl+Shift+V pastes', async () => {
    const s = viewSetUp();
    await s.view.mount({} as HTMLElement);
    const w = s.widgets[0];
    expect(w.key(key('C', { ctrlKey: true, shiftKey: true }))).toBe(true);
    expect(s.copied).toEqual([]);
    w.selection = 'ls -l';
    expect(w.key(key('C', { ctrlKey: true, shiftKey: true }))).toBe(false);
    expect(s.copied).toEqual(['ls -l']);
    expect(w.key(key('c', { ctrlKey: true }))).toBe(true);
    expect(w.key(key('V', { ctrlKey: true, shiftKey: true }))).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.pasted).toEqual(['from clipboard']);
    expect(w.key({ ...key('v', { ctrlKey: true, shiftKey: true }), type: 'keyup' } as KeyboardEvent)).toBe(true);
  });

  it('writes a note dim between line breaks, with the widget options asked for', async () => {
    const s = viewSetUp();
    await s.view.mount({} as HTMLElement);
    s.view.note('The session ended.');
    expect(s.widgets[0].written).toEqual(['\r\n\x1b[2mThe session ended.\x1b[0m\r\n']);
    expect(s.widgets[0].options).toMatchObject({ cursorBlink: true, fontSize: 13, scrollback: 5000, allowProposedApi: false, macOptionIsMeta: true });
  });
});

/** A bridge whose answers the test gives. */
function fakeBridge() {
  const handlers = new Set<(e: TerminalEvent) => void>();
  const calls: [string, ...unknown[]][] = [];
  let next = 1;
  const opens: ((n: number) => void)[] = [];
  let hold = false;
  const bridge: TerminalBridge = {
    open: (id, cols, rows) => (calls.push(['open', id, cols, rows]), hold ? new Promise((r) => opens.push(r)) : Promise.resolve(next++)),
    input: async (id, term, data) => void calls.push(['input', term, dec.decode(data)]),
    resize: async (id, term, cols, rows) => void calls.push(['resize', term, cols, rows]),
    consumed: async (id, term, n) => void calls.push(['consumed', term, n]),
    close: async (id, term) => void calls.push(['close', term]),
    listen: (h) => (handlers.add(h), () => handlers.delete(h))
  };
  return {
    bridge,
    calls,
    emit: (e: TerminalEvent) => handlers.forEach((h) => h(e)),
    holdOpens: () => (hold = true),
    answerOpen: (n: number) => opens.shift()!(n)
  };
}

function fakeOnly(first: ConnState | null) {
  const handlers = new Set<(id: number, c: ConnState) => void>();
  const only: TerminalOnlyBridge = {
    start: async () => 1,
    retry: async () => {},
    stop: async () => {},
    state: async () => first,
    openScreen: async () => {},
    listen: (h) => (handlers.add(h), () => handlers.delete(h))
  };
  return { only, set: (id: number, c: ConnState) => handlers.forEach((h) => h(id, c)) };
}

const CONNECTED: ConnState = { state: 'connected', error: '', transport: 'direct', viewOnly: false, noScreen: false };

function windowSetUp(over: Partial<WindowDeps> = {}) {
  const b = fakeBridge();
  const { widgets, load } = fakeKit();
  const w = new TerminalWindowState({
    playId: 7,
    standalone: false,
    bridge: b.bridge,
    only: null,
    policy: () => () => {},
    makeView: (cb) => new TerminalView({ ...cb, load }),
    copy: () => {},
    paste: async () => '',
    drawn: () => Promise.resolve(),
    element: () => ({}) as HTMLElement,
    ...over
  });
  return { w, b, widgets };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('terminal window', () => {
  it('opens a first tab; a fifth is refused until one closes', async () => {
    const s = windowSetUp();
    s.w.start();
    await settle();
    for (let i = 0; i < 4; i++) await s.w.newTab();
    expect(s.w.openCount).toBe(4);
    expect(s.w.canOpen).toBe(false);
    await s.w.newTab();
    expect(s.b.calls.filter((c) => c[0] === 'open')).toHaveLength(4);
    s.w.closeTab(s.w.tabs[1].key);
    expect(s.b.calls.at(-1)).toEqual(['close', 2]);
    expect(s.w.canOpen).toBe(true);
    await s.w.newTab();
    expect(s.b.calls.filter((c) => c[0] === 'open')).toHaveLength(5);
    expect(s.b.calls.find((c) => c[0] === 'open')).toEqual(['open', 7, 100, 30]);
  });

  it('keeps data that comes before its terminal number and shows it once the number arrives', async () => {
    const s = windowSetUp();
    s.b.holdOpens();
    s.w.start();
    await settle();
    s.b.emit({ kind: 'data', id: 7, term: 3, data: enc.encode('early') });
    s.b.emit({ kind: 'data', id: 8, term: 3, data: enc.encode('other session') });
    expect(s.widgets[0].written).toEqual([]);
    s.b.answerOpen(3);
    await settle();
    expect(s.widgets[0].written.map((d) => dec.decode(d as Uint8Array))).toEqual(['early']);
    expect(s.w.tabs[0].state).toBe('open');
    s.b.emit({ kind: 'closed', id: 7, term: 3, reason: 'exit:0' });
    expect(s.w.tabs[0]).toMatchObject({ state: 'closed', reason: 'exit:0' });
    expect(s.widgets[0].written.at(-1)).toBe('\r\n\x1b[2mThe shell ended (exit code 0).\x1b[0m\r\n');
  });

  it('a refused open closes the tab with the error written into it', async () => {
    const s = windowSetUp();
    s.b.bridge.open = async () => Promise.reject('This session has 4 terminals open.');
    s.w.start();
    await settle();
    expect(s.w.tabs[0]).toMatchObject({ state: 'closed', reason: '' });
    expect(s.w.error).toBe('This session has 4 terminals open.');
    expect(s.widgets[0].written).toEqual(['\r\n\x1b[2mThis session has 4 terminals open.\x1b[0m\r\n']);
  });

  it('view-only blocks new tabs', async () => {
    let policy: (id: number, v: boolean) => void = () => {};
    const s = windowSetUp({ policy: (h) => ((policy = h), () => {}) });
    s.w.start();
    await settle();
    policy(7, true);
    expect(s.w.canOpen).toBe(false);
    policy(8, false);
    expect(s.w.viewOnly).toBe(true);
  });

  it('terminal-only: a drop marks the tabs lost; after a reconnect with no tab open exactly one opens', async () => {
    const o = fakeOnly({ ...CONNECTED, state: 'connecting' });
    const s = windowSetUp({ standalone: true, only: o.only });
    s.w.start();
    await settle();
    expect(s.w.tabs).toHaveLength(0);
    expect(s.w.ready).toBe(false);
    o.set(7, CONNECTED);
    await settle();
    expect(s.w.tabs).toHaveLength(1);
    o.set(7, CONNECTED);
    await settle();
    expect(s.w.tabs).toHaveLength(1);
    o.set(7, { ...CONNECTED, state: 'connecting' });
    expect(s.w.tabs.map((t) => [t.state, t.reason])).toEqual([['closed', 'lost']]);
    o.set(9, CONNECTED);
    await settle();
    expect(s.w.tabs).toHaveLength(1);
    s.w.password = 'typed';
    o.set(7, CONNECTED);
    await settle();
    expect(s.w.tabs.map((t) => t.state)).toEqual(['closed', 'opening']);
    expect(s.w.password).toBe('');
    expect(s.b.calls.filter((c) => c[0] === 'open')).toHaveLength(2);
  });

  it('sends input, resize and consumed counts for the tab, input only while it is open', async () => {
    const s = windowSetUp();
    s.w.start();
    await settle();
    const view = s.w.tabs[0].view;
    (view as unknown as { cb: { onInput(b: Uint8Array): void } }).cb.onInput(enc.encode('ls\r'));
    view.write(enc.encode('total 0'));
    s.widgets[0].pending.shift()!();
    await vi.advanceTimersByTimeAsync(25);
    expect(s.b.calls.slice(1)).toEqual([
      ['input', 1, 'ls\r'],
      ['consumed', 1, 7]
    ]);
    s.b.emit({ kind: 'closed', id: 7, term: 1, reason: 'closed' });
    (view as unknown as { cb: { onInput(b: Uint8Array): void } }).cb.onInput(enc.encode('x'));
    expect(s.b.calls.filter((c) => c[0] === 'input')).toHaveLength(1);
  });

  it('end closes every open tab', async () => {
    const s = windowSetUp();
    s.w.start();
    await settle();
    await s.w.newTab();
    s.w.end();
    expect(s.b.calls.filter((c) => c[0] === 'close')).toEqual([
      ['close', 1],
      ['close', 2]
    ]);
  });
});

describe('preview shell', () => {
  it('answers help, colors and exit', async () => {
    const sh = previewShell();
    const out: string[] = [];
    const closed: string[] = [];
    sh.listen((e) => (e.kind === 'data' ? out.push(dec.decode(e.data)) : e.kind === 'closed' && closed.push(e.reason)));
    const term = await sh.open(1, 80, 24);
    expect(term).toBe(1);
    await vi.advanceTimersByTimeAsync(150);
    expect(out.join('')).toContain('$ ');
    out.length = 0;
    await sh.input(1, term, enc.encode('helq\x7fp\r'));
    expect(out.join('')).toContain('Commands: help, colors, exit.');
    expect(out.join('')).toContain('\b \b');
    out.length = 0;
    await sh.input(1, term, enc.encode('colors\r'));
    expect(out.join('').match(/\x1b\[4\dm/g)).toHaveLength(8);
    await sh.input(1, term, enc.encode('exit\r'));
    await vi.advanceTimersByTimeAsync(50);
    expect(closed).toEqual(['exit:0']);
  });

  it('the terminal-only state follows the standalone parameter', async () => {
    const cases: [string, string][] = [
      ['standalone=password', 'password'],
      ['standalone=closed', 'closed'],
      ['standalone', 'connecting']
    ];
    for (const [q, state] of cases) {
      const s = previewSession(() => new URLSearchParams(q));
      expect((await s.state(4))?.state, q).toBe(state);
    }
    const s = previewSession(() => new URLSearchParams('standalone'));
    await s.state(4);
    await vi.advanceTimersByTimeAsync(700);
    expect(await s.state(4)).toMatchObject({ state: 'connected', transport: 'direct' });
  });
});
