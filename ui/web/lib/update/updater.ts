// The shell's updater and process plug-ins as the update flow uses them.
//
//   plugin:updater|check    {timeout}  → null | {rid, currentVersion, version, date, body}
//   plugin:updater|download {rid}      → null once downloaded; progress arrives as the page
//                                        event "updater-download" {rid, event, data}
//   plugin:updater|install  {rid}      → null
//   plugin:updater|close    {rid}      → null
//   plugin:process|restart  {}         → does not answer (the application restarts)

import { api, inShell, logFailure, subscribe } from '../ipc';
import { shellApi } from '../ipc/invoke';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export interface UpdateObject {
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string | null;
  readonly body?: string | null;
  download(onEvent?: (e: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  close(): Promise<void>;
}

export interface Updater {
  check(timeoutMs: number): Promise<UpdateObject | null>;
  restart(): Promise<void>;
  selfUpdatePossible(): Promise<boolean>;
}

interface Found {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

/** The failure of a check where there is no updater to ask: a page outside the app, or a shell
 *  built without the updater plug-in (it answers "Command plugin:updater|check not found"). */
export class NoUpdater extends Error {}

async function post(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (!inShell) throw new NoUpdater('the updater is not available outside the app');
  return (await shellApi()).post(cmd, args);
}

function updateObject(found: Found): UpdateObject {
  const rid = found.rid;
  return {
    currentVersion: String(found.currentVersion ?? ''),
    version: String(found.version ?? ''),
    date: found.date ?? null,
    body: found.body ?? null,
    async download(onEvent) {
      const stop = await subscribe('updater-download', (p) => {
        const e = p as { rid?: unknown } & DownloadEvent;
        if (e && e.rid === rid && onEvent) onEvent({ event: e.event, data: e.data } as DownloadEvent);
      });
      try {
        await post('plugin:updater|download', { rid });
      } finally {
        void stop();
      }
    },
    install: async () => void (await post('plugin:updater|install', { rid })),
    close: async () => void (await post('plugin:updater|close', { rid }))
  };
}

/** The updater of the shell. */
export const shellUpdater: Updater = {
  async check(timeout) {
    const cmd = 'plugin:updater|check';
    const found = (await post(cmd, { timeout }).catch((e: unknown) => {
      throw e === `Command ${cmd} not found` ? new NoUpdater(e) : e;
    })) as Found | null;
    return found ? updateObject(found) : null;
  },
  restart: async () => void (await post('plugin:process|restart', {})),
  selfUpdatePossible: () =>
    api.selfUpdatePossible().then(
      (v) => v !== false,
      (e) => {
        logFailure('updater: ask whether the app can update itself', e);
        return true;
      }
    )
};
