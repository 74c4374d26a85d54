// Client of session recordings, used by the recording views.
//
//   const state = await recording.start(playId, 'Office PC', '123456789');
//   group.add(recording.onState((s) => …));
//
// Outside the shell the preview answers from a table kept in the page.

import { inShell } from './env';
import { invokeDirect } from './direct';
import { events, type Unsubscribe } from './events';
import { previewApi } from './invoke';
import type { RecState } from './types';

async function preview() {
  return (await previewApi()).previewRecording;
}

export const recording = {
  async start(id: number, peerName: string, peerId: string): Promise<RecState> {
    if (!inShell) return (await preview()).start(id);
    return invokeDirect<'record_start', RecState>('record_start', { id, peerName, peerId });
  },
  async stop(id: number): Promise<RecState> {
    if (!inShell) return (await preview()).stop(id);
    return invokeDirect<'record_stop', RecState>('record_stop', { id });
  },
  async status(id: number): Promise<RecState | null> {
    if (!inShell) return (await preview()).status(id);
    return invokeDirect<'record_status_cmd', RecState | null>('record_status_cmd', { id });
  },
  async hostRecordings(): Promise<unknown> {
    if (!inShell) return [];
    return invokeDirect('host_recordings', {});
  },
  async reveal(path: string): Promise<void> {
    if (!inShell) return;
    await invokeDirect('recording_reveal', { path });
  },
  async onState(handler: (state: RecState) => void): Promise<Unsubscribe> {
    if (!inShell) return (await preview()).onState(handler);
    return events.onRecState(handler);
  },
  async onHostRecords(handler: (value: { id: number; on: boolean }) => void): Promise<Unsubscribe> {
    if (!inShell) return (await preview()).onHostRecords(handler);
    return events.onPlayRecording(handler);
  },
  onHostState(handler: (value: unknown) => void): Promise<Unsubscribe> {
    return events.onHostRecording(handler);
  },
  onPeerRecording(handler: (value: unknown) => void): Promise<Unsubscribe> {
    return events.onPeerRecording(handler);
  }
};

const two = (n: number) => String(n).padStart(2, '0');

/** "h:mm:ss" when an hour or more, else "mm:ss". */
export function durationText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = two(s % 60);
  return h > 0 ? `${h}:${two(m)}:${sec}` : `${two(m)}:${sec}`;
}
