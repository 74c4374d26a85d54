// The state of a terminal window: its tabs (at most `MAX_OPEN` open), the events of terminals
// whose number is not known yet, the host's view-only flag and, in a terminal-only window, the
// connection state with its password form.
//
//   const w = new TerminalWindowState({ playId, standalone, bridge, only, policy, makeView, drawn });
//   w.start();
//   await w.newTab();
//   w.end();
//
// Runs on the page's script thread.

import { errorText } from '../connections/store.svelte';
import { logged } from '../ipc/log';
import type { ConnState, TerminalBridge, TerminalEvent, TerminalOnlyBridge } from './bridge';
import { reasonText } from './reasons';
import type { TerminalView, ViewCallbacks } from './view';

/** Shells open at once in one window (the host refuses a fifth). */
export const MAX_OPEN = 4;

export type TabState = 'opening' | 'open' | 'closed';

export interface Tab {
  key: number;
  term: number | null;
  state: TabState;
  reason: string;
  view: TerminalView;
  el: HTMLElement | null;
}

type ViewPart = Pick<TerminalView, 'mount' | 'write' | 'note' | 'fit' | 'focus' | 'copySelection' | 'pasteNow' | 'dispose'>;

export interface WindowDeps {
  playId: number;
  standalone: boolean;
  bridge: TerminalBridge;
  only: TerminalOnlyBridge | null;
  /** Subscribes `play-policy`; answers the function that stops. */
  policy(handler: (id: number, viewOnly: boolean) => void): () => void;
  makeView(cb: Omit<ViewCallbacks, 'load'>): ViewPart;
  copy(text: string): void;
  paste(): Promise<string>;
  /** Resolves after the page drew the latest change (a tick, then a frame). */
  drawn(): Promise<void>;
  /** The host element of a tab once drawn. */
  element(key: number): HTMLElement | null;
  /** Called when the state asks the password input to take the focus. */
  focusPassword?(): void;
}

export class TerminalWindowState {
  conn = $state<ConnState | null>(null);
  tabs = $state<Tab[]>([]);
  active = $state(0);
  error = $state('');
  viewOnly = $state(false);
  password = $state('');

  private nextKey = 1;
  private kept: TerminalEvent[] = [];
  private offs: (() => void)[] = [];
  private unload = () => this.closeAll();

  constructor(private readonly d: WindowDeps) {
    if (d.standalone) this.conn = { state: 'connecting', error: '', transport: '', viewOnly: false, noScreen: false };
  }

  get ready(): boolean {
    return this.conn === null || this.conn.state === 'connected';
  }

  get openCount(): number {
    return this.tabs.filter((t) => t.state !== 'closed').length;
  }

  get canOpen(): boolean {
    return this.openCount < MAX_OPEN && !this.viewOnly && this.ready;
  }

  get activeTab(): Tab | undefined {
    return this.tabs.find((t) => t.key === this.active);
  }

  start(): void {
    const d = this.d;
    this.offs.push(d.bridge.listen((e) => this.onEvent(e)));
    this.offs.push(d.policy((id, viewOnly) => id === d.playId && (this.viewOnly = viewOnly)));
    if (typeof window !== 'undefined') window.addEventListener('unload', this.unload);
    if (d.standalone && d.only) {
      const only = d.only;
      this.offs.push(only.listen((id, conn) => id === d.playId && this.applyConn(conn)));
      only.state(d.playId).then(
        (conn) => conn && this.applyConn(conn),
        logged('terminal: read the connection state')
      );
    } else void this.newTab();
  }

  end(): void {
    if (typeof window !== 'undefined') window.removeEventListener('unload', this.unload);
    this.closeAll();
    for (const off of this.offs.splice(0)) off();
    for (const tab of this.tabs) tab.view.dispose();
  }

  private closeAll(): void {
    for (const tab of this.tabs) {
      if (tab.term !== null && tab.state !== 'closed') this.d.bridge.close(this.d.playId, tab.term).catch(logged('terminal: close'));
    }
  }

  applyConn(conn: ConnState): void {
    const was = this.conn?.state;
    this.conn = conn;
    this.viewOnly = conn.viewOnly;
    if (conn.state === 'connected') {
      if (was !== 'connected') {
        this.password = '';
        if (this.openCount === 0) void this.newTab();
      }
      return;
    }
    this.tabs = this.tabs.map((t) => (t.state === 'closed' ? t : { ...t, state: 'closed', reason: 'lost' }));
    if (conn.state === 'password') void this.d.drawn().then(() => this.d.focusPassword?.());
  }

  private onEvent(e: TerminalEvent): void {
    if (e.id !== this.d.playId) return;
    const tab = this.tabs.find((t) => t.term === e.term);
    if (!tab) {
      this.kept.push(e);
      return;
    }
    this.apply(tab, e);
  }

  private update(key: number, change: Partial<Tab>): void {
    this.tabs = this.tabs.map((t) => (t.key === key ? { ...t, ...change } : t));
  }

  private apply(tab: Tab, e: TerminalEvent): void {
    const now = this.tabs.find((t) => t.key === tab.key);
    if (!now) return;
    if (e.kind === 'opened') {
      if (now.state === 'opening') this.update(tab.key, { state: 'open' });
    } else if (e.kind === 'data') {
      if (now.state === 'opening') this.update(tab.key, { state: 'open' });
      now.view.write(e.data);
    } else {
      this.update(tab.key, { state: 'closed', reason: e.reason });
      now.view.note(reasonText(e.reason));
    }
  }

  /** Opens a shell in a new tab; refused at `MAX_OPEN`, while view-only or not ready. */
  async newTab(): Promise<void> {
    if (!this.canOpen) return;
    const d = this.d;
    this.error = '';
    const key = this.nextKey++;
    const alive = () => {
      const t = this.tabs.find((x) => x.key === key);
      return t !== undefined && t.state !== 'closed' && t.term !== null ? t.term : null;
    };
    const view = d.makeView({
      onInput: (bytes) => {
        const term = alive();
        if (term !== null) d.bridge.input(d.playId, term, bytes).catch(logged('terminal: input', 'once'));
      },
      onResize: (cols, rows) => {
        const term = alive();
        if (term !== null) d.bridge.resize(d.playId, term, cols, rows).catch(logged('terminal: resize', 'once'));
      },
      onConsumed: (n) => {
        const term = this.tabs.find((x) => x.key === key)?.term;
        if (term != null) d.bridge.consumed(d.playId, term, n).catch(logged('terminal: report consumed output', 'once'));
      },
      copy: (text) => d.copy(text),
      paste: () => d.paste()
    }) as TerminalView;
    this.tabs = [...this.tabs, { key, term: null, state: 'opening', reason: '', view, el: null }];
    this.active = key;
    await d.drawn();
    const el = d.element(key);
    const size = el ? await view.mount(el) : { cols: 80, rows: 24 };
    if (!this.tabs.some((t) => t.key === key)) return;
    let term: number;
    try {
      term = await d.bridge.open(d.playId, size.cols, size.rows);
    } catch (e) {
      const message = errorText(e);
      this.update(key, { state: 'closed', reason: '' });
      this.error = message;
      view.note(message);
      return;
    }
    if (!this.tabs.some((t) => t.key === key)) {
      d.bridge.close(d.playId, term).catch(logged('terminal: close'));
      return;
    }
    this.update(key, { term });
    const mine = this.kept.filter((e) => e.term === term);
    this.kept = this.kept.filter((e) => e.term !== term);
    for (const e of mine) this.apply(this.tabs.find((t) => t.key === key)!, e);
    view.focus();
  }

  closeTab(key: number): void {
    const tab = this.tabs.find((t) => t.key === key);
    if (!tab) return;
    if (tab.term !== null && tab.state !== 'closed') this.d.bridge.close(this.d.playId, tab.term).catch(logged('terminal: close'));
    tab.view.dispose();
    this.tabs = this.tabs.filter((t) => t.key !== key);
    if (this.active === key) this.active = this.tabs.at(-1)?.key ?? 0;
  }

  async selectTab(key: number): Promise<void> {
    this.active = key;
    await this.d.drawn();
    const tab = this.activeTab;
    tab?.view.fit();
    tab?.view.focus();
  }

  async retry(): Promise<void> {
    if (!this.d.only) return;
    try {
      await this.d.only.retry(this.d.playId, this.password);
    } catch (e) {
      this.error = errorText(e);
    }
  }
}
