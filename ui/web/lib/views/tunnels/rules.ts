// The Tunnels view's rules: the records the tunnel and forward commands answer, the check of a
// tunnel's local target and of its address name, the states of tunnels and forwards, and the
// texts of sizes and times. Pure functions; the backend checks targets and names again.
//
//   checkTarget('3000')                 // { host: 'localhost', port: 3000, tls: false }
//   nameError('tunnels', '')            // 'tunnels.nameReserved'
//   sizeText(1_000_000_000)             // '1.0 GB'

import type { MessageKey } from '../../i18n';

export interface TunnelUsage {
  month_bytes: number;
  cap_bytes: number;
  blocked: boolean;
}

export interface TunnelService {
  available: boolean;
  on: boolean;
  online: boolean;
}

export interface Tunnel {
  id: string;
  name: string;
  url: string;
  label: string;
  host_header: string | null;
  enabled: boolean;
  device_id: string | null;
  device_name: string;
  this_device: boolean;
  detached: boolean;
  online: boolean;
  created_at: string;
  last_used_at: string | null;
  month_bytes: number;
  target: string | null;
}

export interface TunnelListing {
  available: boolean;
  domain: string;
  max: number;
  usage: TunnelUsage | null;
  service: TunnelService | null;
  socket: 'off' | 'connecting' | 'online';
  tunnels: Tunnel[];
}

export type ForwardState = 'direct' | 'relay' | 'connecting' | 'idle' | 'error';

export interface Forward {
  key: string;
  device_id: string;
  device_name: string;
  service: string;
  label: string;
  port: number;
  url: string;
  state: ForwardState;
  error: string | null;
  connections: number;
}

export interface LogEntry {
  at: string;
  method: string;
  path: string;
  status: number;
  ms: number;
  client: string;
  app: string;
  agent: string;
}

/** The tunnel form's fields. */
export interface TunnelForm {
  /** null for a new tunnel. */
  id: string | null;
  label: string;
  target: string;
  rewriteHost: boolean;
  name: string;
  oldName: string;
}

/** A checked local target; the host lower-cased (an IPv6 host without its brackets). */
export interface Target {
  host: string;
  port: number;
  tls: boolean;
}

const SCHEME = /^([a-z][a-z0-9+.-]*):\/\//i;
const PORT = /^\d{1,5}$/;
const HOST_MAX = 253;

function withPort(host: string, port: string, tls: boolean): Target | null {
  if (!PORT.test(port)) return null;
  const n = Number(port);
  if (host === '' || host.length > HOST_MAX || n < 1 || n > 65_535) return null;
  return { host: host.toLowerCase(), port: n, tls };
}

/** The local target `raw` as host, port and TLS, or null when it is not a usable target. */
export function checkTarget(raw: string): Target | null {
  let text = raw.trim();
  let tls = false;
  const scheme = SCHEME.exec(text);
  if (scheme) {
    const name = scheme[1].toLowerCase();
    if (name !== 'http' && name !== 'https') return null;
    tls = name === 'https';
    text = text.slice(scheme[0].length);
  }
  const cut = text.search(/[/?#]/);
  if (cut >= 0) text = text.slice(0, cut);
  if (text === '' || text.includes('@')) return null;
  const defaultPort = tls ? '443' : '80';
  if (text.startsWith('[')) {
    const close = text.indexOf(']');
    if (close < 0) return null;
    const host = text.slice(1, close);
    const rest = text.slice(close + 1);
    if (rest !== '' && !rest.startsWith(':')) return null;
    if (!/^[0-9a-f:.]+$/i.test(host) || !host.includes(':')) return null;
    return withPort(host, rest === '' ? defaultPort : rest.slice(1), tls);
  }
  if (/^\d+$/.test(text)) return withPort('localhost', text, tls);
  const colon = text.lastIndexOf(':');
  const host = colon < 0 ? text : text.slice(0, colon);
  if (!/^[A-Za-z0-9._-]*$/.test(host)) return null;
  return withPort(host, colon < 0 ? defaultPort : text.slice(colon + 1), tls);
}

/** Address names the account server keeps for itself. */
export const RESERVED_NAMES: ReadonlySet<string> = new Set([
  'www', 'api', 'app', 'apps', 'admin', 'account', 'accounts', 'auth', 'login', 'signin', 'signup', 'oauth',
  'mcp', 'relay', 'download', 'downloads', 'update', 'updates', 'mail', 'email', 'smtp', 'imap', 'pop', 'ftp',
  'ns', 'ns1', 'ns2', 'dns', 'status', 'support', 'help', 'docs', 'blog', 'cdn', 'static', 'assets', 'tunnel',
  'tunnels', 'quillory', 'quill', 'official', 'security', 'billing', 'pay', 'payment', 'root', 'localhost'
]);

const NAME_FORMAT = /^[a-z0-9](?:[a-z0-9-]{1,38})[a-z0-9]$/;

/** The address name as it is checked and sent: trimmed and lower-cased. */
export const normalName = (name: string): string => name.trim().toLowerCase();

/** Whether the address name format holds: 3 to 40 of a-z, 0-9 and '-', no hyphen at an end or twice in a row. */
export const nameFormatOk = (name: string): boolean => NAME_FORMAT.test(name) && !name.includes('--');

/**
 * The message key of what is wrong with the address name `name` of a tunnel now named `current`,
 * or null. An empty name and the unchanged name are not checked.
 */
export function nameError(name: string, current: string): MessageKey | null {
  const n = normalName(name);
  if (n === '' || n === normalName(current)) return null;
  if (!nameFormatOk(n)) return 'tunnels.nameFormat';
  if (RESERVED_NAMES.has(n)) return 'tunnels.nameReserved';
  return null;
}

/** The name sent with a save: null when empty or unchanged, else lower-cased. */
export function sentName(form: TunnelForm): string | null {
  const n = normalName(form.name);
  return n === '' || n === normalName(form.oldName) ? null : n;
}

/** The form for editing `tunnel`: an `http://` target shows without its scheme. */
export function editForm(tunnel: Tunnel): TunnelForm {
  const target = tunnel.target ?? '';
  return {
    id: tunnel.id,
    label: tunnel.label,
    target: /^http:\/\//i.test(target) ? target.slice('http://'.length) : target,
    rewriteHost: tunnel.host_header !== null && tunnel.host_header !== undefined && tunnel.host_header !== '',
    name: tunnel.name,
    oldName: tunnel.name
  };
}

export const newForm = (): TunnelForm => ({ id: null, label: '', target: '', rewriteHost: false, name: '', oldName: '' });

export type TunnelState = 'online' | 'connecting' | 'offline' | 'signedOut' | 'off' | 'noTarget';

export function tunnelState(tunnel: Tunnel, socket: TunnelListing['socket']): TunnelState {
  if (!tunnel.enabled) return 'off';
  if (tunnel.detached) return 'signedOut';
  if (tunnel.this_device) {
    if (!tunnel.target) return 'noTarget';
    return socket === 'online' ? 'online' : 'connecting';
  }
  return tunnel.online ? 'online' : 'offline';
}

export const TUNNEL_BADGE: Record<TunnelState, 'ok' | 'wait' | 'off'> = {
  online: 'ok',
  connecting: 'wait',
  noTarget: 'wait',
  offline: 'off',
  signedOut: 'off',
  off: 'off'
};

export const FORWARD_BADGE: Record<ForwardState, 'ok' | 'wait' | 'off' | 'bad'> = {
  direct: 'ok',
  relay: 'wait',
  connecting: 'wait',
  idle: 'off',
  error: 'bad'
};

/** Whether the switch of `tunnel` may turn it on from this computer (turning off always may). */
export const canSwitchOn = (tunnel: Tunnel): boolean => tunnel.this_device && !!tunnel.target;

/** The share of the month's cap used, 0..1; a cap of 0 or less counts as used up. */
export function usageFraction(usage: TunnelUsage): number {
  if (!(usage.cap_bytes > 0)) return 1;
  return Math.min(1, Math.max(0, usage.month_bytes / usage.cap_bytes));
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** Bytes in decimal units: "512 B", "1.0 GB", "184 MB". */
export function sizeText(bytes: number): string {
  if (bytes < 1_000) return `${Math.round(bytes)} B`;
  let value = bytes / 1_000;
  let unit = 0;
  while (value >= 1_000 && unit < UNITS.length - 1) {
    value /= 1_000;
    unit++;
  }
  return `${value >= 100 ? Math.round(value) : value.toFixed(1)} ${UNITS[unit]}`;
}

const relative = new Intl.RelativeTimeFormat('en', { numeric: 'always' });

/** "just now" under a minute, else "5 minutes ago", "2 hours ago", "3 days ago". */
export function relativeText(at: string | number, now: number = Date.now()): string {
  const seconds = (now - (typeof at === 'number' ? at : Date.parse(at))) / 1_000;
  if (!(seconds >= 60)) return 'just now';
  if (seconds < 3_600) return relative.format(-Math.round(seconds / 60), 'minute');
  if (seconds < 86_400) return relative.format(-Math.round(seconds / 3_600), 'hour');
  return relative.format(-Math.round(seconds / 86_400), 'day');
}

/** The key of the forward of `tunnel`. */
export const forwardKey = (tunnel: Pick<Tunnel, 'device_id' | 'id'>): string => `${tunnel.device_id}/${tunnel.id}`;

/** The label a forward of `tunnel` starts with: its label, else its address name. */
export const forwardLabel = (tunnel: Tunnel): string => tunnel.label || tunnel.name;
