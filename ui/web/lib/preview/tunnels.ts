// The preview's tunnel and forward answers: three sample tunnels (one of this computer, an off
// one of another computer, one whose computer signed out), a monthly cap of 1 GB, room for 8
// tunnels and a background service that is off. The `tunnels` page parameter picks the case:
// `empty` no tunnels, `none` no tunnels on this server, `offline` this computer's tunnel
// connection still connecting.
//
// Saves apply the server's name and target rules, with the server's statuses and texts.

import type { CmdError } from '../ipc/types';
import { checkTarget, nameFormatOk, normalName, RESERVED_NAMES, type Tunnel } from '../views/tunnels/rules';
import { t } from '../i18n';

type Args = Record<string, unknown>;

const DOMAIN = 'tunnels.example.net';
const MAX_TUNNELS = 8;
const CAP_BYTES = 1_000_000_000;
/** Ports of sample forwards: the first dynamic port, then one every 7. */
const FORWARD_BASE_PORT = 49_152;
const FORWARD_PORT_STEP = 7;
/** Random names use these 31 characters (no i, l, o, 0 or 1 to misread). */
const RANDOM_ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';
const RANDOM_LENGTH = 12;

const MINUTE = 60_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

const badName: CmdError = { status: 422, detail: 'A name has 3 to 40 lower-case letters, digits and hyphens, with no hyphen at the start or the end.', error: 'bad_name' };
const nameTaken: CmdError = { status: 409, detail: 'This name is in use. Choose a different name.', error: 'name_taken' };

/** A tunnel as the sample server keeps it; the address is made from its name. */
type SampleTunnel = Omit<Tunnel, 'url'>;

function samples(): SampleTunnel[] {
  return [
    {
      id: 'tun-1', name: 'garden-hub', label: 'Home Assistant', host_header: null, enabled: true, device_id: 'dev-1',
      device_name: 'This computer', this_device: true, detached: false, online: true, created_at: ago(40 * 86_400_000),
      last_used_at: ago(5 * MINUTE), month_bytes: 184_000_000, target: 'http://homeassistant.local:8123'
    },
    {
      id: 'tun-2', name: 'office-printer', label: 'Office printer', host_header: null, enabled: false, device_id: 'dev-2',
      device_name: 'Office PC', this_device: false, detached: false, online: true, created_at: ago(12 * 86_400_000),
      last_used_at: null, month_bytes: 0, target: null
    },
    {
      id: 'tun-3', name: 'old-nas', label: '', host_header: 'nas.lan', enabled: true, device_id: null,
      device_name: 'Old NAS', this_device: false, detached: true, online: false, created_at: ago(90 * 86_400_000),
      last_used_at: ago(30 * 86_400_000), month_bytes: 0, target: null
    }
  ];
}

export function previewTunnels(query: URLSearchParams) {
  const mode = query.get('tunnels');
  let tunnels: SampleTunnel[] = mode === 'empty' || mode === 'none' ? [] : samples();
  let serviceOn = false;
  let forwards: Record<string, unknown>[] = [];
  let next = tunnels.length + 1;

  const listing = () => ({
    available: mode !== 'none',
    domain: DOMAIN,
    max: MAX_TUNNELS,
    usage: { month_bytes: tunnels.reduce((n, x) => n + x.month_bytes, 0), cap_bytes: CAP_BYTES, blocked: false },
    service: { available: true, on: serviceOn, online: serviceOn },
    socket: mode === 'offline' ? 'connecting' : 'online',
    tunnels: tunnels.map((x) => ({ ...x, url: `https://${x.name}.${DOMAIN}` }))
  });

  const randomName = () => Array.from({ length: RANDOM_LENGTH }, () => RANDOM_ALPHABET[Math.floor(Math.random() * RANDOM_ALPHABET.length)]).join('');

  /** The checked target as the server stores it, or a thrown refusal. */
  function target(raw: unknown): string {
    const checked = checkTarget(String(raw ?? ''));
    if (!checked) throw { status: 422, detail: t('tunnels.badTarget'), error: 'bad_target' } satisfies CmdError;
    const host = checked.host.includes(':') ? `[${checked.host}]` : checked.host;
    return `${checked.tls ? 'https' : 'http'}://${host}:${checked.port}`;
  }

  /** The name a save asks for, checked against the rules and the other tunnels; null keeps or draws one. */
  function name(raw: unknown, self: string | null): string | null {
    if (raw === null || raw === undefined || raw === '') return null;
    const n = normalName(String(raw));
    if (!nameFormatOk(n) || RESERVED_NAMES.has(n)) throw badName;
    if (tunnels.some((x) => x.name === n && x.id !== self)) throw nameTaken;
    return n;
  }

  function find(id: unknown): SampleTunnel {
    const found = tunnels.find((x) => x.id === id);
    if (!found) throw { status: 404, detail: 'This tunnel does not exist.' } satisfies CmdError;
    return found;
  }

  const forwardsAnswer = () => ({ forwards: structuredClone(forwards) });

  return {
    tunnels_list: () => listing(),
    tunnel_add: ({ label, target: raw, rewriteHost, name: asked }: Args) => {
      const stored = target(raw);
      const chosen = name(asked, null) ?? randomName();
      if (tunnels.filter((x) => x.this_device).length >= MAX_TUNNELS) throw { status: 409, detail: 'This computer has its maximum of tunnels.' } satisfies CmdError;
      tunnels.push({
        id: `tun-${++next}`, name: chosen, label: String(label ?? ''), host_header: rewriteHost ? new URL(stored).host : null,
        enabled: true, device_id: 'dev-1', device_name: 'This computer', this_device: true, detached: false, online: true,
        created_at: new Date().toISOString(), last_used_at: null, month_bytes: 0, target: stored
      });
      return listing();
    },
    tunnel_edit: ({ id, label, target: raw, rewriteHost, name: asked }: Args) => {
      const x = find(id);
      const stored = target(raw);
      const chosen = name(asked, x.id);
      Object.assign(x, { label: String(label ?? ''), target: stored, host_header: rewriteHost ? new URL(stored).host : null });
      if (chosen) x.name = chosen;
      return listing();
    },
    tunnel_set_enabled: ({ id, enabled }: Args) => ((find(id).enabled = enabled === true), listing()),
    tunnel_remove: ({ id }: Args) => {
      find(id);
      tunnels = tunnels.filter((x) => x.id !== id);
      return listing();
    },
    tunnels_service_set: ({ on }: Args) => ((serviceOn = on === true), listing()),
    tunnel_log: ({ id }: Args) => {
      find(id);
      return {
        requests: [
          { at: ago(20_000), method: 'GET', path: '/api/states', status: 200, ms: 38, client: '203.0.113.24', app: 'Home Assistant app', agent: 'HomeAssistant/2026.5 (Android 15)' },
          { at: ago(4 * MINUTE), method: 'POST', path: '/api/services/light/turn_on', status: 200, ms: 112, client: '203.0.113.24', app: 'Home Assistant app', agent: 'HomeAssistant/2026.5 (Android 15)' },
          { at: ago(35 * MINUTE), method: 'GET', path: '/', status: 302, ms: 9, client: '198.51.100.7', app: 'Firefox', agent: 'Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0' },
          { at: ago(3 * 60 * MINUTE), method: 'GET', path: '/wp-login.php', status: 404, ms: 4, client: '192.0.2.199', app: '', agent: 'python-requests/2.32' }
        ]
      };
    },
    forwards_list: forwardsAnswer,
    forward_start: ({ deviceId, service, label }: Args) => {
      const key = `${deviceId}/${service}`;
      if (!forwards.some((f) => f.key === key)) {
        const port = FORWARD_BASE_PORT + FORWARD_PORT_STEP * forwards.length;
        const x = tunnels.find((y) => y.id === service);
        forwards.push({
          key, device_id: deviceId, device_name: x?.device_name ?? '', service, label, port, url: `http://127.0.0.1:${port}`,
          state: 'direct', error: null, connections: 2
        });
      }
      return forwardsAnswer();
    },
    forward_stop: ({ key }: Args) => {
      forwards = forwards.filter((f) => f.key !== key);
      return forwardsAnswer();
    },
    forward_open: ({ key }: Args) => {
      const f = forwards.find((y) => y.key === key);
      if (f) globalThis.open?.(String(f.url), '_blank');
      return null;
    }
  };
}
