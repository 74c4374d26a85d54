// Whether this page runs inside the desktop shell.
//
// The shell installs a script-message handler named `HANDLER_NAME` in every web view it
// creates; an ordinary browser has none, and the page then answers commands from the preview
// mock. The flag is computed once, when this module loads; every other module reads it here.
//
//   import { inShell } from '$lib/ipc/env';
//   if (inShell) installErrorHooks();

/** Name of the shell's script-message handler: `window.webkit.messageHandlers.quillory`. */
export const HANDLER_NAME = 'quillory';

/** The handler as the web view exposes it: `postMessage` answers with a promise of the reply. */
export interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

/** The shell's handler, or null outside the shell. */
export function bridgeHandler(): ScriptMessageHandler | null {
  const w = globalThis as { webkit?: { messageHandlers?: Record<string, ScriptMessageHandler> } };
  const handler = w.webkit?.messageHandlers?.[HANDLER_NAME];
  return handler && typeof handler.postMessage === 'function' ? handler : null;
}

/** True when the page's window carries the shell's IPC bridge. */
export const inShell: boolean = bridgeHandler() !== null;
