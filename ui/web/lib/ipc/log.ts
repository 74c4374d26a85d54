// Forwarding of the page's own log lines and script errors into the application log.
//
//   const remove = installErrorHooks();   // in the shell only
//   forwardLog('info', 'boot: the page showed the window');

import { inShell } from './env';
import { invokeDirect } from './direct';

/** At most this many error lines of one page load reach the application log (a loop that
 *  throws must not flood it). */
export const MAX_ERROR_LINES = 20;

let errorLines = 0;

/** The text of an error value: an Error's first four stack lines, else its string form. */
export function errorText(e: unknown): string {
  if (e instanceof Error) {
    const stack = (e.stack ?? '').split('\n').slice(0, 4).join(' | ');
    if (stack.includes(e.message)) return stack;
    return `${e.name}: ${e.message} | ${stack}`;
  }
  return String(e);
}

/** Sends one line to the application log (shell only); never fails. Error lines past the
 *  limit of the page load are dropped. */
export function forwardLog(level: string, msg: string): void {
  if (!inShell) return;
  if (level === 'error' && ++errorLines > MAX_ERROR_LINES) return;
  try {
    invokeDirect('ui_log', { level, msg }).catch(() => {});
  } catch {
    // nothing to report to: the log itself is what failed
  }
}

/** Forwards uncaught errors and unhandled rejections; returns the function removing the hooks. */
export function installErrorHooks(target: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    try {
      const text = event.error != null ? errorText(event.error) : String(event.message);
      forwardLog('error', `uncaught: ${text} (${event.filename}:${event.lineno})`);
    } catch {
      // the hooks never raise errors of their own
    }
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    try {
      forwardLog('error', `unhandled rejection: ${errorText(event.reason)}`);
    } catch {
      // as above
    }
  };
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}
