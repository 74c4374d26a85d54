// The AI agent view's rules: the account's MCP address, whether the account server is private
// (an AI app's cloud cannot reach it), the connection guide of each AI app with its copy boxes,
// the strict checks of the connected-app and activity answers, and the labels they show.
//
//   mcpAddress('https://account.example.net/')        // 'https://account.example.net/mcp'
//   guide('codex', { server, deviceName: 'Office PC' }) // four steps with their copy boxes
//
// A command line of a copy box is pasted into a POSIX shell, so the address in it is one
// single-quoted word whatever the server setting holds; the JSON boxes are built by JSON.stringify.

import type { MessageKey } from '../../i18n';

/** The name the account's MCP server has in every AI app. */
export const MCP_NAME = 'quillory';

export const AGENT_APPS = ['claudeCode', 'claudeDesktop', 'cursor', 'codex', 'other'] as const;
export type AgentApp = (typeof AGENT_APPS)[number];

export type ConnectionState = 'online' | 'connecting' | 'offline' | 'disabled';

export function connectionState(status: { allow_agent: boolean; link?: string | null }): ConnectionState {
  if (!status.allow_agent) return 'disabled';
  return status.link === 'online' || status.link === 'connecting' ? status.link : 'offline';
}

/** The account server's address with "/mcp": no double slash for a server written with a trailing "/". */
export const mcpAddress = (server: string): string => `${server.trim().replace(/\/+$/, '')}/mcp`;

function hostOf(address: string): string | null {
  try {
    return new URL(address.trim()).hostname.replace(/^\[|\]$/g, '').toLowerCase();
  } catch {
    return null;
  }
}

/** Whether `server` is on a private network or this computer (or not a valid address). */
export function isPrivateServer(server: string): boolean {
  const host = hostOf(server);
  if (host === null || host === '') return true;
  if (host === 'localhost' || host.endsWith('.local') || host === '::1') return true;
  if (host.startsWith('127.') || host.startsWith('10.') || host.startsWith('192.168.')) return true;
  const b = /^172\.(\d+)\./.exec(host);
  if (b && Number(b[1]) >= 16 && Number(b[1]) <= 31) return true;
  return /^f[cd][0-9a-f]{2}:/.test(host);
}

/** `word` as one word of a POSIX shell: single-quoted, an embedded quote as '\''. */
export const shellQuote = (word: string): string => `'${word.replace(/'/g, `'\\''`)}'`;

export interface CopyBox {
  label: MessageKey;
  value: string;
  block: boolean;
}

export interface GuideStep {
  text: MessageKey;
  values?: Record<string, string>;
  box?: CopyBox;
}

const command = (...words: string[]): CopyBox => ({ label: 'agent.label.command', value: words.join(' '), block: false });
const config = (entry: Record<string, unknown>): CopyBox => ({
  label: 'agent.label.config',
  value: JSON.stringify({ mcpServers: { [MCP_NAME]: entry } }, null, 2),
  block: true
});
const url = (address: string): CopyBox => ({ label: 'agent.label.url', value: address, block: false });

/** Whether mcp-remote needs --allow-http for `address`: plain http to a host other than this computer. */
function needsAllowHttp(address: string): boolean {
  if (!address.startsWith('http://')) return false;
  let host = '';
  try {
    host = new URL(address).hostname.toLowerCase();
  } catch {
    return true;
  }
  return host !== 'localhost' && host !== '127.0.0.1' && host !== '[::1]';
}

/** The step texts and the boxes of steps 2 and 3 of `app`. */
function appSteps(app: AgentApp, server: string, address: string): [GuideStep, GuideStep, GuideStep] {
  const quoted = shellQuote(address);
  const keys = (prefix: string) => [1, 2, 3].map((n) => `agent.acc.${prefix}${n}` as MessageKey);
  switch (app) {
    case 'claudeCode': {
      const [a, b, c] = keys('claudeCode.');
      return [{ text: a }, { text: b, box: command('claude', 'mcp', 'add', '--scope', 'user', '--transport', 'http', MCP_NAME, quoted) }, { text: c }];
    }
    case 'codex': {
      const [a, b, c] = keys('codex.');
      return [{ text: a }, { text: b, box: command('codex', 'mcp', 'add', MCP_NAME, '--url', quoted) }, { text: c, box: command('codex', 'mcp', 'login', MCP_NAME) }];
    }
    case 'cursor': {
      const [a, b, c] = keys('cursor.');
      return [{ text: a }, { text: b, box: config({ url: address }) }, { text: c }];
    }
    case 'claudeDesktop': {
      if (isPrivateServer(server)) {
        const [a, b, c] = keys('claudeDesktop.bridge');
        const args = ['-y', 'mcp-remote', address, ...(needsAllowHttp(address) ? ['--allow-http'] : [])];
        return [{ text: a, values: { server } }, { text: b, box: config({ command: 'npx', args }) }, { text: c }];
      }
      const [a, b, c] = keys('claudeDesktop.connector');
      return [{ text: a }, { text: b, box: url(address) }, { text: c }];
    }
    case 'other': {
      const [a, b, c] = keys('other.');
      return [{ text: a }, { text: b, box: url(address) }, { text: c }];
    }
  }
}

/** The four steps of the connection guide of `app`; the last one checks the connection. */
export function guide(app: AgentApp, { server, message }: { server: string; message: string }): GuideStep[] {
  return [...appSteps(app, server, mcpAddress(server)), { text: 'agent.test', box: { label: 'agent.label.message', value: message, block: false } }];
}

export interface ConnectedApp {
  id: string;
  client_id: string;
  client_name: string | null;
  scopes: string[];
  created_at: string | null;
  last_used_at: string | null;
  expires_at: string | null;
}

export interface Activity {
  id: string;
  client_id: string;
  client_name: string | null;
  device_name: string | null;
  member_name?: string | null;
  tool: string;
  ok: boolean;
  created_at: string;
}

export const ACTIVITY_MAX = 50;
export const INVALID_APPS = 'The server returned an invalid connected-app list. Refresh or update the account server.';
export const INVALID_ACTIVITY = 'The server returned invalid agent activity. Refresh or update the account server.';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const filled = (v: unknown) => typeof v === 'string' && v !== '';
const textOrNull = (v: unknown) => v === null || typeof v === 'string';
const isDate = (v: unknown) => typeof v === 'string' && !Number.isNaN(Date.parse(v));
const dateOrNull = (v: unknown) => v === null || isDate(v);

function uniqueIds(list: Rec[]): boolean {
  const ids = new Set(list.map((x) => x.id));
  return ids.size === list.length;
}

/** The connected apps of an `account_agents` answer; throws the invalid-answer error when a check fails. */
export function checkApps(answer: unknown): ConnectedApp[] {
  const ok =
    Array.isArray(answer) &&
    answer.every(
      (x) =>
        isRec(x) && filled(x.id) && filled(x.client_id) && textOrNull(x.client_name) &&
        Array.isArray(x.scopes) && x.scopes.every((s) => typeof s === 'string') &&
        dateOrNull(x.created_at) && dateOrNull(x.last_used_at) && dateOrNull(x.expires_at)
    ) &&
    uniqueIds(answer as Rec[]);
  if (!ok) throw new Error(INVALID_APPS);
  return answer as ConnectedApp[];
}

/** The entries of an `account_agent_activity` answer; throws the invalid-answer error when a check fails. */
export function checkActivity(answer: unknown): Activity[] {
  const ok =
    Array.isArray(answer) &&
    answer.length <= ACTIVITY_MAX &&
    answer.every(
      (x) =>
        isRec(x) && filled(x.id) && filled(x.client_id) && textOrNull(x.client_name) && textOrNull(x.device_name) &&
        (x.member_name === undefined || textOrNull(x.member_name)) && typeof x.tool === 'string' &&
        typeof x.ok === 'boolean' && isDate(x.created_at)
    ) &&
    uniqueIds(answer as Rec[]);
  if (!ok) throw new Error(INVALID_ACTIVITY);
  return answer as Activity[];
}

export const appName = (x: { client_name: string | null; client_id: string }): string => x.client_name?.trim() || x.client_id;

const SCOPES: Record<string, string> = { 'devices:read': 'List computers', 'devices:control': 'Control permitted computers' };
export const scopeLabel = (scope: string): string => SCOPES[scope] ?? scope;

const TOOLS: Record<string, string> = {
  screenshot: 'Screenshot', ui_elements: 'Read window elements', batch: 'Action batch', click: 'Click',
  move_mouse: 'Move pointer', drag: 'Drag', scroll: 'Scroll', type_text: 'Type text', press_key: 'Press key',
  set_clipboard: 'Set clipboard', get_clipboard: 'Read clipboard', run_command: 'Run command',
  download_file: 'Get file', upload_file: 'Send file', create_upload_url: 'Prepare upload',
  unlock_screen: 'Unlock screen', list_windows: 'List windows', focus_window: 'Focus window', list_devices: 'List computers'
};
export const toolLabel = (tool: string): string => (Object.hasOwn(TOOLS, tool) ? TOOLS[tool] : tool);

/** A date as local date and time, or `fallback` when it is empty or unreadable. */
export function dateText(at: string | null | undefined, fallback: string): string {
  const time = at ? Date.parse(at) : NaN;
  return Number.isNaN(time) ? fallback : new Date(time).toLocaleString();
}
