// The command call: every backend command of the page goes through `invoke`.
//
// In the shell it sends the call over the bridge (see shell.ts); outside it the preview mock
// answers. Both modules are loaded on first use and shared by all later calls.
//
//   const cfg = await invoke('get_config', {});

import { inShell } from './env';

type ShellModule = typeof import('./shell');
type PreviewModule = typeof import('../preview/mock');

let shellModule: Promise<ShellModule> | null = null;
let previewModule: Promise<PreviewModule> | null = null;

/** The shell's script interface, loaded once. Rejects outside the shell. */
export function shellApi(): Promise<ShellModule> {
  if (!inShell) return Promise.reject(new Error('not in the shell'));
  return (shellModule ??= import('./shell'));
}

/** The preview mock, loaded once. */
export function previewApi(): Promise<PreviewModule> {
  return (previewModule ??= import('../preview/mock'));
}

/**
 * Calls backend command `cmd` with the argument record `args` (camelCase keys) and resolves
 * with its JSON result. A failure rejects with the command's error value unchanged.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (inShell) {
    const shell = await shellApi();
    return (await shell.post(cmd, args)) as T;
  }
  const preview = await previewApi();
  return (await preview.answer(cmd, args)) as T;
}
