// Records that cross the IPC facade. Only the shapes the page relies on are spelled out;
// the backend owns the rest of each record.

/** Error value of the account commands. */
export interface CmdError {
  status: number | null;
  detail: string;
  error?: string;
  conflict?: unknown;
  mfa_token?: string;
}

/** True for a `CmdError` record (as opposed to a plain sentence or an Error). */
export function isCmdError(e: unknown): e is CmdError {
  return typeof e === 'object' && e !== null && !(e instanceof Error) && 'detail' in e && 'status' in e;
}

/** One rectangle of the drag-region report, CSS pixels of the viewport. */
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface DragReport {
  areas: Rect[];
  holes: Rect[];
}

export interface EncoderCaps {
  name: string;
  codecs: string[];
  backend?: string;
  [more: string]: unknown;
}

export interface LocalCaps {
  platform?: string;
  encoders?: EncoderCaps[];
  decoders?: unknown[];
  [more: string]: unknown;
}

/** Account status (`account_status`, event `account`). */
export interface AccountStatus {
  signed_in: boolean;
  guest: boolean;
  server: string;
  user: { id: string; email: string; name: string | null; has_password?: boolean } | null;
  device: unknown;
  allow_agent: boolean;
  allow_shell: boolean;
  unlock_supported: boolean;
  unlock_password: boolean;
  link: string;
  guest_agent: unknown;
  vault: string;
  [more: string]: unknown;
}

/** Result of `auto_connect_target`. */
export interface AutoConnect {
  id: string;
  pw?: string | null;
  mode?: string | null;
  nofullscreen?: boolean | null;
}

/** Recording state (recording commands, event `rec-state`). */
export interface RecState {
  id: number;
  on: boolean;
  since_ms: number;
  file: string;
  files: string[];
  duration_ms: number;
  error: string;
}

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
