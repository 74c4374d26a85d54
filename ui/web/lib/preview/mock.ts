// The preview mock: answers every command when the page runs outside the shell.
//
// Canned records and small in-memory stores that live as long as the page. `answer` has the
// shape of the shell's invoke: it resolves with the result or rejects with the error value the
// backend would give. Commands nobody answers reject with Error("unknown command: <name>").
// Views add their own rows as they come.

import { previewPlatform, previewQuery } from './params';
import { parseDeepLink } from '../deeplink/grammar';
import { previewOrgs } from './orgs';
import { previewScripts } from './scripts';
import { previewTunnels } from './tunnels';
import type { AccountStatus, CmdError, LocalCaps, RecState } from '../ipc/types';

type Args = Record<string, unknown>;
type Answer = (args: Args) => unknown;

const query = previewQuery();
const has = (name: string) => query.has(name);

const DEFAULT_SERVER = 'https://account.example.net';
const GUEST_NO_CONNECT = 'Sign in to connect to other computers.';

const MOCK_ORG_NAME = 'Northwind Labs';

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Device ids compare without blanks. */
function normalId(id: unknown): string {
  return String(id ?? '').replace(/\s+/g, '');
}

let config: Record<string, unknown> = {
  relay: 'relay.example.net',
  relay_keys: '',
  network_mode: 'auto',
  device_name: 'This computer',
  language: 'en',
  unattended_access: false,
  allow_terminal: true,
  guest_terminal: false,
  connect_password: '',
  transmit_audio: true,
  mute_host_audio: false,
  audio_input: '',
  node_port: 0,
  avatar_mode: 'user',
  native_video: false,
  request_admin: true,
  virtual_display: 'auto',
  record_incoming: false,
  alert_notifications: true,
  port_mapping: true
};

function guestAgent() {
  return has('ai')
    ? { allow_agent: true, allow_shell: false, accounts: [{ id: 'helper-1', name: 'Sam Helper', email: 'helper@example.com' }] }
    : { allow_agent: false, allow_shell: false, accounts: [] };
}

const guestAtStart = has('guest');
// The preview's own copy changes as its commands run.
const status: { -readonly [K in keyof AccountStatus]: AccountStatus[K] } = {
  signed_in: false,
  guest: guestAtStart,
  server: DEFAULT_SERVER,
  user: null,
  device: null,
  allow_agent: guestAtStart ? guestAgent().allow_agent : false,
  allow_shell: false,
  unlock_supported: true,
  unlock_password: false,
  link: 'offline',
  guest_agent: guestAtStart ? guestAgent() : null,
  vault: 'off'
};

if (has('tunnels') || has('orgs') || has('devices')) {
  Object.assign(status, {
    signed_in: true,
    guest: false,
    user: { id: 'user-1', email: 'preview@example.com', name: 'Preview User', password: true },
    device: { id: 'dev-1', name: 'This computer', relay_id: '418270936' },
    link: 'online',
    vault: query.get('vault') === 'locked' ? 'locked' : 'open'
  });
}

const signedOut: CmdError = { status: 401, detail: 'You are signed out. Sign in again.' };

const GIB = 2 ** 30;
const MINUTE = 60_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

/** The account's devices: this computer, an office PC whose system disk is almost full, a board
 *  that sleeps and can be woken, and a hardware KVM. */
function mockDevices(): Record<string, unknown>[] {
  const bootedAt = Math.floor(Date.now() / 1000) - 2 * 86_400;
  return [
    {
      id: 'dev-1', name: 'This computer', platform: 'macos', app_version: '0.1.72', relay_id: '418270936', online: true, current: true,
      can_wake: false, allow_agent: status.allow_agent, allow_shell: false, alert_offline: false, alert_disk: true,
      inventory: { os: 'macOS 14.5', kernel: '23.5.0', arch: 'arm64', cpu: 'Apple M2', cores: 8, threads: 8, memory_bytes: 16 * GIB, hostname: 'this-mac', booted_at: bootedAt, disks: [{ mount: '/', total_bytes: 511_101_108_224, free_bytes: 184_000_000_000, removable: false }] },
      inventory_at: ago(5 * MINUTE)
    },
    {
      id: 'dev-2', name: 'Office PC', platform: 'windows', app_version: '0.1.70', relay_id: '552918604', online: true, current: false,
      can_wake: true, allow_agent: true, allow_shell: true, alert_offline: true, alert_disk: true,
      inventory: { os: 'Windows 11 Pro 23H2', kernel: '10.0.22631', arch: 'x86_64', cpu: 'Intel Core i7-12700', cores: 12, threads: 20, memory_bytes: 32 * GIB, hostname: 'OFFICE-PC', booted_at: bootedAt + 86_400, disks: [{ mount: 'C:', total_bytes: 511_101_108_224, free_bytes: 6_442_450_944, removable: false }] },
      inventory_at: ago(2 * MINUTE)
    },
    { id: 'dev-3', name: 'Workshop board', platform: 'linux', app_version: '0.1.68', relay_id: null, online: false, current: false, can_wake: true, allow_agent: false },
    { id: 'dev-4', name: 'Rack KVM', platform: 'nanokvm', relay_id: '307441826', online: true, current: false, can_wake: false, allow_agent: false }
  ];
}

let devices = mockDevices();

/** Newest first: the office PC's disk, the board back online, the board offline. */
const alerts = [
  { id: 3, kind: 'disk_low', created_at: ago(25 * MINUTE), detail: { name: 'Office PC', mount: 'C:', free_bytes: 6_442_450_944, total_bytes: 511_101_108_224 } },
  { id: 2, kind: 'online', created_at: ago(180 * MINUTE), detail: { name: 'Workshop board', offline_since: ago(300 * MINUTE) } },
  { id: 1, kind: 'offline', created_at: ago(295 * MINUTE), detail: { name: 'Workshop board' } }
];

/** Two devices shared through one organization: a PC with control access, an offline Mac to view. */
const sharedDevices = [
  { id: 'sh-1', name: 'Design PC', platform: 'windows', relay_id: '731604295', online: true, level: 'control', agents: false, owner_name: 'Robin Lee', orgs: [{ name: MOCK_ORG_NAME }], groups: ['Studio'] },
  { id: 'sh-2', name: 'Reception Mac', platform: 'macos', relay_id: '615204388', online: false, level: 'view', agents: false, owner_name: 'Robin Lee', orgs: [{ name: MOCK_ORG_NAME }], groups: ['Front desk'] }
];

const guestMachines: Record<string, unknown>[] = [];
/** Wake-on-LAN takes this long before the woken device shows online. */
const WAKE_MS = 6_000;
/** The hardware-KVM setup takes this long. */
const KVM_SETUP_MS = 2_500;
/** The KVM password the preview's board refuses. */
const KVM_REFUSED_PASSWORD = 'wrong';
/** The preview account's password, and an older one the vault was locked with. */
const MOCK_ACCOUNT_PASSWORD = 'correct horse';
const MOCK_OLD_PASSWORD = 'older password';

function device(id: unknown): Record<string, unknown> {
  const d = devices.find((x) => x.id === id);
  if (!d) throw { status: 404, detail: 'Unknown device.' } satisfies CmdError;
  return d;
}


const peerPasswords = new Map<string, string>();
const sessionLinks: Record<string, unknown>[] = [];
let linkCounter = 0;
const accountData = new Map<string, { key: string; value: unknown; version: number; updated_at: number }>();
let deepLinkTaken = false;

function localCaps(): LocalCaps {
  const platform = previewPlatform(query);
  const hw = platform === 'linux' ? 'vaapi' : platform === 'windows' ? 'nvenc' : 'videotoolbox';
  return {
    platform,
    encoders: [
      { id: hw, codecs: ['h264', 'h265'], backend: 'ffmpeg' },
      { id: 'software', codecs: ['h264', 'h265', 'av1'], backend: 'ffmpeg' }
    ],
    decoders: [
      { codec: 'h264', name: 'h264', hw: false, ok: true, tier: 'software' },
      { codec: 'h265', name: 'hevc', hw: false, ok: true, tier: 'software' },
      { codec: 'av1', name: 'libdav1d', hw: false, ok: true, tier: 'software' }
    ]
  };
}

function playInfo() {
  return {
    id: 0,
    transport: 'direct',
    ws_port: null,
    audio_ws_port: null,
    ws_token: '',
    local: false,
    native: false,
    embedded: false,
    host_codecs: ['h264'],
    host_encoder: 'software',
    host_displays: [
      { idx: 0, width: 2560, height: 1440, primary: true },
      { idx: 1, width: 1920, height: 1080, primary: false }
    ],
    host_features: ['mos', 'nack', 'terminal'],
    client_codecs: ['h264', 'h265']
  };
}

function connections() {
  if (!has('conns')) return [];
  const now = Date.now();
  return [
    { sid: 1, peer: '482 913 775', kind: 'remote', view_only: false, since_ms: now - 750_000 },
    { sid: 2, peer: '192.168.1.42', client_id: '615 204 388', kind: 'game', view_only: true, since_ms: now - 95_000 }
  ];
}

function portMapping() {
  if (!config.port_mapping || config.network_mode === 'relay-only' || query.get('portmap') === 'none') return null;
  return { method: 'upnp', external: '203.0.113.7:21118' };
}

type MockBoxItem = { id: number; name: string; size: number };
const boxes = new Map<string, { host: boolean; id: number; mine: MockBoxItem[]; theirs: MockBoxItem[] }>();
let nextBoxItem = 101;

function box(host: unknown, id: unknown) {
  const key = `${host ? 'h' : 'c'}:${id}`;
  let b = boxes.get(key);
  if (!b) {
    b = { host: host === true, id: Number(id), mine: [], theirs: [] };
    if (has('conns') && !host && Number(id) === 1) {
      for (const name of ['report.pdf', 'photo.jpg', 'notes.txt']) b.theirs.push({ id: nextBoxItem++, name, size: 48_213 });
    }
    boxes.set(key, b);
  }
  return b;
}

const MOCK_MFA_TOKEN = 'mock-mfa-token-0001';
const MOCK_ORG = MOCK_ORG_NAME;
const badEmail: CmdError = { status: 422, detail: 'Give a valid email address.' };
const ssoRequired: CmdError = { status: 403, detail: 'Your organization signs you in with SSO.', error: 'sso_required' };

/** Signs the preview in: by password the vault opens (or stays locked with `vault=locked`). */
function signIn(server: unknown, email: string, name: string | null, password: boolean) {
  Object.assign(status, {
    signed_in: true,
    guest: false,
    server: typeof server === 'string' && server.trim() ? server.trim() : DEFAULT_SERVER,
    user: { id: 'user-1', email, name: name || email.split('@')[0], password },
    device: { id: 'dev-1', name: 'This computer' },
    link: 'online',
    vault: !password ? 'off' : query.get('vault') === 'locked' ? 'locked' : 'open'
  });
  if (devices.length === 0) devices = mockDevices();
  return structuredClone(status);
}

/** A code of the two-step sign-in: six digits (not all zeros) or ten base-32 letters. */
function codeAccepted(code: unknown): boolean {
  const text = String(code ?? '').replace(/[\s-]/g, '');
  return (/^\d{6}$/.test(text) && text !== '000000') || /^[A-Za-z2-7]{10}$/.test(text);
}

/** The consent switches: in guest mode in the status and the guest agent record (commands only
 *  while agents are allowed, linked accounts dropped when agents go off); signed in, in the status
 *  and on this device. */
function setConsent(key: 'allow_agent' | 'allow_shell', allow: boolean) {
  if (status.guest) {
    const agent = (status.guest_agent ?? { allow_agent: false, allow_shell: false, accounts: [] }) as {
      allow_agent: boolean;
      allow_shell: boolean;
      accounts: unknown[];
    };
    if (key === 'allow_shell' && !status.allow_agent) return structuredClone(status);
    status[key] = allow;
    agent[key] = allow;
    if (key === 'allow_agent' && !allow) {
      status.allow_shell = agent.allow_shell = false;
      agent.accounts = [];
    }
    status.guest_agent = agent;
    return structuredClone(status);
  }
  return needSignedIn(() => {
    status[key] = allow;
    return structuredClone(status);
  });
}

function needSignedIn<T>(fn: () => T): T {
  if (!status.signed_in) throw signedOut;
  return fn();
}

const nothing = () => null;
const no = () => false;

const FALSE_COMMANDS = [
  'set_controller_order', 'set_controller_emulation', 'set_controller_rumble', 'set_disabled_controllers',
  'set_tray', 'set_stream_settings', 'stop_stream', 'set_play_resolution', 'set_active_session', 'set_pane_count',
  'set_controller_lock', 'set_play_bitrate', 'set_play_quality', 'set_play_monitor', 'set_frame_pacing',
  'reverse_play', 'set_window_fullscreen', 'input_pointer', 'input_button', 'input_scroll', 'input_key',
  'input_char', 'kbd_capture_start', 'kbd_capture_stop', 'kbd_capture_area', 'kbd_capture_pointer', 'kbd_engage',
  'native_view_rect', 'send_clipboard', 'send_chat', 'host_send_chat', 'send_file', 'send_file_path', 'fs_list',
  'fs_get', 'play_view_only', 'mic_start', 'drag_out'
];
const NOTHING_COMMANDS = [
  'open_permission_settings', 'set_app_drag_area', 'respond_request', 'submit_password', 'disconnect_peer',
  'box_get', 'relaunch_to_home', 'mic_stop', 'camera_stop', 'privacy_set', 'annot_send', 'annot_clear_session',
  'host_restart', 'open_terminal_window', 'clip_cancel', 'drag_out_cancel', 'drop_files', 'mac_service_open_settings'
];

/** How long a requested permission takes to be given, and the ones given so far. */
const GRANT_MS = 2_500;
const grants: Record<string, string> = {};

const answers: Record<string, Answer> = {
  get_config: () => structuredClone(config),
  set_config: ({ config: next }) => {
    config = structuredClone(next as Record<string, unknown>);
    return null;
  },
  permissions_status: () => {
    if (!has('onboarding')) return null;
    return {
      microphone: 'unknown', automation: 'unknown', systemAudio: 'unknown',
      accessibility: 'missing', screen: 'missing', files: 'missing', micDriver: 'missing', cameraExt: 'missing',
      appPath: '/Applications/Quillory.app',
      ...grants
    };
  },
  request_permission: ({ kind }) => {
    const asked = String(kind ?? '');
    setTimeout(() => (grants[asked] = asked === 'screen' ? 'restart' : 'granted'), GRANT_MS);
    return null;
  },
  window_button_layout: () => '',
  app_memory: () => Math.round((180 + Math.random() * 20) * 1024 * 1024),
  peer_password_set: ({ id, password }) => {
    if (password) peerPasswords.set(normalId(id), String(password));
    else peerPasswords.delete(normalId(id));
    return null;
  },
  peer_password_remove: ({ id }) => (peerPasswords.delete(normalId(id)), null),
  peer_password_move: ({ from, to }) => {
    const pw = peerPasswords.get(normalId(from));
    if (pw !== undefined) {
      peerPasswords.delete(normalId(from));
      peerPasswords.set(normalId(to), pw);
    }
    return null;
  },
  peer_password_ids: () => [...peerPasswords.keys()],
  session_link_create: ({ expiresIn, ask }) => {
    const id = `Mock${String(++linkCounter).padStart(18, '0')}`;
    const now = Date.now();
    const seconds = typeof expiresIn === 'number' ? expiresIn : 86_400;
    const link = { id, url: `https://app.example.net/j/${id}#preview-secret-${String(linkCounter).padStart(4, '0')}`, expires_at: now + seconds * 1000, created_at: now, ask: !!ask };
    sessionLinks.unshift(link);
    return structuredClone(link);
  },
  session_link_list: () => structuredClone(sessionLinks),
  session_link_revoke: ({ id }) => {
    const i = sessionLinks.findIndex((l) => l.id === id);
    if (i >= 0) sessionLinks.splice(i, 1);
    return null;
  },
  session_link_resolve: ({ id }) => ({
    id, state: 'live', host_name: 'Studio Mac', platform: 'macos', relay_id: '731 604 295',
    expires_at: Date.now() + 3_600_000
  }),
  deep_link_take: () => {
    if (deepLinkTaken) return null;
    deepLinkTaken = true;
    const link = query.get('deeplink');
    return link ? parseDeepLink(link) : null;
  },
  go_online: () => '418 270 936',
  session_password: () => 'k7Qm-x2',
  new_password: () => 'p4Zr-8w',
  lan_devices: () => [
    { id: '552 918 604', has_id: true, name: 'Office PC', addr: '192.168.1.20:21118', platform: 'windows' },
    { id: '307 441 826', has_id: true, name: 'Workshop board', addr: '192.168.1.31:21118', platform: 'linux' }
  ],
  lan_scan_off: () => null,
  controllers: () => [],
  list_input_devices: () => [],
  local_ip: () => '192.168.1.10',
  node_port: () => 21118,
  port_mapping_status: portMapping,
  self_avatar: nothing,
  device_user_name: () => 'Alex Morgan',
  list_audio_sources: () => ['Monitor of Built-in Audio Analog Stereo', 'Built-in Audio Analog Stereo'],
  start_remote_play: playInfo,
  local_caps: localCaps,
  auto_connect_target: nothing,
  self_update_possible: () => true,
  list_connections: connections,
  pick_files: () => (has('conns') ? ['/home/alex/Documents/plan.pdf', '/home/alex/Pictures/screen.png'] : []),
  box_state: ({ host, id }) => structuredClone(box(host, id)),
  box_add: ({ host, id, paths }) => {
    const b = box(host, id);
    for (const path of (paths as string[]) ?? []) {
      b.mine.push({ id: nextBoxItem++, name: String(path).split('/').pop() ?? String(path), size: 1024 * (3 + (nextBoxItem % 7)) });
    }
    return { box: structuredClone(b), skipped: 0 };
  },
  box_remove: ({ host, id, item }) => {
    const b = box(host, id);
    b.mine = b.mine.filter((i) => i.id !== item);
    return structuredClone(b);
  },
  open_received_dir: () => '~/Quillory Received',
  annot_sessions: () => (has('draw') ? [{ id: 1, peer: 'Office PC' }] : []),
  drag_caps: () => ({ dragOut: false }),
  clip_take: () => [],
  camera_start: async () => {
    await sleep(800);
    return null;
  },
  local_ls: ({ path }) =>
    path == null || path === '' || path === '~'
      ? [
          { name: 'Documents', dir: true, size: 0 },
          { name: 'Downloads', dir: true, size: 0 },
          { name: 'notes.txt', dir: false, size: 2048 }
        ]
      : [],
  force_ac: no,
  webview_sw_painted: no,
  default_ui_hwaccel: () => true,

  account_status: () => structuredClone(status),
  account_logout: () => {
    Object.assign(status, {
      signed_in: false, guest: false, user: null, device: null, allow_agent: false, allow_shell: false,
      unlock_password: false, link: 'offline', vault: 'off'
    });
    devices = [];
    guestMachines.splice(0);
    orgsApi = newOrgs();
    return structuredClone(status);
  },
  account_guest_start: ({ server }) => {
    if (status.signed_in) throw { status: 0, detail: 'You are signed in. Sign out first.' } satisfies CmdError;
    Object.assign(status, { guest: true, guest_agent: guestAgent(), server: (server as string) || DEFAULT_SERVER });
    return structuredClone(status);
  },
  account_guest_leave: () => {
    status.guest = false;
    return structuredClone(status);
  },
  account_login: ({ server, email }) => {
    const mail = String(email ?? '');
    if (!mail.includes('@')) throw { status: 401, detail: 'Wrong email or password.' } satisfies CmdError;
    if (/sso/i.test(mail)) throw ssoRequired;
    if (/mfa/i.test(mail)) throw { status: 403, detail: 'This account uses two-step sign-in.', error: 'mfa_required', mfa_token: MOCK_MFA_TOKEN } satisfies CmdError;
    return signIn(server, mail, null, true);
  },
  account_login_code: ({ server, code }) => {
    if (!codeAccepted(code)) throw { status: 401, detail: 'The code is not correct.', error: 'mfa_code' } satisfies CmdError;
    return signIn(server, 'mfa@example.com', 'Two-step User', true);
  },
  account_signup: ({ server, email, password, name }) => {
    const mail = String(email ?? '');
    if (!mail.includes('@')) throw badEmail;
    if (/sso/i.test(mail)) throw ssoRequired;
    if ([...String(password ?? '')].length < 10) throw { status: 422, detail: 'The password must have 10 characters or more.' } satisfies CmdError;
    return signIn(server, mail, typeof name === 'string' ? name.trim() : null, true);
  },
  account_sso_discover: ({ email }) =>
    /sso/i.test(String(email ?? '')) ? { sso: true, required: true, org: MOCK_ORG } : { sso: false, required: false, org: null },
  account_sso_login: ({ server, email }) => {
    const mail = String(email ?? '');
    if (!mail.includes('@')) throw badEmail;
    if (!/sso/i.test(mail)) throw { status: 404, detail: 'No organization signs in this address with SSO.' } satisfies CmdError;
    return signIn(server, mail, null, false);
  },
  account_sso_cancel: nothing,
  account_guest_set_password: ({ password }) => {
    if (!status.guest) throw { status: null, detail: 'Guest mode is off.' } satisfies CmdError;
    const text = String(password ?? '');
    if (text !== '' && [...text].length < 8) throw { status: null, detail: 'The default password must have 8 characters or more.' } satisfies CmdError;
    config.connect_password = text;
    return null;
  },
  account_guest_remove_account: ({ userId }) => {
    const agent = status.guest_agent as { accounts?: { id: string }[] } | null;
    if (agent?.accounts) agent.accounts = agent.accounts.filter((a) => a.id !== userId);
    return structuredClone(status);
  },
  account_set_allow_agent: ({ allow }) => setConsent('allow_agent', allow === true),
  account_set_allow_shell: ({ allow }) => setConsent('allow_shell', allow === true),
  account_presence: () => needSignedIn(() => []),
  account_devices: () => needSignedIn(() => structuredClone(devices)),
  account_shared_devices: () =>
    needSignedIn(() => {
      if (has('orgs')) return (orgsApi({ method: 'GET', path: '/v1/orgs/devices' }) as { devices: unknown[] }).devices;
      return has('shared') ? structuredClone(sharedDevices) : [];
    }),
  account_alerts: () => needSignedIn(() => structuredClone(alerts)),
  account_guest_machines: () => needSignedIn(() => structuredClone(guestMachines)),
  account_wake_device: ({ id }) =>
    needSignedIn(() => {
      const d = device(id);
      if (d.online) throw { status: 409, detail: 'This device is online already.' } satisfies CmdError;
      if (!d.can_wake) throw { status: 422, detail: 'This device did not report a network card for Wake-on-LAN.' } satisfies CmdError;
      setTimeout(() => (d.online = true), WAKE_MS);
      return { helpers: 1, sent: 4 };
    }),
  account_rename_device: ({ id, name }) => {
    const d = devices.find((x) => x.id === id);
    if (!d) throw { status: 404, detail: 'No such device.' } satisfies CmdError;
    const trimmed = String(name ?? '').trim();
    if (trimmed) d.name = trimmed;
    if (d.current && trimmed) status.device = { ...(status.device as object), name: trimmed };
    return structuredClone(d);
  },
  account_device_alerts: ({ id, offline, disk }) => {
    const d = device(id);
    if (typeof offline === 'boolean') d.alert_offline = offline;
    if (typeof disk === 'boolean') d.alert_disk = disk;
    return structuredClone(d);
  },
  account_kvm_allow_agent: ({ id, allow }) => {
    const d = devices.find((x) => x.id === id);
    if (!d) throw { status: 404, detail: 'No such device.' } satisfies CmdError;
    if (d.platform !== 'nanokvm' && d.platform !== 'kvm') throw { status: 403, detail: 'Turn on AI agent control on the machine itself, in Quillory.' } satisfies CmdError;
    d.allow_agent = allow === true;
    return structuredClone(d);
  },
  account_remove_device: ({ id }) => {
    devices = devices.filter((d) => d.id !== id);
    return null;
  },
  account_set_name: ({ name }) =>
    needSignedIn(() => {
      const trimmed = String(name ?? '').trim();
      if (status.user) status.user = { ...status.user, name: trimmed || null };
      return structuredClone(status);
    }),
  account_change_password: ({ current, new: next }) =>
    needSignedIn(() => {
      if (current !== MOCK_ACCOUNT_PASSWORD) throw { status: 403, detail: 'The current password is wrong.' } satisfies CmdError;
      if ([...String(next ?? '')].length < 10) throw { status: 422, detail: 'The password must have 10 characters or more.' } satisfies CmdError;
      return null;
    }),
  account_vault_unlock: ({ password }) =>
    needSignedIn(() => {
      if (password === MOCK_OLD_PASSWORD) throw { status: 409, detail: 'Your saved passwords were locked with an older account password.' } satisfies CmdError;
      if (password !== MOCK_ACCOUNT_PASSWORD) throw { status: 403, detail: 'The account password is not correct.' } satisfies CmdError;
      status.vault = 'open';
      return structuredClone(status);
    }),
  account_vault_reset: ({ password }) =>
    needSignedIn(() => {
      if (password !== MOCK_OLD_PASSWORD && password !== MOCK_ACCOUNT_PASSWORD) throw { status: 403, detail: 'The account password is not correct.' } satisfies CmdError;
      status.vault = 'open';
      return structuredClone(status);
    }),
  account_link_guest: ({ id }) =>
    needSignedIn(() => {
      const compact = normalId(id);
      if (!/^\d{9}$/.test(compact)) throw { status: 0, detail: 'Only a device with a 9-digit Quillory ID can be linked for AI agents.' } satisfies CmdError;
      if (compact.startsWith('9')) throw { status: 404, detail: 'No guest computer with AI agent control on has this ID.' } satisfies CmdError;
      const already = guestMachines.some((g) => g.relay_id === compact);
      if (!already) guestMachines.push({ relay_id: compact, name: 'Guest PC', platform: 'windows', online: true, allow_agent: true });
      return { linked: true, already };
    }),
  account_unlink_guest: ({ id }) => {
    const i = guestMachines.findIndex((g) => g.relay_id === normalId(id));
    if (i >= 0) guestMachines.splice(i, 1);
    return null;
  },
  kvm_add: async ({ password, name }) => {
    if (!status.signed_in) throw signedOut;
    if (password === KVM_REFUSED_PASSWORD) throw { status: 0, detail: 'The NanoKVM refused the user name or the password.' } satisfies CmdError;
    await sleep(KVM_SETUP_MS);
    const shown = String(name ?? '').trim() || 'NanoKVM';
    devices.push({ id: `kvm-${devices.length + 1}`, name: shown, platform: 'nanokvm', relay_id: null, online: true, current: false, can_wake: false, allow_agent: false });
    return { name: shown, device_id: 'kvm-1', check: { screen: [1920, 1080], fps: 59.3, error: null } };
  },
  kvm_package_source: () => ({ has_key: true, local_file: null, site: 'https://update.quillory.app' }),
  kvm_forget_certificate: () => null,
  account_data_get: ({ key }) => needSignedIn(() => structuredClone(accountData.get(String(key)) ?? null)),
  account_data_put: ({ key, value, baseVersion }) =>
    needSignedIn(() => {
      const stored = accountData.get(String(key));
      const version = stored?.version ?? 0;
      if (typeof baseVersion === 'number' && baseVersion !== version) {
        throw { status: 409, detail: 'The value changed on another device.', conflict: structuredClone(stored ?? null) } satisfies CmdError;
      }
      const entry = { key: String(key), value: structuredClone(value), version: version + 1, updated_at: Date.now() };
      accountData.set(entry.key, entry);
      return structuredClone(entry);
    }),
  account_data_all: () =>
    needSignedIn(() =>
      Object.fromEntries([...accountData.values()].map((e) => [e.key, { value: e.value, version: e.version, updated_at: e.updated_at }]))
    )
};

type OrgUser = { id: string; name: string; email: string };
const newOrgs = () => previewOrgs(() => status.user as OrgUser, () => devices as { id: string; name: string; platform: string; online?: boolean }[]);
let orgsApi = newOrgs();
answers.account_org_call = (args) => needSignedIn(() => orgsApi(args));

const scriptsApi = previewScripts(() => devices as { id: string; name: string; platform: string; online: boolean; allow_shell?: boolean }[]);
answers.account_scripts_call = (args) => needSignedIn(() => scriptsApi(args));

// The tunnels are the account's; the forwards are this computer's own.
for (const [name, fn] of Object.entries(previewTunnels(query) as Record<string, Answer>)) {
  answers[name] = name.startsWith('forward') ? fn : (args) => needSignedIn(() => fn(args));
}

for (const name of FALSE_COMMANDS) answers[name] ??= no;
for (const name of NOTHING_COMMANDS) answers[name] ??= nothing;

/** Answers `cmd` as the backend would in this preview situation. */
export async function answer(cmd: string, args: Args = {}): Promise<unknown> {
  if (status.guest && (cmd === 'connect' || cmd === 'start_remote_play')) throw GUEST_NO_CONNECT;
  if (status.guest && cmd === 'account_org_call') throw { status: null, detail: GUEST_NO_CONNECT } satisfies CmdError;
  const fn = answers[cmd];
  if (!fn) throw new Error(`unknown command: ${cmd}`);
  return fn(args ?? {});
}

type RecListener = (state: RecState) => void;
const recordings = new Map<number, RecState>();
const recListeners = new Set<RecListener>();

function announce(state: RecState) {
  for (const listener of recListeners) listener(structuredClone(state));
}

/** The recording client's answers outside the shell. */
export const previewRecording = {
  start(id: number): RecState {
    const state: RecState = { id, on: true, since_ms: Date.now(), file: '', files: [], duration_ms: 0, error: '' };
    recordings.set(id, state);
    announce(state);
    return structuredClone(state);
  },
  stop(id: number): RecState {
    const was = recordings.get(id);
    const since = was?.since_ms ?? Date.now();
    const file = `~/Movies/Quillory/session-${id}-${since}.mkv`;
    const state: RecState = { id, on: false, since_ms: since, file, files: [...(was?.files ?? []), file], duration_ms: Date.now() - since, error: '' };
    recordings.set(id, state);
    announce(state);
    return structuredClone(state);
  },
  status(id: number): RecState | null {
    const state = recordings.get(id);
    return state ? structuredClone(state) : null;
  },
  onState(handler: RecListener): () => void {
    recListeners.add(handler);
    return () => recListeners.delete(handler);
  },
  onHostRecords(handler: (value: { id: number; on: boolean }) => void): () => void {
    let timer: ReturnType<typeof setTimeout> | undefined;
    if (has('rec')) timer = setTimeout(() => handler({ id: -1, on: true }), 300);
    return () => clearTimeout(timer);
  }
};
