// Clipboard, window and full-screen helpers over the shell, with browser fall-backs.
//
//   await writeClipboard('123 456 789');       // true when one way succeeded
//   await windowAction('minimize');

import { inShell } from './env';
import { invokeDirect } from './direct';
import { shellApi } from './invoke';
import { subscribe } from './events';
import { logFailure, type FailureLevel } from './log';

/** Runs `fn`; yields {value} with its result, or nothing when it throws or rejects (the failure
 *  is logged as `what` at `level`). */
export async function attempt<T>(
  what: string,
  fn: () => Promise<T> | T,
  level: FailureLevel = 'error'
): Promise<{ value: T } | undefined> {
  try {
    return { value: await fn() };
  } catch (e) {
    logFailure(what, e, level);
    return undefined;
  }
}

/** Copies `text`: the shell, then the browser clipboard, then an off-screen text area. */
export async function writeClipboard(text: string): Promise<boolean> {
  if (inShell && (await attempt('clipboard: write through the shell', () => invokeDirect('write_clipboard_text', { text })))) return true;
  // the browser's ways are fall-backs that the web view may refuse; their failures are only debug lines
  if (await attempt('clipboard: write through the browser', () => navigator.clipboard.writeText(text), 'debug')) return true;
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
  } catch (e) {
    logFailure('clipboard: copy through a text area', e, 'debug');
    return false;
  }
}

/** Reads the clipboard text: the shell, then the browser clipboard, else the empty text. */
export async function readClipboard(): Promise<string> {
  if (inShell) {
    const read = () => invokeDirect<'read_clipboard_text', string>('read_clipboard_text', {});
    const got = await attempt('clipboard: read through the shell', read);
    if (got) return got.value;
  }
  const browser = await attempt('clipboard: read through the browser', () => navigator.clipboard.readText(), 'debug');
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

/** The shell's notice of files dragged over this window's web view (position in page pixels). */
export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
  position: { x: number; y: number };
}

/** The page event the shell sends to the window the files are dragged over. */
export const DRAG_DROP_EVENT = 'drag-drop';

function readDragDrop(v: unknown): DragDropEvent | null {
  const r = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  const type = r.type;
  if (type !== 'enter' && type !== 'over' && type !== 'drop' && type !== 'leave') return null;
  const paths = Array.isArray(r.paths) ? r.paths.filter((p): p is string => typeof p === 'string') : [];
  const pos = r.position && typeof r.position === 'object' ? (r.position as Record<string, unknown>) : {};
  const x = typeof pos.x === 'number' ? pos.x : 0;
  const y = typeof pos.y === 'number' ? pos.y : 0;
  return { type, paths, position: { x, y } };
}

/**
 * Listens to the drag-and-drop notices of this window; resolves to the function that stops.
 * Outside the shell nothing is ever reported. Malformed notices are dropped.
 */
export async function onDragDrop(handler: (e: DragDropEvent) => void): Promise<() => void> {
  const off = await subscribe(DRAG_DROP_EVENT, (p) => {
    const e = readDragDrop(p);
    if (e) handler(e);
  });
  return () => void off();
}
