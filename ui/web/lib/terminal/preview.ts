// The preview's simulated shell behind both terminal bridges: terminals numbered from 1, a
// greeting and a "$ " prompt, echo with Backspace, and the commands `help`, `colors` and `exit`.
// The terminal-only state follows the page parameter `standalone` ("password", "closed", else
// connecting and then connected).

import { previewQuery } from '../preview/params';
import type { ConnState, TerminalBridge, TerminalEvent, TerminalOnlyBridge } from './bridge';

/** When a new terminal reports itself open. */
export const OPEN_DELAY_MS = 150;
/** When `exit` and closing report the terminal closed. */
export const CLOSE_DELAY_MS = 50;
/** How long the simulated connection takes. */
export const CONNECT_DELAY_MS = 700;

const enc = new TextEncoder();
const dec = new TextDecoder();
const PROMPT = '$ ';
const HELP = 'Commands: help, colors, exit. Anything else is echoed back.';

export function previewShell(): TerminalBridge {
  const handlers = new Set<(e: TerminalEvent) => void>();
  const lines = new Map<string, string>();
  let next = 1;
  const emit = (e: TerminalEvent) => handlers.forEach((h) => h(e));
  const out = (id: number, term: number, text: string) => emit({ kind: 'data', id, term, data: enc.encode(text) });
  const key = (id: number, term: number) => `${id}:${term}`;

  function run(id: number, term: number, line: string): void {
    const cmd = line.trim();
    if (cmd === 'exit') {
      lines.delete(key(id, term));
      setTimeout(() => emit({ kind: 'closed', id, term, reason: 'exit:0' }), CLOSE_DELAY_MS);
      return;
    }
    if (cmd === 'help') out(id, term, `${HELP}\r\n`);
    else if (cmd === 'colors') out(id, term, `${[0, 1, 2, 3, 4, 5, 6, 7].map((c) => `\x1b[4${c}m  \x1b[0m`).join('')}\r\n`);
    else if (cmd !== '') out(id, term, `${cmd}\r\n`);
    out(id, term, PROMPT);
  }

  return {
    async open(id) {
      const term = next++;
      lines.set(key(id, term), '');
      setTimeout(() => {
        emit({ kind: 'opened', id, term });
        out(id, term, `Welcome to the preview shell. Type help.\r\n${PROMPT}`);
      }, OPEN_DELAY_MS);
      return term;
    },
    async input(id, term, data) {
      const k = key(id, term);
      for (const ch of dec.decode(data)) {
        const line = lines.get(k);
        if (line === undefined) return;
        if (ch === '\r' || ch === '\n') {
          out(id, term, '\r\n');
          lines.set(k, '');
          run(id, term, line);
        } else if (ch === '\x7f' || ch === '\b') {
          if (line.length > 0) {
            lines.set(k, line.slice(0, -1));
            out(id, term, '\b \b');
          }
        } else if (ch >= ' ') {
          lines.set(k, line + ch);
          out(id, term, ch);
        }
      }
    },
    async resize() {},
    async consumed() {},
    async close(id, term) {
      if (!lines.delete(key(id, term))) return;
      setTimeout(() => emit({ kind: 'closed', id, term, reason: 'closed' }), CLOSE_DELAY_MS);
    },
    listen(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    }
  };
}

export function previewSession(query: () => URLSearchParams = previewQuery): TerminalOnlyBridge {
  const handlers = new Set<(id: number, conn: ConnState) => void>();
  const states = new Map<number, ConnState>();
  const base: ConnState = { state: 'connecting', error: '', transport: '', viewOnly: false, noScreen: false };
  const set = (id: number, conn: ConnState) => {
    states.set(id, conn);
    handlers.forEach((h) => h(id, conn));
  };
  const connectLater = (id: number) => setTimeout(() => states.get(id)?.state === 'connecting' && set(id, { ...base, state: 'connected', transport: 'direct' }), CONNECT_DELAY_MS);

  function initial(id: number): ConnState {
    const asked = query().get('standalone');
    if (asked === 'password') return { ...base, state: 'password' };
    if (asked === 'closed') return { ...base, state: 'closed', error: 'The remote computer went offline.' };
    connectLater(id);
    return base;
  }

  return {
    async start() {
      return 1;
    },
    async retry(id) {
      set(id, base);
      connectLater(id);
    },
    async stop(id) {
      set(id, { ...base, state: 'closed' });
    },
    async state(id) {
      if (!states.has(id)) states.set(id, initial(id));
      return states.get(id)!;
    },
    async openScreen() {},
    listen(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    }
  };
}

export const previewTerminal = previewShell();
export const previewTerminalOnly = previewSession();
