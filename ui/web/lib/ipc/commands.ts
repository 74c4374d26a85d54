// The IPC facade: one method per backend command, all declared in the one table below.
//
// Each row names the facade method, the snake_case command and the camelCase keys under which
// the positional arguments are sent, in order. A key spelled `name?` is sent as null when the
// caller leaves it out; `[name, value]` is sent as `value` when left out; `{ fields }` sends the
// named fields of a record argument that are present. Every method is one command call.
//
//   import { api } from '$lib/ipc/commands';
//   const play = await api.startRemotePlay('123 456 789', 0, 'h264', 'auto', true);
//
// Results and errors pass through unchanged (a sentence, or a `CmdError` of account commands).

import { invoke } from './invoke';
import type { AccountStatus, AutoConnect, DragReport, LocalCaps, Rect } from './types';

type KeyRule = string | readonly [key: string, absent: unknown] | { readonly fields: readonly string[] };

/** One row of the table: the command and how its arguments are sent. `A`/`R` only type it. */
export interface CommandDef<A extends unknown[], R> {
  readonly command: string;
  readonly keys: readonly KeyRule[];
  readonly _type?: (...args: A) => R;
}

function def<A extends unknown[] = [], R = unknown>(command: string, ...keys: KeyRule[]): CommandDef<A, R> {
  return { command, keys };
}

type Id = number;
type AlertChanges = { offline?: boolean; disk?: boolean };

export const COMMANDS = {
  // Configuration, diagnostics and this computer
  getConfig: def<[], Record<string, unknown>>('get_config'),
  setConfig: def<[config: Record<string, unknown>]>('set_config', 'config'),
  localCaps: def<[], LocalCaps>('local_caps'),
  listAudioSources: def<[], string[]>('list_audio_sources'),
  setStreamSettings: def<[cfg: Record<string, unknown>]>('set_stream_settings', 'cfg'),
  setTray: def<[enabled: boolean]>('set_tray', 'enabled'),
  selfUpdatePossible: def<[], boolean>('self_update_possible'),
  forceAc: def<[], boolean>('force_ac'),
  defaultUiHwaccel: def<[], boolean>('default_ui_hwaccel'),
  webviewSwPainted: def<[], boolean>('webview_sw_painted'),
  appMemory: def<[], number>('app_memory'),
  logDirPath: def<[], string>('log_dir_path'),
  openLogDir: def('open_log_dir'),
  windowButtonLayout: def<[], string>('window_button_layout'),
  setDragAreas: def<[report: DragReport]>('set_drag_areas', { fields: ['areas', 'holes'] }),
  permissionsStatus: def<[], unknown>('permissions_status'),
  requestPermission: def<[kind: string]>('request_permission', 'kind'),
  openPermissionSettings: def<[kind: string]>('open_permission_settings', 'kind'),
  setAppDragArea: def<[rect: Rect | null]>('set_app_drag_area', 'rect'),
  deviceUserName: def<[], string>('device_user_name'),
  selfAvatar: def<[], string | null>('self_avatar'),
  pickFiles: def<[], string[]>('pick_files'),
  openReceivedDir: def('open_received_dir'),
  localLs: def<[path?: string | null]>('local_ls', 'path'),

  // Hosting: going online and incoming connections
  goOnline: def<[], string>('go_online'),
  localIp: def<[], string>('local_ip'),
  nodePort: def<[], number>('node_port'),
  portMappingStatus: def('port_mapping_status'),
  lanDevices: def<[], unknown[]>('lan_devices'),
  sessionPassword: def<[], string>('session_password'),
  newPassword: def<[], string>('new_password'),
  respondRequest: def<[id: Id, allow: boolean, viewOnly?: boolean]>('respond_request', 'id', 'allow', ['viewOnly', false]),
  submitPassword: def<[req: Id, password: string | null]>('submit_password', 'req', 'password'),
  listConnections: def<[], unknown[]>('list_connections'),
  disconnectPeer: def<[sid: Id]>('disconnect_peer', 'sid'),
  setViewOnly: def<[sid: Id, on: boolean]>('set_view_only', 'sid', 'on'),
  chatLog: def<[], unknown[]>('chat_log'),
  hostSendChat: def<[sid: Id, text: string]>('host_send_chat', 'sid', 'text'),
  annotSessions: def<[], unknown[]>('annot_sessions'),
  annotClearSession: def<[sid: Id]>('annot_clear_session', 'sid'),

  // Share box
  boxState: def<[host: boolean, id: Id]>('box_state', 'host', 'id'),
  boxAdd: def<[host: boolean, id: Id, paths: string[]]>('box_add', 'host', 'id', 'paths'),
  boxRemove: def<[host: boolean, id: Id, item: number]>('box_remove', 'host', 'id', 'item'),
  boxGet: def<[host: boolean, id: Id, item: number]>('box_get', 'host', 'id', 'item'),

  // Viewer play sessions
  startRemotePlay: def<
    [
      target: string,
      port: number,
      codec: string,
      encoder: string,
      gamepad: boolean,
      gameMode?: boolean,
      quality?: string | null,
      touchpadAsMouse?: boolean,
      displayIdx?: number | null,
      windowHwnd?: number | null,
      password?: string | null,
      linkId?: string | null
    ]
  >(
    'start_remote_play',
    'target',
    'port',
    'codec',
    'encoder',
    'gamepad',
    ['gameMode', false],
    'quality?',
    ['touchpadAsMouse', true],
    'displayIdx?',
    'windowHwnd?',
    'password?',
    'linkId?'
  ),
  autoConnectTarget: def<[], AutoConnect | null>('auto_connect_target'),
  stopStream: def<[id: Id]>('stop_stream', 'id'),
  playViewOnly: def<[id: Id]>('play_view_only', 'id'),
  setActiveSession: def<[playId: Id]>('set_active_session', 'playId'),
  setPaneCount: def<[count: number]>('set_pane_count', 'count'),
  setPlayResolution: def<[id: Id, width: number, height: number]>('set_play_resolution', 'id', 'width', 'height'),
  setPlayEncoder: def<[id: Id, encoder: string]>('set_play_encoder', 'id', 'encoder'),
  setPlayCodec: def<[id: Id, codec: string]>('set_play_codec', 'id', 'codec'),
  setPlayFps: def<[id: Id, fps: number]>('set_play_fps', 'id', 'fps'),
  setPlayMonitor: def<[id: Id, displayIdx: number]>('set_play_monitor', 'id', 'displayIdx'),
  setPlayAdapt: def<[id: Id, w: number, h: number, on: boolean]>('set_play_adapt', 'id', 'w', 'h', 'on'),
  setPlayBitrate: def<[id: Id, kbps: number]>('set_play_bitrate', 'id', 'kbps'),
  setPlayQuality: def<[id: Id, quality: string]>('set_play_quality', 'id', 'quality'),
  setFramePacing: def<[id: Id, on: boolean]>('set_frame_pacing', 'id', 'on'),
  setPlayAudio: def<[id: Id, transmit: boolean, mute: boolean]>('set_play_audio', 'id', 'transmit', 'mute'),
  requestPlayKeyframe: def<[id: Id]>('request_play_keyframe', 'id'),
  renderHint: def<[id: Id, kind: string]>('render_hint', 'id', 'kind'),
  renderToast: def<[id: Id, text: string]>('render_toast', 'id', 'text'),
  renderBanner: def<[id: Id, text: string]>('render_banner', 'id', 'text'),
  nativeViewRect: def<[id: Id, x: number, y: number, w: number, h: number]>('native_view_rect', 'id', 'x', 'y', 'w', 'h'),
  hostRestart: def<[id: Id]>('host_restart', 'id'),
  privacySet: def<[id: Id, on: boolean]>('privacy_set', 'id', 'on'),
  micStart: def<[id: Id]>('mic_start', 'id'),
  micStop: def<[id: Id]>('mic_stop', 'id'),
  cameraStart: def<[id: Id]>('camera_start', 'id'),
  cameraStop: def<[id: Id]>('camera_stop', 'id'),
  annotSend: def<[id: Id, msg: unknown]>('annot_send', 'id', 'msg'),
  sendChat: def<[id: Id, text: string]>('send_chat', 'id', 'text'),
  sendClipboard: def<[id: Id, text: string]>('send_clipboard', 'id', 'text'),
  sendFile: def<[id: Id, name: string, data: unknown]>('send_file', 'id', 'name', 'data'),
  sendFilePath: def<[id: Id, path: string]>('send_file_path', 'id', 'path'),
  fsList: def<[id: Id, path: string]>('fs_list', 'id', 'path'),
  fsGet: def<[id: Id, path: string]>('fs_get', 'id', 'path'),
  openFilesWindow: def<[id: Id, peer: string]>('open_files_window', 'id', 'peer'),
  openTerminalWindow: def<[id: Id, peer: string]>('open_terminal_window', 'id', 'peer'),

  // Input and game controllers
  inputPointer: def<[id: Id, x: number, y: number]>('input_pointer', 'id', 'x', 'y'),
  inputButton: def<[id: Id, button: number, down: boolean]>('input_button', 'id', 'button', 'down'),
  inputScroll: def<[id: Id, dx: number, dy: number]>('input_scroll', 'id', 'dx', 'dy'),
  inputKey: def<[id: Id, code: string, down: boolean]>('input_key', 'id', 'code', 'down'),
  inputChar: def<[id: Id, ch: string]>('input_char', 'id', 'ch'),
  kbdCaptureStart: def<[id: Id, mouse?: boolean]>('kbd_capture_start', 'id', ['mouse', false]),
  kbdCaptureArea: def<[x: number, y: number, w: number, h: number]>('kbd_capture_area', 'x', 'y', 'w', 'h'),
  kbdCapturePointer: def<[inside: boolean]>('kbd_capture_pointer', 'inside'),
  kbdCaptureStop: def<[id: Id]>('kbd_capture_stop', 'id'),
  kbdEngage: def('kbd_engage'),
  controllers: def<[], unknown[]>('controllers'),
  setControllerOrder: def<[order: string[]]>('set_controller_order', 'order'),
  setControllerEmulation: def<[map: Record<string, unknown>]>('set_controller_emulation', 'map'),
  setControllerRumble: def<[map: Record<string, unknown>]>('set_controller_rumble', 'map'),
  setDisabledControllers: def<[uuids: string[]]>('set_disabled_controllers', 'uuids'),
  testControllerRumble: def<[uuid: string]>('test_controller_rumble', 'uuid'),

  // Clipboard transfer and drag-and-drop
  clipTake: def<[id: Id, clip: unknown, mode: string]>('clip_take', 'id', 'clip', 'mode'),
  clipCancel: def<[id: Id]>('clip_cancel', 'id'),
  dragCaps: def<[], { dragOut: boolean }>('drag_caps'),
  dropFiles: def<[id: Id, paths: string[], x: number, y: number]>('drop_files', 'id', 'paths', 'x', 'y'),
  dragOut: def<[id: Id]>('drag_out', 'id'),
  dragOutCancel: def<[id: Id, release: boolean]>('drag_out_cancel', 'id', 'release'),
  dragOutEnd: def<[id: Id, seq: number, dropped: boolean, release: boolean]>('drag_out_end', 'id', 'seq', 'dropped', 'release'),

  // Saved peer passwords and vault
  peerPasswordIds: def<[], string[]>('peer_password_ids'),
  peerPasswordSet: def<[id: string, password: string]>('peer_password_set', 'id', 'password'),
  peerPasswordRemove: def<[id: string]>('peer_password_remove', 'id'),
  peerPasswordMove: def<[from: string, to: string]>('peer_password_move', 'from', 'to'),
  accountVaultUnlock: def<[password: string]>('account_vault_unlock', 'password'),
  accountVaultReset: def<[password: string]>('account_vault_reset', 'password'),

  // Session links and deep links
  sessionLinkCreate: def<[expiresIn: number | undefined, ask: boolean]>('session_link_create', 'expiresIn', 'ask'),
  sessionLinkList: def<[], unknown[]>('session_link_list'),
  sessionLinkRevoke: def<[id: string]>('session_link_revoke', 'id'),
  sessionLinkResolve: def<[id: string]>('session_link_resolve', 'id'),
  deepLinkTake: def<[], unknown>('deep_link_take'),

  // Account, guest mode and machine access
  accountStatus: def<[], AccountStatus>('account_status'),
  accountSignup: def<[server: string, email: string, password: string, name: string], AccountStatus>(
    'account_signup',
    'server',
    'email',
    'password',
    'name'
  ),
  accountLogin: def<[server: string, email: string, password: string], AccountStatus>('account_login', 'server', 'email', 'password'),
  accountLoginCode: def<[server: string, mfaToken: string, code: string, password: string], AccountStatus>(
    'account_login_code',
    'server',
    'mfaToken',
    'code',
    'password'
  ),
  accountSsoDiscover: def<[server: string, email: string]>('account_sso_discover', 'server', 'email'),
  accountSsoLogin: def<[server: string, email: string], AccountStatus>('account_sso_login', 'server', 'email'),
  accountSsoCancel: def('account_sso_cancel'),
  accountLogout: def<[], AccountStatus>('account_logout'),
  accountGuestStart: def<[server: string], AccountStatus>('account_guest_start', 'server'),
  accountGuestLeave: def<[], AccountStatus>('account_guest_leave'),
  accountGuestSetPassword: def<[password: string]>('account_guest_set_password', 'password'),
  accountGuestRemoveAccount: def<[userId: string]>('account_guest_remove_account', 'userId'),
  accountGuestMachines: def<[], unknown[]>('account_guest_machines'),
  accountLinkGuest: def<[id: string]>('account_link_guest', 'id'),
  accountUnlinkGuest: def<[id: string]>('account_unlink_guest', 'id'),
  machineAccessStatus: def('machine_access_status'),
  machineAccessSet: def<[on: boolean]>('machine_access_set', 'on'),
  accountSetName: def<[name: string]>('account_set_name', 'name'),
  accountChangePassword: def<[current: string, next: string]>('account_change_password', 'current', 'new'),
  accountSetAllowAgent: def<[allow: boolean]>('account_set_allow_agent', 'allow'),
  accountSetAllowShell: def<[allow: boolean]>('account_set_allow_shell', 'allow'),
  accountSetUnlockPassword: def<[password: string]>('account_set_unlock_password', 'password'),
  accountForgetUnlockPassword: def('account_forget_unlock_password'),

  // Account devices, agents, alerts, scripts and data
  accountDevices: def<[], unknown[]>('account_devices'),
  sharedDevices: def<[], unknown[]>('account_shared_devices'),
  accountRenameDevice: def<[id: string, name: string]>('account_rename_device', 'id', 'name'),
  accountRemoveDevice: def<[id: string]>('account_remove_device', 'id'),
  accountPresence: def<[ids: string[]]>('account_presence', 'ids'),
  accountWakeDevice: def<[id: string]>('account_wake_device', 'id'),
  accountDeviceAlerts: def<[id: string, changes: AlertChanges]>('account_device_alerts', 'id', { fields: ['offline', 'disk'] }),
  accountKvmAllowAgent: def<[id: string, allow: boolean]>('account_kvm_allow_agent', 'id', 'allow'),
  kvmAdd: def<[address: string, user: string, password: string, name: string, allowAgent?: boolean]>(
    'kvm_add',
    'address',
    'user',
    'password',
    'name',
    ['allowAgent', false]
  ),
  accountAlerts: def<[], unknown[]>('account_alerts'),
  accountAgents: def<[], unknown[]>('account_agents'),
  accountAgentActivity: def<[], unknown[]>('account_agent_activity'),
  accountRevokeAgent: def<[id: string]>('account_revoke_agent', 'id'),
  scriptsCall: def<[method: string, path: string, body?: unknown]>('account_scripts_call', 'method', 'path', 'body?'),
  accountDataGet: def<[key: string]>('account_data_get', 'key'),
  accountDataPut: def<[key: string, value: unknown, baseVersion?: number | null]>('account_data_put', 'key', 'value', 'baseVersion?')
} as const;

type Table = typeof COMMANDS;
type ArgsOf<D> = D extends CommandDef<infer A, unknown> ? A : never;
type ResultOf<D> = D extends CommandDef<unknown[], infer R> ? R : never;

/** The facade's type: one promise-returning method per row of the table. */
export type Facade = { readonly [K in keyof Table]: (...args: ArgsOf<Table[K]>) => Promise<ResultOf<Table[K]>> };

/** The argument record sent for `values` under the row's keys. */
export function argumentRecord(keys: readonly KeyRule[], values: readonly unknown[]): Record<string, unknown> {
  const record: Record<string, unknown> = {};
  keys.forEach((rule, i) => {
    const value = values[i];
    if (typeof rule === 'string') {
      if (rule.endsWith('?')) record[rule.slice(0, -1)] = value === undefined ? null : value;
      else record[rule] = value;
    } else if (Array.isArray(rule)) {
      record[rule[0]] = value === undefined ? rule[1] : value;
    } else {
      const fields = (rule as { fields: readonly string[] }).fields;
      const source = (value ?? {}) as Record<string, unknown>;
      for (const field of fields) if (source[field] !== undefined) record[field] = source[field];
    }
  });
  return record;
}

function buildFacade(): Facade {
  const facade: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const [method, row] of Object.entries(COMMANDS) as [string, CommandDef<unknown[], unknown>][]) {
    facade[method] = (...args: unknown[]) => invoke(row.command, argumentRecord(row.keys, args));
  }
  return Object.freeze(facade) as unknown as Facade;
}

/** The IPC facade. */
export const api: Facade = buildFacade();
