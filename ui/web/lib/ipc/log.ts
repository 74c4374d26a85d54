// Forwarding of the page's own log lines and script errors into the application log, and the
// one way the page logs a failure it does not show to the user.
//
//   const remove = installErrorHooks();   // in the shell only
//   forwardLog('info', 'boot: the page showed the window');
//   api.renderToast(id, text).catch(logged('session: render toast'));
//   api.inputPointer(id, x, y).catch(logged('capture: pointer move', 'once'));

import { inShell } from './env';
import { invokeDirect } from './direct';
import { isCmdError } from './types';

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

/** The text of a failure to show: an Error's message, else the value as text. */
export function reasonOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Sends one line to the application log (shell only); never fails. Error lines past the
 *  limit of the page load are dropped. */
export function forwardLog(level: string, msg: string): void {
  if (!inShell) return;
  if (level === 'error' && ++errorLines > MAX_ERROR_LINES) return;
  try {
    invokeDirect('ui_log', { level, msg }).catch(() => {
      // nothing to report to: the log itself is what failed
    });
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

/**
 * How a failure is logged:
 * - `error`: a console warning and, in the shell, an error line of the application log (within
 *   the limit of `MAX_ERROR_LINES` per page load);
 * - `once`: as `error` for the first failure of this context in the page load, later ones as
 *   `debug` (commands sent at input rate, which fail again with every key or move);
 * - `debug`: a console debug line only (failures that are expected and harmless, such as a
 *   window or socket that is already gone).
 */
export type FailureLevel = 'error' | 'once' | 'debug';

const reported = new Set<string>();

/** The text of a failure: a `CmdError` as its status and detail (never its other members, which
 *  may carry a token), anything else as `errorText`. */
function failureText(e: unknown): string {
  if (isCmdError(e)) return e.status === null ? e.detail : `${e.status} ${e.detail}`;
  return errorText(e);
}

/** Logs "<context> failed: <failure text>" at `level`; `context` is "area: what was tried"
 *  ("session: render toast"). Never throws. */
export function logFailure(context: string, e: unknown, level: FailureLevel = 'error'): void {
  try {
    const line = `${context} failed: ${failureText(e)}`;
    if (level === 'once' && reported.has(context)) level = 'debug';
    if (level === 'debug') {
      console.debug(line);
      return;
    }
    reported.add(context);
    console.warn(line);
    forwardLog('error', line);
  } catch {
    // as the hooks: logging a failure never raises one of its own
  }
}

/** A rejection handler that logs the failure as `logFailure` does and yields undefined:
 *  `promise.catch(logged('files: open received folder'))`. */
export function logged(context: string, level: FailureLevel = 'error'): (e: unknown) => undefined {
  return (e) => void logFailure(context, e, level);
}
