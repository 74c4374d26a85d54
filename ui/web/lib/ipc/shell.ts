// The transport between the page and the desktop shell. Loaded on first use only.
//
// Contract with the shell (its side lives with the shell's web-view code):
//
//   Call:     window.webkit.messageHandlers.quillory.postMessage(text)
//             text = JSON of {"cmd": <command name>, "args": <object of camelCase keys>}
//             The promise resolves with the reply: JSON text (or the same already parsed) of
//             {"ok": <result, null for nothing>}  or  {"err": <error value>}
//             where the error value is passed to the caller unchanged (a sentence, or a
//             `CmdError` object of the account commands). A rejection of the postMessage
//             promise itself reaches the caller unchanged as well.
//   Shell commands share the call with names "plugin:<plugin>|<command>", acting on the
//   calling window: "plugin:window|show", "plugin:window|set_focus", "plugin:window|minimize",
//   "plugin:window|toggle_maximize", "plugin:window|close", ...
//   Events:   "plugin:event|listen"   {event, id}            a page listener is registered
//             "plugin:event|unlisten" {event, id}            it is removed
//             "plugin:event|emit"     {event, payload}       to every window
//             "plugin:event|emit_to"  {target, event, payload} to the window of that label
//   Delivery: the shell evaluates  window.__QUILLORY_EVENT__?.(<event name>, <payload JSON>)
//             in each web view that listens to the event; the page hands the payload to every
//             listener of that name and drops events nobody listens to.
//
//   const shell = await import('$lib/ipc/shell');
//   await shell.post('get_config', {});

import { bridgeHandler } from './env';

/** Global function through which the shell delivers events. */
export const EVENT_FUNCTION = '__QUILLORY_EVENT__';

interface Envelope {
  ok?: unknown;
  err?: unknown;
}

/**
 * Sends one call and settles with its reply: resolves with `ok`, rejects with `err` unchanged.
 * Rejects with an Error when there is no bridge or the reply has neither member.
 */
export async function post(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = bridgeHandler();
  if (!handler) throw new Error(`no shell bridge for ${cmd}`);
  const reply = await handler.postMessage(JSON.stringify({ cmd, args }));
  const envelope = (typeof reply === 'string' ? JSON.parse(reply) : reply) as Envelope | null;
  if (envelope && typeof envelope === 'object') {
    if ('err' in envelope) throw envelope.err;
    if ('ok' in envelope) return envelope.ok === undefined ? null : envelope.ok;
  }
  throw new Error(`malformed reply to ${cmd}`);
}

type Listener = (payload: unknown) => void;

const listeners = new Map<string, Map<number, Listener>>();
let nextListenerId = 1;

function deliver(event: unknown, payload: unknown): void {
  if (typeof event !== 'string') return;
  const byId = listeners.get(event);
  if (!byId) return;
  for (const listener of [...byId.values()]) {
    try {
      listener(payload);
    } catch (e) {
      console.error(`[events] listener of ${event} failed:`, e);
    }
  }
}

(globalThis as Record<string, unknown>)[EVENT_FUNCTION] = deliver;

/**
 * Registers a listener with the shell; resolves to the function that removes it again.
 * The listener runs only once the shell has confirmed the registration.
 */
export async function listen(event: string, listener: Listener): Promise<() => Promise<void>> {
  const id = nextListenerId++;
  await post('plugin:event|listen', { event, id });
  let byId = listeners.get(event);
  if (!byId) listeners.set(event, (byId = new Map()));
  byId.set(id, listener);
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    byId.delete(id);
    if (byId.size === 0 && listeners.get(event) === byId) listeners.delete(event);
    await post('plugin:event|unlisten', { event, id });
  };
}

/** Emits a page event to every window (this one included). */
export function emit(event: string, payload: unknown): Promise<unknown> {
  return post('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
}

/** Emits a page event to the window with the label `target`. */
export function emitTo(target: string, event: string, payload: unknown): Promise<unknown> {
  return post('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
}

/** Calls one of the shell's window operations on the calling window. */
export function windowOp(op: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return post(`plugin:window|${op}`, args);
}
