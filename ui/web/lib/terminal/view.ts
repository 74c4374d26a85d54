// One terminal tab's widget: the terminal emulator with its fit add-on, wired to callbacks. Output
// is acknowledged only once the widget has drawn it, batched per `CREDIT_MS`, so the remote side
// never runs ahead of what the window shows.
//
//   const view = new TerminalView({ onInput, onResize, onConsumed, copy, paste });
//   const { cols, rows } = await view.mount(el);
//   view.write(bytes);
//   view.dispose();
//
// Runs on the page's script thread.

import { logFailure } from '../ipc/log';

/** Bytes drawn within this time are acknowledged in one report. */
export const CREDIT_MS = 25;

const DIM = '\x1b[2m';
const RESET = '\x1b[0m';

/** The part of the widget the view uses. */
export interface Widget {
  cols: number;
  rows: number;
  loadAddon(addon: unknown): void;
  open(el: HTMLElement): void;
  onData(cb: (text: string) => void): unknown;
  onBinary(cb: (text: string) => void): unknown;
  onResize(cb: (size: { cols: number; rows: number }) => void): unknown;
  attachCustomKeyEventHandler(cb: (e: KeyboardEvent) => boolean): void;
  write(data: Uint8Array | string, done?: () => void): void;
  hasSelection(): boolean;
  getSelection(): string;
  paste(text: string): void;
  focus(): void;
  dispose(): void;
}

export interface WidgetKit {
  create(options: Record<string, unknown>): Widget;
  fitAddon(): { fit(): void };
}

/** Loads the emulator, its fit add-on and its style sheet, once. */
let kit: Promise<WidgetKit> | null = null;
export function loadWidget(): Promise<WidgetKit> {
  kit ??= Promise.all([import('@xterm/xterm'), import('@xterm/addon-fit'), import('@xterm/xterm/css/xterm.css')]).then(([x, f]) => ({
    create: (options) => new x.Terminal(options) as unknown as Widget,
    fitAddon: () => new f.FitAddon()
  }));
  return kit;
}

export interface ViewCallbacks {
  onInput(bytes: Uint8Array): void;
  onResize(cols: number, rows: number): void;
  onConsumed(n: number): void;
  copy(text: string): void;
  paste(): Promise<string>;
  /** Cmd instead of Ctrl+Shift for copy and paste. */
  mac?: boolean;
  /** The widget kit; the emulator unless a test gives its own. */
  load?: () => Promise<WidgetKit>;
}

function cssVar(name: string, fallback: string): string {
  const v = typeof document === 'undefined' ? '' : getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export class TerminalView {
  private widget: Widget | null = null;
  private fitter: { fit(): void } | null = null;
  private disposed = false;
  private credit = 0;
  private creditTimer: ReturnType<typeof setTimeout> | undefined;
  private watcher: ResizeObserver | null = null;

  constructor(private readonly cb: ViewCallbacks) {}

  /** Creates the widget in `el` and answers its size; 80 × 24 when the view went meanwhile. */
  async mount(el: HTMLElement): Promise<{ cols: number; rows: number }> {
    const k = await (this.cb.load ?? loadWidget)();
    const ink = cssVar('--ink', '#061524');
    const w = k.create({
      cursorBlink: true,
      fontFamily: cssVar('--font-mono', 'ui-monospace, Menlo, monospace'),
      fontSize: 13,
      scrollback: 5000,
      allowProposedApi: false,
      macOptionIsMeta: true,
      theme: { background: ink, foreground: '#e6edf3', cursor: cssVar('--glow', '#5ae0f0'), cursorAccent: ink, selectionBackground: 'rgba(90, 224, 240, 0.3)' }
    });
    const fit = k.fitAddon();
    w.loadAddon(fit);
    w.open(el);
    if (this.disposed) {
      w.dispose();
      return { cols: 80, rows: 24 };
    }
    this.widget = w;
    this.fitter = fit;
    this.fit();
    const utf8 = new TextEncoder();
    w.onData((text) => this.cb.onInput(utf8.encode(text)));
    w.onBinary((text) => this.cb.onInput(Uint8Array.from(text, (c) => c.charCodeAt(0) % 256)));
    w.onResize(({ cols, rows }) => this.cb.onResize(cols, rows));
    w.attachCustomKeyEventHandler((e) => this.onKey(e));
    if (typeof ResizeObserver !== 'undefined') {
      this.watcher = new ResizeObserver(() => this.fit());
      this.watcher.observe(el);
    }
    return { cols: w.cols, rows: w.rows };
  }

  /** False swallows the key: copy with a selection and paste go to the clipboard, not the shell. */
  private onKey(e: KeyboardEvent): boolean {
    if (e.type !== 'keydown') return true;
    const chord = this.cb.mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && e.shiftKey;
    if (!chord) return true;
    const key = e.key.toLowerCase();
    if (key === 'c' && this.copySelection()) return false;
    if (key === 'v') {
      void this.pasteNow();
      return false;
    }
    return true;
  }

  /** Draws output; its bytes count as consumed once drawn. */
  write(bytes: Uint8Array): void {
    const n = bytes.length;
    if (!this.widget) return this.addCredit(n);
    this.widget.write(bytes, () => this.addCredit(n));
  }

  private addCredit(n: number): void {
    if (this.disposed) return;
    this.credit += n;
    if (this.creditTimer !== undefined) return;
    this.creditTimer = setTimeout(() => {
      this.creditTimer = undefined;
      const total = this.credit;
      this.credit = 0;
      if (total > 0) this.cb.onConsumed(total);
    }, CREDIT_MS);
  }

  /** A dim line of the window's own, between the shell's output. */
  note(text: string): void {
    this.widget?.write(`\r\n${DIM}${text}${RESET}\r\n`);
  }

  fit(): void {
    try {
      this.fitter?.fit();
    } catch {
      // a hidden element has no size to fit to; not logged, as every resize of a hidden tab ends here
    }
  }

  focus(): void {
    this.widget?.focus();
  }

  /** Hands the selection to `copy`; false when nothing is selected. */
  copySelection(): boolean {
    if (!this.widget?.hasSelection()) return false;
    this.cb.copy(this.widget.getSelection());
    return true;
  }

  async pasteNow(): Promise<void> {
    let text = '';
    try {
      text = await this.cb.paste();
    } catch (e) {
      // an unreadable clipboard pastes nothing
      logFailure('terminal: read the clipboard to paste', e);
    }
    if (text && this.widget && !this.disposed) this.widget.paste(text);
  }

  /** Bytes drawn but not reported yet are dropped with the view. */
  dispose(): void {
    this.disposed = true;
    clearTimeout(this.creditTimer);
    this.creditTimer = undefined;
    this.watcher?.disconnect();
    this.widget?.dispose();
    this.widget = null;
  }
}
