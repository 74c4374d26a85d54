// Commands that modules send without a facade method, with their argument records and results
// typed from one table. They travel through the same command call as the facade.
//
//   await invokeDirect('terminal_open', { id: 7, cols: 80, rows: 24 });
//
// Each row gives the JSON type of the result and the command's arguments (args.ts): `arg` a
// member the command requires, `opt` one it may go without (absent or null). tables.test.ts
// checks the rows against the app's command table.

import { arg, opt, type ArgSpec, type FieldsOf, type Rule } from './args';
import { invoke } from './invoke';
import type { RecState } from './types';
import { t, type Wire } from './wire';

/** One row: the command's arguments and result. */
export interface DirectDef<Args, R> {
  readonly args: readonly ArgSpec[];
  readonly result: string;
  readonly _type?: (args: Args) => R;
}

type ArgsRecord<Rules extends readonly Rule<string, unknown, boolean>[]> = Rules extends readonly []
  ? Record<string, never>
  : FieldsOf<Rules>;

function direct<R, const Rules extends readonly Rule<string, unknown, boolean>[]>(
  result: Wire<R>,
  ...rules: Rules
): DirectDef<ArgsRecord<Rules>, R> {
  return { args: rules.flatMap((r) => r.args), result: result.text };
}

const REC_STATE = t.named<RecState>('RecState');
/** A terminal-only session's state as the app reports it. */
const CONN_STATE = t.record({
  state: t.oneOf('connecting', 'password', 'connected', 'closed'),
  error: t.string,
  transport: t.oneOf('', 'direct', 'relay'),
  viewOnly: t.bool,
  noScreen: t.bool
});

/** Every command sent outside the facade. */
export const DIRECT = {
  account_org_call: direct(t.json, arg('method', t.string), arg('path', t.string), opt('body', t.json)),
  write_clipboard_text: direct(t.null, arg('text', t.string)),
  read_clipboard_text: direct(t.string),
  set_window_fullscreen: direct(t.null, arg('on', t.bool)),
  ui_log: direct(t.null, arg('level', t.string), arg('msg', t.string)),
  record_start: direct(REC_STATE, arg('id', t.u64), opt('peerName', t.string), opt('peerId', t.string)),
  record_stop: direct(REC_STATE, arg('id', t.u64)),
  record_status_cmd: direct(t.nullable(REC_STATE), arg('id', t.u64)),
  host_recordings: direct(t.array(t.named<unknown>('HostRecState'))),
  recording_reveal: direct(t.null, arg('path', t.string)),
  confine_pointer: direct(t.null, arg('on', t.bool)),
  detached_session: direct(t.json, arg('id', t.u64)),
  close_session_window: direct(t.null, arg('id', t.u64)),
  reattach_session: direct(t.null, arg('id', t.u64), arg('payload', t.json)),
  terminal_open: direct(t.u32, arg('id', t.u64), arg('cols', t.u16), arg('rows', t.u16)),
  terminal_input: direct(t.null, arg('id', t.u64), arg('term', t.u32), arg('data', t.string)),
  terminal_resize: direct(t.null, arg('id', t.u64), arg('term', t.u32), arg('cols', t.u16), arg('rows', t.u16)),
  terminal_consumed: direct(t.null, arg('id', t.u64), arg('term', t.u32), arg('n', t.u64)),
  terminal_close: direct(t.null, arg('id', t.u64), arg('term', t.u32)),
  terminal_session_start: direct(t.u64, arg('target', t.string), arg('name', t.string), opt('password', t.string)),
  terminal_session_retry: direct(t.null, arg('id', t.u64), opt('password', t.string)),
  terminal_session_stop: direct(t.null, arg('id', t.u64)),
  terminal_session_state: direct(t.nullable(CONN_STATE), arg('id', t.u64)),
  terminal_session_open_screen: direct(t.null, arg('id', t.u64)),
  account_ui_task_status: direct(t.json),
  account_ui_task_cancel: direct(t.null, arg('taskId', t.string)),
  forwards_list: direct(t.json),
  forward_start: direct(t.json, arg('deviceId', t.string), arg('service', t.string), arg('label', t.string)),
  forward_stop: direct(t.json, arg('key', t.string)),
  forward_open: direct(t.null, arg('key', t.string)),
  tunnels_list: direct(t.json),
  tunnel_add: direct(t.json, arg('label', t.string), arg('target', t.string), arg('rewriteHost', t.bool), opt('name', t.string)),
  tunnel_edit: direct(
    t.json,
    arg('id', t.string),
    arg('label', t.string),
    arg('target', t.string),
    arg('rewriteHost', t.bool),
    opt('name', t.string)
  ),
  tunnel_set_enabled: direct(t.json, arg('id', t.string), arg('enabled', t.bool)),
  tunnel_remove: direct(t.json, arg('id', t.string)),
  tunnel_log: direct(t.json, arg('id', t.string)),
  tunnels_service_set: direct(t.json, arg('on', t.bool))
} as const;

type DirectTable = typeof DIRECT;
type ArgsOf<D> = D extends DirectDef<infer A, unknown> ? A : never;
type ResultOf<D> = D extends DirectDef<unknown, infer R> ? R : never;

/** Argument record of every command sent outside the facade. */
export type DirectArgs = { [C in keyof DirectTable]: ArgsOf<DirectTable[C]> };
/** Result of every command sent outside the facade. */
export type DirectResult = { [C in keyof DirectTable]: ResultOf<DirectTable[C]> };

/** Sends `cmd` with `args` exactly as given; result and error as `invoke`. */
export function invokeDirect<C extends keyof DirectArgs, R = DirectResult[C]>(cmd: C, args: DirectArgs[C]): Promise<R> {
  return invoke<R>(cmd, args as Record<string, unknown>);
}

