// Commands that modules send without a facade method, with their argument keys typed in one
// table. They travel through the same command call as the facade.
//
//   await invokeDirect('terminal_open', { id: 7, cols: 80, rows: 24 });

import { invoke } from './invoke';

type Id = number;

/** Argument record of every command sent outside the facade. */
export interface DirectArgs {
  account_org_call: { method: string; path: string; body: unknown };
  write_clipboard_text: { text: string };
  read_clipboard_text: Record<string, never>;
  set_window_fullscreen: { on: boolean };
  ui_log: { level: string; msg: string };
  record_start: { id: Id; peerName: string; peerId: string };
  record_stop: { id: Id };
  record_status_cmd: { id: Id };
  host_recordings: Record<string, never>;
  recording_reveal: { path: string };
  confine_pointer: { on: boolean };
  detached_session: { id: Id };
  close_session_window: { id: Id };
  reattach_session: { id: Id; payload: unknown };
  terminal_open: { id: Id; cols: number; rows: number };
  terminal_input: { id: Id; term: number; data: string };
  terminal_resize: { id: Id; term: number; cols: number; rows: number };
  terminal_consumed: { id: Id; term: number; n: number };
  terminal_close: { id: Id; term: number };
  terminal_session_start: { target: string; name: string; password: string | null };
  terminal_session_retry: { id: Id; password: string | null };
  terminal_session_stop: { id: Id };
  terminal_session_state: { id: Id };
  terminal_session_open_screen: { id: Id };
  account_ui_task_status: Record<string, never>;
  account_ui_task_cancel: { taskId: string };
  forwards_list: Record<string, never>;
  forward_start: { deviceId: string; service: string; label: string };
  forward_stop: { key: string };
  forward_open: { key: string };
  tunnels_list: Record<string, never>;
  tunnel_add: { label: string; target: string; rewriteHost: boolean; name: string };
  tunnel_edit: { id: string; label: string; target: string; rewriteHost: boolean; name: string };
  tunnel_set_enabled: { id: string; enabled: boolean };
  tunnel_remove: { id: string };
  tunnel_log: { id: string };
  tunnels_service_set: { on: boolean };
}

/** Sends `cmd` with `args` exactly as given; result and error as `invoke`. */
export function invokeDirect<C extends keyof DirectArgs, R = unknown>(cmd: C, args: DirectArgs[C]): Promise<R> {
  return invoke<R>(cmd, args as Record<string, unknown>);
}
