// The session record a session view is made from: a session tab of the main window, or the
// payload that `detach_session` stored for a session window ({session, view}).
//
//   const props = sessionProps(12, await invokeDirect('detached_session', { id: 12 }));

import type { TransferState } from './state.svelte';

export interface SessionProps {
  playId: number;
  target: { id: string; name: string };
  mode: 'remote' | 'game';
  wsPort: number;
  wsToken: string;
  audioWsPort: number;
  native: boolean;
  embedded: boolean;
  hostCodecs: string[];
  hostEncoders: string[];
  hostDisplays: unknown[];
  hostFeatures: string[];
  displayIdx: number;
  initialView: TransferState | null;
}

const rec = (v: unknown): Record<string, unknown> => (typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {});
const str = (v: unknown, d = ''): string => (typeof v === 'string' ? v : d);
const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** Reads a session record (camelCase, or the snake_case fields of the play start result). */
export function sessionProps(playId: number, payload: unknown): SessionProps {
  const p = rec(payload);
  const s = rec(p.session ?? p);
  const play = rec(s.play);
  const pick = (camel: string, snake: string) => s[camel] ?? play[camel] ?? s[snake] ?? play[snake];
  const target = rec(s.target);
  const view = p.view ?? s.initialView ?? null;
  return {
    playId,
    target: { id: str(target.id), name: str(target.name, str(s.label, str(target.id))) },
    mode: s.mode === 'game' ? 'game' : 'remote',
    wsPort: num(pick('wsPort', 'ws_port')),
    wsToken: str(pick('wsToken', 'ws_token')),
    audioWsPort: num(pick('audioWsPort', 'audio_ws_port')),
    native: pick('native', 'native') === true,
    embedded: pick('embedded', 'embedded') === true,
    hostCodecs: strings(pick('hostCodecs', 'host_codecs')),
    hostEncoders: strings(pick('hostEncoders', 'host_encoders')),
    hostDisplays: Array.isArray(pick('hostDisplays', 'host_displays')) ? (pick('hostDisplays', 'host_displays') as unknown[]) : [],
    hostFeatures: strings(pick('hostFeatures', 'host_features')),
    displayIdx: num(s.displayIdx),
    initialView: view && typeof view === 'object' ? (view as TransferState) : null
  };
}
