// The IPC facade: one method per backend command, all declared in the one table below.
//
// Each row names the facade method, the snake_case command, the JSON type of its result and one
// rule per positional argument (args.ts): the camelCase key it is sent under, its JSON type, and
// what is sent when the caller leaves it out. The method's parameter and result types follow
// from the row. Every method is one command call.
//
//   import { api } from '$lib/ipc/commands';
//   const play = await api.startRemotePlay('123 456 789', 0, 'h264', 'auto', true);
//
// Results and errors pass through unchanged (a sentence, or a `CmdError` of account commands).
// tables.test.ts checks the rows against the app's command table.

import { arg, argumentRecord, dflt, fields, given, opt, type ArgSpec, type KeyRule, type Params, type Rule } from './args';
import { invoke } from './invoke';
import {
  ACCOUNT_STATUS,
  ADD_RESULT,
  AUTO_CONNECT,
  BOX_VIEW,
  CONFIG,
  CONTROLLER_INFO,
  DEEP_LINK,
  DRAG_CAPS,
  FS_ENTRY,
  LAN_DEVICE,
  LOCAL_CAPS,
  PLAY_INFO,
  PORT_MAPPING_STATUS,
  RECT
} from './types';
import { t, type Wire } from './wire';

export { argumentRecord };

/** One row of the table: the command, how its arguments are sent and what it answers. */
export interface CommandDef<A extends unknown[], R> {
  readonly command: string;
  readonly keys: readonly KeyRule[];
  /** The arguments as the command receives them. */
  readonly args: readonly ArgSpec[];
  /** The JSON type of the result. */
  readonly result: string;
  readonly _type?: (...args: A) => R;
}

function def<R, const Rules extends readonly Rule<string, unknown, boolean>[]>(
  command: string,
  result: Wire<R>,
  ...rules: Rules
): CommandDef<Params<Rules>, R> {
  return { command, keys: rules.map((r) => r.key), args: rules.flatMap((r) => r.args), result: result.text };
}

export const COMMANDS = {
  // Configuration, diagnostics and this computer
  getConfig: def('get_config', CONFIG),
  setConfig: def('set_config', t.null, arg('config', CONFIG)),
  localCaps: def('local_caps', t.nullable(LOCAL_CAPS)),
  listAudioSources: def('list_audio_sources', t.array(t.string)),
  setStreamSettings: def('set_stream_settings', t.null, arg('cfg', t.named<Record<string, unknown>>('StreamCfg'))),
  setTray: def('set_tray', t.null, arg('enabled', t.bool)),
  selfUpdatePossible: def('self_update_possible', t.bool),
  forceAc: def('force_ac', t.bool),
  defaultUiHwaccel: def('default_ui_hwaccel', t.bool),
  webviewSwPainted: def('webview_sw_painted', t.bool),
  appMemory: def('app_memory', t.u64),
  logDirPath: def('log_dir_path', t.string),
  openLogDir: def('open_log_dir', t.string),
  windowButtonLayout: def('window_button_layout', t.string),
  setDragAreas: def('set_drag_areas', t.null, fields(arg('areas', t.array(RECT)), arg('holes', t.array(RECT)))),
  permissionsStatus: def('permissions_status', t.null),
  requestPermission: def('request_permission', t.never, arg('kind', t.string)),
  openPermissionSettings: def('open_permission_settings', t.never, arg('kind', t.string)),
  setAppDragArea: def('set_app_drag_area', t.never, given('rect', t.tuple(t.number, t.number, t.number, t.number))),
  deviceUserName: def('device_user_name', t.string),
  selfAvatar: def('self_avatar', t.nullable(t.string)),
  pickFiles: def('pick_files', t.array(t.string)),
  openReceivedDir: def('open_received_dir', t.string),
  localLs: def('local_ls', t.array(FS_ENTRY), arg('path', t.string)),

  // Hosting: going online and incoming connections
  goOnline: def('go_online', t.string),
  localIp: def('local_ip', t.string),
  nodePort: def('node_port', t.u16),
  portMappingStatus: def('port_mapping_status', t.nullable(PORT_MAPPING_STATUS)),
  lanDevices: def('lan_devices', t.array(LAN_DEVICE)),
  lanScanOff: def('lan_scan_off', t.nullable(t.string)),
  sessionPassword: def('session_password', t.string),
  newPassword: def('new_password', t.string),
  respondRequest: def('respond_request', t.null, arg('id', t.u64), arg('allow', t.bool), dflt('viewOnly', t.bool, false)),
  submitPassword: def('submit_password', t.null, arg('req', t.u64), given('password', t.string)),
  listConnections: def('list_connections', t.array(t.named<unknown>('ConnRow'))),
  disconnectPeer: def('disconnect_peer', t.null, arg('sid', t.u64)),
  setViewOnly: def('set_view_only', t.null, arg('sid', t.u64), arg('on', t.bool)),
  chatLog: def('chat_log', t.array(t.tuple(t.string, t.string, t.bool))),
  hostSendChat: def('host_send_chat', t.null, arg('sid', t.u64), arg('text', t.string)),
  annotSessions: def('annot_sessions', t.array(t.u64)),
  annotClearSession: def('annot_clear_session', t.null, arg('sid', t.u64)),

  // Share box
  boxState: def('box_state', BOX_VIEW, arg('host', t.bool), arg('id', t.u64)),
  boxAdd: def('box_add', ADD_RESULT, arg('host', t.bool), arg('id', t.u64), arg('paths', t.array(t.string))),
  boxRemove: def('box_remove', BOX_VIEW, arg('host', t.bool), arg('id', t.u64), arg('item', t.u32)),
  boxGet: def('box_get', t.null, arg('host', t.bool), arg('id', t.u64), arg('item', t.u32)),

  // Viewer play sessions
  startRemotePlay: def(
    'start_remote_play',
    PLAY_INFO,
    arg('target', t.string),
    arg('port', t.u16),
    arg('codec', t.string),
    arg('encoder', t.string),
    arg('gamepad', t.bool),
    dflt('gameMode', t.bool, false),
    opt('quality', t.string),
    dflt('touchpadAsMouse', t.bool, true),
    opt('displayIdx', t.u32),
    opt('windowHwnd', t.i64),
    opt('password', t.string),
    opt('linkId', t.string)
  ),
  autoConnectTarget: def('auto_connect_target', t.nullable(AUTO_CONNECT)),
  stopStream: def('stop_stream', t.null, arg('id', t.u64)),
  playViewOnly: def('play_view_only', t.bool, arg('id', t.u64)),
  setActiveSession: def('set_active_session', t.null, arg('playId', t.u64)),
  setPaneCount: def('set_pane_count', t.null, arg('count', t.u64)),
  setPlayResolution: def('set_play_resolution', t.null, arg('id', t.u64), arg('width', t.u32), arg('height', t.u32)),
  setPlayEncoder: def('set_play_encoder', t.null, arg('id', t.u64), arg('encoder', t.string)),
  setPlayCodec: def('set_play_codec', t.null, arg('id', t.u64), arg('codec', t.string)),
  setPlayFps: def('set_play_fps', t.null, arg('id', t.u64), arg('fps', t.u32)),
  setPlayMonitor: def('set_play_monitor', t.null, arg('id', t.u64), arg('displayIdx', t.u32)),
  setPlayAdapt: def('set_play_adapt', t.null, arg('id', t.u64), arg('w', t.u32), arg('h', t.u32), arg('on', t.bool)),
  setPlayBitrate: def('set_play_bitrate', t.null, arg('id', t.u64), arg('kbps', t.u32)),
  setPlayQuality: def('set_play_quality', t.null, arg('id', t.u64), arg('quality', t.string)),
  setFramePacing: def('set_frame_pacing', t.null, arg('id', t.u64), arg('on', t.bool)),
  setPlayAudio: def('set_play_audio', t.null, arg('id', t.u64), arg('transmit', t.bool), arg('mute', t.bool)),
  requestPlayKeyframe: def('request_play_keyframe', t.null, arg('id', t.u64)),
  renderHint: def('render_hint', t.null, arg('id', t.u64), arg('kind', t.string)),
  renderToast: def('render_toast', t.null, arg('id', t.u64), arg('text', t.string)),
  renderBanner: def('render_banner', t.null, arg('id', t.u64), arg('text', t.string)),
  nativeViewRect: def('native_view_rect', t.null, arg('id', t.u64), arg('x', t.i32), arg('y', t.i32), arg('w', t.i32), arg('h', t.i32)),
  hostRestart: def('host_restart', t.null, arg('id', t.u64)),
  privacySet: def('privacy_set', t.null, arg('id', t.u64), arg('on', t.bool)),
  micStart: def('mic_start', t.bool, arg('id', t.u64)),
  micStop: def('mic_stop', t.null, arg('id', t.u64)),
  cameraStart: def('camera_start', t.never, arg('id', t.u64)),
  cameraStop: def('camera_stop', t.null, arg('id', t.u64)),
  annotSend: def('annot_send', t.null, arg('id', t.u64), arg('msg', t.named<Record<string, unknown>>('AnnotMsg'))),
  sendChat: def('send_chat', t.null, arg('id', t.u64), arg('text', t.string)),
  sendClipboard: def('send_clipboard', t.null, arg('id', t.u64), arg('text', t.string)),
  sendFile: def('send_file', t.null, arg('id', t.u64), arg('name', t.string), arg('data', t.array(t.u8))),
  sendFilePath: def('send_file_path', t.null, arg('id', t.u64), arg('path', t.string)),
  fsList: def('fs_list', t.null, arg('id', t.u64), arg('path', t.string)),
  fsGet: def('fs_get', t.null, arg('id', t.u64), arg('path', t.string)),
  openFilesWindow: def('open_files_window', t.null, arg('id', t.u64), arg('peer', t.string)),
  openTerminalWindow: def('open_terminal_window', t.null, arg('id', t.u64), arg('peer', t.string)),

  // Input and game controllers
  inputPointer: def('input_pointer', t.null, arg('id', t.u64), arg('x', t.number), arg('y', t.number)),
  inputButton: def('input_button', t.null, arg('id', t.u64), arg('button', t.u8), arg('down', t.bool)),
  inputScroll: def('input_scroll', t.null, arg('id', t.u64), arg('dx', t.number), arg('dy', t.number)),
  inputKey: def('input_key', t.null, arg('id', t.u64), arg('code', t.u32), arg('down', t.bool)),
  inputChar: def('input_char', t.null, arg('id', t.u64), arg('ch', t.string)),
  kbdCaptureStart: def('kbd_capture_start', t.null, arg('id', t.u64), dflt('mouse', t.bool, false)),
  kbdCaptureArea: def('kbd_capture_area', t.null, arg('x', t.number), arg('y', t.number), arg('w', t.number), arg('h', t.number)),
  kbdCapturePointer: def('kbd_capture_pointer', t.null, arg('inside', t.bool)),
  kbdCaptureStop: def('kbd_capture_stop', t.null, given('id', t.u64)),
  kbdEngage: def('kbd_engage', t.null),
  controllers: def('controllers', t.array(CONTROLLER_INFO)),
  setControllerOrder: def('set_controller_order', t.null, arg('order', t.array(t.string))),
  setControllerEmulation: def('set_controller_emulation', t.null, arg('map', t.map(t.string))),
  setControllerRumble: def('set_controller_rumble', t.null, arg('map', t.map(t.string))),
  setDisabledControllers: def('set_disabled_controllers', t.null, arg('uuids', t.array(t.string))),
  testControllerRumble: def('test_controller_rumble', t.null, arg('uuid', t.string)),

  // Clipboard transfer and drag-and-drop
  clipTake: def('clip_take', t.array(t.string), arg('id', t.u64), arg('clip', t.u32), arg('mode', t.string)),
  clipCancel: def('clip_cancel', t.null, arg('id', t.u64)),
  dragCaps: def('drag_caps', DRAG_CAPS),
  dropFiles: def('drop_files', t.null, arg('id', t.u64), arg('paths', t.array(t.string)), arg('x', t.number), arg('y', t.number)),
  dragOut: def('drag_out', t.bool, arg('id', t.u64)),
  dragOutCancel: def('drag_out_cancel', t.null, arg('id', t.u64), arg('release', t.bool)),
  dragOutEnd: def('drag_out_end', t.null, arg('id', t.u64), arg('seq', t.u32), arg('dropped', t.bool), arg('release', t.bool)),

  // Saved peer passwords and vault
  peerPasswordIds: def('peer_password_ids', t.array(t.string)),
  peerPasswordSet: def('peer_password_set', t.null, arg('id', t.string), arg('password', t.string)),
  peerPasswordRemove: def('peer_password_remove', t.null, arg('id', t.string)),
  peerPasswordMove: def('peer_password_move', t.null, arg('from', t.string), arg('to', t.string)),
  accountVaultUnlock: def('account_vault_unlock', ACCOUNT_STATUS, arg('password', t.string)),
  accountVaultReset: def('account_vault_reset', ACCOUNT_STATUS, arg('password', t.string)),

  // Session links and deep links
  sessionLinkCreate: def('session_link_create', t.named<unknown>('LinkView'), arg('expiresIn', t.u64), arg('ask', t.bool)),
  sessionLinkList: def('session_link_list', t.array(t.named<unknown>('LinkView'))),
  sessionLinkRevoke: def('session_link_revoke', t.null, arg('id', t.string)),
  sessionLinkResolve: def('session_link_resolve', t.json, arg('id', t.string)),
  deepLinkTake: def('deep_link_take', t.nullable(DEEP_LINK)),

  // Account, guest mode and machine access
  accountStatus: def('account_status', ACCOUNT_STATUS),
  accountSignup: def(
    'account_signup',
    ACCOUNT_STATUS,
    arg('server', t.string),
    arg('email', t.string),
    arg('password', t.string),
    arg('name', t.string)
  ),
  accountLogin: def('account_login', ACCOUNT_STATUS, arg('server', t.string), arg('email', t.string), arg('password', t.string)),
  accountLoginCode: def(
    'account_login_code',
    ACCOUNT_STATUS,
    arg('server', t.string),
    arg('mfaToken', t.string),
    arg('code', t.string),
    arg('password', t.string)
  ),
  accountSsoDiscover: def('account_sso_discover', t.json, arg('server', t.string), arg('email', t.string)),
  accountSsoLogin: def('account_sso_login', ACCOUNT_STATUS, arg('server', t.string), arg('email', t.string)),
  accountSsoCancel: def('account_sso_cancel', t.null),
  accountLogout: def('account_logout', ACCOUNT_STATUS),
  accountGuestStart: def('account_guest_start', ACCOUNT_STATUS, arg('server', t.string)),
  accountGuestLeave: def('account_guest_leave', ACCOUNT_STATUS),
  accountGuestSetPassword: def('account_guest_set_password', t.null, arg('password', t.string)),
  accountGuestRemoveAccount: def('account_guest_remove_account', ACCOUNT_STATUS, arg('userId', t.string)),
  accountGuestMachines: def('account_guest_machines', t.jsonAs<unknown[]>()),
  accountLinkGuest: def('account_link_guest', t.json, arg('id', t.string)),
  accountUnlinkGuest: def('account_unlink_guest', t.null, arg('id', t.string)),
  machineAccessStatus: def('machine_access_status', t.json),
  machineAccessSet: def('machine_access_set', t.json, arg('on', t.bool)),
  accountSetName: def('account_set_name', ACCOUNT_STATUS, arg('name', t.string)),
  accountChangePassword: def('account_change_password', t.null, arg('current', t.string), arg('new', t.string)),
  accountSetAllowAgent: def('account_set_allow_agent', ACCOUNT_STATUS, arg('allow', t.bool)),
  accountSetAllowShell: def('account_set_allow_shell', ACCOUNT_STATUS, arg('allow', t.bool)),
  accountSetUnlockPassword: def('account_set_unlock_password', ACCOUNT_STATUS, arg('password', t.string)),
  accountForgetUnlockPassword: def('account_forget_unlock_password', ACCOUNT_STATUS),

  // Account devices, agents, alerts, scripts and data
  accountDevices: def('account_devices', t.jsonAs<unknown[]>()),
  sharedDevices: def('account_shared_devices', t.jsonAs<unknown[]>()),
  accountRenameDevice: def('account_rename_device', t.json, arg('id', t.string), arg('name', t.string)),
  accountRemoveDevice: def('account_remove_device', t.null, arg('id', t.string)),
  accountPresence: def('account_presence', t.json, arg('ids', t.array(t.string))),
  accountWakeDevice: def('account_wake_device', t.json, arg('id', t.string)),
  accountDeviceAlerts: def('account_device_alerts', t.json, arg('id', t.string), fields(opt('offline', t.bool), opt('disk', t.bool))),
  accountKvmAllowAgent: def('account_kvm_allow_agent', t.json, arg('id', t.string), arg('allow', t.bool)),
  kvmAdd: def(
    'kvm_add',
    t.json,
    arg('address', t.string),
    arg('user', t.string),
    arg('password', t.string),
    arg('name', t.string),
    dflt('allowAgent', t.bool, false),
    opt('package', t.string)
  ),
  kvmPackageSource: def('kvm_package_source', t.json),
  kvmForgetCertificate: def('kvm_forget_certificate', t.null, arg('address', t.string), arg('fingerprint', t.string)),
  accountAlerts: def('account_alerts', t.jsonAs<unknown[]>()),
  accountAgents: def('account_agents', t.jsonAs<unknown[]>()),
  accountAgentActivity: def('account_agent_activity', t.jsonAs<unknown[]>()),
  accountRevokeAgent: def('account_revoke_agent', t.null, arg('id', t.string)),
  scriptsCall: def('account_scripts_call', t.json, arg('method', t.string), arg('path', t.string), opt('body', t.json)),
  accountDataGet: def('account_data_get', t.json, arg('key', t.string)),
  accountDataPut: def('account_data_put', t.json, arg('key', t.string), arg('value', t.json), opt('baseVersion', t.i64))
} as const;

type Table = typeof COMMANDS;
type ArgsOf<D> = D extends CommandDef<infer A, unknown> ? A : never;
type ResultOf<D> = D extends CommandDef<unknown[], infer R> ? R : never;

/** The facade's type: one promise-returning method per row of the table. */
export type Facade = { readonly [K in keyof Table]: (...args: ArgsOf<Table[K]>) => Promise<ResultOf<Table[K]>> };

function buildFacade(): Facade {
  const facade: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const [method, row] of Object.entries(COMMANDS) as [string, CommandDef<unknown[], unknown>][]) {
    facade[method] = (...args: unknown[]) => invoke(row.command, argumentRecord(row.keys, args));
  }
  return Object.freeze(facade) as unknown as Facade;
}

/** The IPC facade. */
export const api: Facade = buildFacade();
