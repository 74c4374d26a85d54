// The terminal bridge (the shells of a session) and the terminal-only bridge (a connection that
// carries only terminals). In the shell both go to the app; outside it a simulated shell in the
// page answers (preview.ts).
//
//   const bridge = terminalBridge();
//   const off = bridge.listen((e) => …);       // { kind: 'opened' | 'data' | 'closed', id, term, … }
//   const term = await bridge.open(playId, 80, 24);
//   await bridge.input(playId, term, new TextEncoder().encode('ls\r'));

import { inShell } from '../ipc/env';
import { invokeDirect } from '../ipc/direct';
import { events } from '../ipc/events';

/**
 * Input goes out in slices of this many bytes, one `terminal_input` each, in order: the app reads
 * only canonical Base64, so slices whose padding sat in the middle of one joined text would be
 * refused.
 */
export const INPUT_SLICE = 32_768;

export type TerminalEvent =
  | { kind: 'opened'; id: number; term: number }
  | { kind: 'data'; id: number; term: number; data: Uint8Array }
  | { kind: 'closed'; id: number; term: number; reason: string };

export interface TerminalBridge {
  open(id: number, cols: number, rows: number): Promise<number>;
  input(id: number, term: number, data: Uint8Array): Promise<void>;
  resize(id: number, term: number, cols: number, rows: number): Promise<void>;
  consumed(id: number, term: number, n: number): Promise<void>;
  close(id: number, term: number): Promise<void>;
  listen(handler: (e: TerminalEvent) => void): () => void;
}

export interface ConnState {
  state: 'connecting' | 'password' | 'connected' | 'closed';
  error: string;
  transport: '' | 'direct' | 'relay';
  viewOnly: boolean;
  noScreen: boolean;
}

export interface TerminalOnlyBridge {
  start(target: string, name: string, password: string): Promise<number>;
  retry(id: number, password: string): Promise<void>;
  stop(id: number): Promise<void>;
  state(id: number): Promise<ConnState | null>;
  openScreen(id: number): Promise<void>;
  listen(handler: (id: number, conn: ConnState) => void): () => void;
}

/** Standard, padded Base64 of `bytes`. */
export function toBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
  return btoa(bin);
}

/** `bytes` cut into `INPUT_SLICE` pieces (none for no bytes). */
export function inputSlices(bytes: Uint8Array): Uint8Array[] {
  const out: Uint8Array[] = [];
  for (let at = 0; at < bytes.length; at += INPUT_SLICE) out.push(bytes.subarray(at, at + INPUT_SLICE));
  return out;
}

export function fromBase64(text: string): Uint8Array {
  try {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return new Uint8Array();
  }
}

const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

/** A connection state as the app sends it, or null. */
export function readConnState(v: unknown): ConnState | null {
  const r = rec(v);
  const states = ['connecting', 'password', 'connected', 'closed'];
  if (typeof r.state !== 'string' || !states.includes(r.state)) return null;
  const transport = r.transport === 'direct' || r.transport === 'relay' ? r.transport : '';
  return { state: r.state as ConnState['state'], error: String(r.error ?? ''), transport, viewOnly: r.viewOnly === true, noScreen: r.noScreen === true };
}

/** Subscribes several events and answers one function that drops them all. */
function group(subscriptions: Promise<() => void | Promise<void>>[]): () => void {
  let gone = false;
  const offs: (() => void | Promise<void>)[] = [];
  for (const s of subscriptions) void s.then((off) => (gone ? void off() : offs.push(off)));
  return () => {
    gone = true;
    for (const off of offs.splice(0)) void off();
  };
}

/** Input calls go one after the other, so a long paste and the keys typed after it stay in order. */
let inputChain: Promise<void> = Promise.resolve();

export const shellTerminal: TerminalBridge = {
  open: (id, cols, rows) => invokeDirect('terminal_open', { id, cols, rows }),
  input: (id, term, data) => {
    const send = async () => {
      for (const slice of inputSlices(data)) await invokeDirect('terminal_input', { id, term, data: toBase64(slice) });
    };
    const run = inputChain.then(send);
    inputChain = run.catch(() => {
      // the caller has this failure through `run`; the chain only has to go on
    });
    return run;
  },
  resize: async (id, term, cols, rows) => void (await invokeDirect('terminal_resize', { id, term, cols, rows })),
  consumed: async (id, term, n) => void (await invokeDirect('terminal_consumed', { id, term, n })),
  close: async (id, term) => void (await invokeDirect('terminal_close', { id, term })),
  listen: (handler) =>
    group([
      events.onTerminalOpened((p) => handler({ kind: 'opened', id: Number(p.id), term: Number(p.term) })),
      events.onTerminalData((p) => handler({ kind: 'data', id: Number(p.id), term: Number(p.term), data: fromBase64(String(p.data)) })),
      events.onTerminalClosed((p) => handler({ kind: 'closed', id: Number(p.id), term: Number(p.term), reason: String(p.reason ?? '') }))
    ])
};

export const shellTerminalOnly: TerminalOnlyBridge = {
  start: (target, name, password) => invokeDirect('terminal_session_start', { target, name, password: password || null }),
  retry: async (id, password) => void (await invokeDirect('terminal_session_retry', { id, password: password || null })),
  stop: async (id) => void (await invokeDirect('terminal_session_stop', { id })),
  state: async (id) => readConnState(await invokeDirect('terminal_session_state', { id })),
  openScreen: async (id) => void (await invokeDirect('terminal_session_open_screen', { id })),
  listen: (handler) =>
    group([
      events.onTerminalSession((p) => {
        const conn = readConnState(rec(p).conn);
        if (conn) handler(Number(rec(p).id), conn);
      })
    ])
};

/** The page's terminal bridge: the app's, or the preview's simulated shell. */
export async function terminalBridge(): Promise<TerminalBridge> {
  return inShell ? shellTerminal : (await import('./preview')).previewTerminal;
}

export async function terminalOnlyBridge(): Promise<TerminalOnlyBridge> {
  return inShell ? shellTerminalOnly : (await import('./preview')).previewTerminalOnly;
}
