// The tunnel and forward commands as two small clients. Every tunnel command but the log
// answers the new listing; the forward commands answer the forward list.
//
//   const listing = await tunnelsClient.setEnabled(id, false);
//   const stop = await tunnelsClient.onChanged(() => reload());

import { invokeDirect } from '../../ipc/direct';
import { events, type Unsubscribe } from '../../ipc/events';
import type { Forward, LogEntry, TunnelListing } from './rules';

export interface TunnelFields {
  label: string;
  target: string;
  rewriteHost: boolean;
  /** null keeps the current name (or gives a new tunnel a random one). */
  name: string | null;
}

export interface TunnelsClient {
  list(): Promise<TunnelListing>;
  add(fields: TunnelFields): Promise<TunnelListing>;
  edit(id: string, fields: TunnelFields): Promise<TunnelListing>;
  setEnabled(id: string, enabled: boolean): Promise<TunnelListing>;
  remove(id: string): Promise<TunnelListing>;
  setService(on: boolean): Promise<TunnelListing>;
  log(id: string): Promise<LogEntry[]>;
  onChanged(fn: () => void): Promise<Unsubscribe>;
}

export interface ForwardsClient {
  list(): Promise<Forward[]>;
  start(deviceId: string, service: string, label: string): Promise<Forward[]>;
  stop(key: string): Promise<Forward[]>;
  open(key: string): Promise<void>;
  onChanged(fn: () => void): Promise<Unsubscribe>;
}

const listing = (v: unknown) => v as TunnelListing;
/** The forwards of a forward-list answer; the backend's views name a forward's state `status`. */
export const readForwards = (v: unknown): Forward[] => {
  const list = (v as { forwards?: unknown } | null)?.forwards;
  if (!Array.isArray(list)) return [];
  return list.map((f: Forward & { status?: Forward['state'] }) => {
    const { status, ...rest } = f;
    return { ...rest, state: f.state ?? status } as Forward;
  });
};

export const tunnelsClient: TunnelsClient = {
  list: async () => listing(await invokeDirect('tunnels_list', {})),
  add: async (f) => listing(await invokeDirect('tunnel_add', { ...f })),
  edit: async (id, f) => listing(await invokeDirect('tunnel_edit', { id, ...f })),
  setEnabled: async (id, enabled) => listing(await invokeDirect('tunnel_set_enabled', { id, enabled })),
  remove: async (id) => listing(await invokeDirect('tunnel_remove', { id })),
  setService: async (on) => listing(await invokeDirect('tunnels_service_set', { on })),
  log: async (id) => {
    const list = ((await invokeDirect('tunnel_log', { id })) as { requests?: unknown } | null)?.requests;
    return Array.isArray(list) ? (list as LogEntry[]) : [];
  },
  onChanged: (fn) => events.onTunnelsChanged(fn)
};

export const forwardsClient: ForwardsClient = {
  list: async () => readForwards(await invokeDirect('forwards_list', {})),
  start: async (deviceId, service, label) => readForwards(await invokeDirect('forward_start', { deviceId, service, label })),
  stop: async (key) => readForwards(await invokeDirect('forward_stop', { key })),
  open: async (key) => {
    await invokeDirect('forward_open', { key });
  },
  onChanged: (fn) => events.onForwardsChanged(fn)
};
