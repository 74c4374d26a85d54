// Clipboard, window and full-screen helpers over the shell, with browser fall-backs.
//
//   await writeClipboard('123 456 789');       // true when one way succeeded
//   await windowAction('minimize');

import { inShell } from './env';
import { invokeDirect } from './direct';
import { shellApi } from './invoke';

/** Runs `fn`; yields {value} with its result, or nothing when it throws or rejects. */
export async function attempt<T>(fn: () => Promise<T> | T): Promise<{ value: T } | undefined> {
  try {
    return { value: await fn() };
  } catch {
    return undefined;
  }
}

/** Copies `text`: the shell, then the browser clipboard, then an off-screen text area. */
export async function writeClipboard(text: string): Promise<boolean> {
  if (inShell && (await attempt(() => invokeDirect('write_clipboard_text', { text })))) return true;
  if (await attempt(() => navigator.clipboard.writeText(text))) return true;
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.readOnly = true;
    area.style.cssText = 'position:fixed;left:0;top:-1000px;opacity:0;';
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    return copied;
  } catch {
    return false;
  }
}

/** Reads the clipboard text: the shell, then the browser clipboard, else the empty text. */
export async function readClipboard(): Promise<string> {
  if (inShell) {
    const got = await attempt(() => invokeDirect<'read_clipboard_text', string>('read_clipboard_text', {}));
    if (got) return got.value;
  }
  const browser = await attempt(() => navigator.clipboard.readText());
  return browser ? browser.value : '';
}

/** Puts the window in or out of full screen (shell only). */
export async function setFullscreen(on: boolean): Promise<void> {
  if (inShell) await invokeDirect('set_window_fullscreen', { on });
}

/** "minimize" minimizes, "maximize" toggles maximized, anything else closes the window. */
export async function windowAction(action: string): Promise<void> {
  if (!inShell) return;
  const shell = await shellApi();
  const op = action === 'minimize' ? 'minimize' : action === 'maximize' ? 'toggle_maximize' : 'close';
  await shell.windowOp(op);
}

/** Shows the current window and gives it the focus (shell only). */
export async function showAndFocus(): Promise<void> {
  if (!inShell) return;
  const shell = await shellApi();
  await shell.windowOp('show');
  await shell.windowOp('set_focus');
}

/** Emits a page event to every window (shell only). */
export async function emitPageEvent(event: string, payload: unknown): Promise<void> {
  if (!inShell) return;
  const shell = await shellApi();
  await shell.emit(event, payload);
}
