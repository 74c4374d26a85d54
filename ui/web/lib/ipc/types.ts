// Records that cross the IPC facade. Records whose shape the app declares are spelled out here
// as JSON types (wire.ts) in the app's member order, and their TypeScript types follow from
// them; of the records the app has not declared yet only what the page relies on is spelled out.

import { t, type TypeOf } from './wire';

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
export const RECT = t.named<Rect>('Rect');

export interface DragReport {
  areas: Rect[];
  holes: Rect[];
}

export interface EncoderCaps {
  id: string;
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
export const LOCAL_CAPS = t.named<LocalCaps>('LocalCaps');

/** One display of a host, as its stream capabilities list it. */
export interface HostDisplay {
  idx: number;
  name?: string;
  width: number;
  height: number;
  primary: boolean;
  [more: string]: unknown;
}

/**
 * The answer of `start_remote_play`. The page opens `ws://127.0.0.1:<ws_port>/<ws_token>` for the
 * video and the same token on `audio_ws_port` for the sound; the relays refuse any other path and
 * any page outside the app.
 */
export interface PlayInfo {
  id: number;
  transport: 'relay' | 'direct';
  ws_port: number;
  audio_ws_port: number;
  ws_token: string;
  local: boolean;
  native: boolean;
  embedded: boolean;
  host_codecs: string[];
  host_displays: HostDisplay[];
  host_features: string[];
  client_codecs: string[];
  [more: string]: unknown;
}
export const PLAY_INFO = t.named<PlayInfo>('PlayInfo');

/** The signed-in user inside the account status; `password` is false for an account that signs in
 *  only through single sign-on. */
export const ACCOUNT_USER = t.record({ id: t.string, email: t.string, name: t.nullable(t.string), password: t.bool });
export type AccountUser = TypeOf<typeof ACCOUNT_USER>;

/** Account status (`account_status`, event `account`). */
export const ACCOUNT_STATUS = t.record({
  signed_in: t.bool,
  guest: t.bool,
  server: t.string,
  user: t.nullable(ACCOUNT_USER),
  device: t.json,
  allow_agent: t.bool,
  allow_shell: t.bool,
  unlock_supported: t.bool,
  unlock_password: t.bool,
  link: t.oneOf('offline', 'connecting', 'online'),
  guest_agent: t.json,
  vault: t.oneOf('off', 'open', 'locked')
});
export type AccountStatus = TypeOf<typeof ACCOUNT_STATUS>;

/** Result of `auto_connect_target`: the target given on the command line. */
export const AUTO_CONNECT = t.record({ id: t.string, pw: t.string, mode: t.string, nofullscreen: t.bool });
export type AutoConnect = TypeOf<typeof AUTO_CONNECT>;

/** The settings object (`get_config`, `set_config`); the app owns its members. */
export const CONFIG = t.named<Record<string, unknown>>('Config');

/** Result of `drag_caps`. */
export const DRAG_CAPS = t.record({ dragOut: t.bool });
export type DragCaps = TypeOf<typeof DRAG_CAPS>;

/** Rows of `lan_devices`: `id` is "" (and `has_id` false) for a peer without a device id. */
export const LAN_DEVICE = t.record({ id: t.string, has_id: t.bool, name: t.string, addr: t.string, platform: t.string });
export type LanDevice = TypeOf<typeof LAN_DEVICE>;

/** Rows of `controllers`; `battery` in percent, null when unknown. */
export const CONTROLLER_INFO = t.record({
  index: t.u32,
  uuid: t.string,
  name: t.string,
  kind: t.string,
  label: t.string,
  connected: t.bool,
  battery: t.nullable(t.u8)
});
export type ControllerInfo = TypeOf<typeof CONTROLLER_INFO>;

/** One entry of a folder listing (`local_ls`, event `fs-entries`); a listing cut short ends
 *  with an entry whose `sentinel` is true. */
export const FS_ENTRY = t.record({ name: t.string, dir: t.bool, size: t.u64, sentinel: t.maybe(t.bool) });
export type FsEntry = TypeOf<typeof FS_ENTRY>;

/** One item of a share box, as both sides see it (never a path). */
export const BOX_ITEM = t.record({ id: t.u32, name: t.string, size: t.u64 });
export type BoxItem = TypeOf<typeof BOX_ITEM>;

/** A session's share box (`box_state`, `box_remove`, event `share-box`): host is true for a
 *  session this computer hosts (id: the session), false for a play (id: the play). */
export const BOX_VIEW = t.record({ host: t.bool, id: t.u64, mine: t.array(BOX_ITEM), theirs: t.array(BOX_ITEM) });
export type BoxView = TypeOf<typeof BOX_VIEW>;

/** A clipboard item the host of a play offers (event `clip-offer`): at most five names. */
export const OFFER_EVENT = t.record({ id: t.u64, clip: t.u32, kind: t.string, count: t.u32, total: t.u64, names: t.array(t.string) });
export type OfferEvent = TypeOf<typeof OFFER_EVENT>;

/** Progress of a clipboard transfer of a play (event `clip-progress`), in bytes. */
export const PROGRESS_EVENT = t.record({ id: t.u64, phase: t.string, done: t.u64, total: t.u64 });
export type ProgressEvent = TypeOf<typeof PROGRESS_EVENT>;

/** The end of a clipboard transfer of a play (event `clip-done`); `clipboard`: the item is in this
 *  computer's clipboard now. */
export const DONE_EVENT = t.record({ id: t.u64, phase: t.string, ok: t.bool, error: t.string, kind: t.string, paths: t.array(t.string), clipboard: t.bool });
export type DoneEvent = TypeOf<typeof DONE_EVENT>;

/** Result of `box_add`: the box after it, and how many files the size limit left out. */
export const ADD_RESULT = t.record({ box: BOX_VIEW, skipped: t.u64 });
export type AddResult = TypeOf<typeof ADD_RESULT>;

/** Result of `deep_link_take`: `secret` only for "join" links. */
export const DEEP_LINK = t.record({ kind: t.oneOf('connect', 'join'), id: t.string, secret: t.maybe(t.nullable(t.string)) });
export type DeepLink = TypeOf<typeof DEEP_LINK>;

/** Result of `port_mapping_status` when a port is mapped (the app writes it from its own record). */
export const PORT_MAPPING_STATUS = t.named<{ method: 'pcp' | 'nat-pmp' | 'upnp'; external: string }>('PortMappingStatus');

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
