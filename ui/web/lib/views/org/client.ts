// The organization API of the account server, reached only through `account_org_call`. Every
// path part is URL-encoded.
//
//   const org = await orgClient(call).get(orgId);

import type { EventsPage, Group, Invite, InviteInfo, Level, Org, OrgSummary, Role } from './rules';

export type OrgCall = (method: string, path: string, body: unknown) => Promise<unknown>;

export interface OrgClient {
  list(): Promise<OrgSummary[]>;
  create(name: string): Promise<Org>;
  get(org: string): Promise<Org>;
  rename(org: string, name: string): Promise<unknown>;
  remove(org: string): Promise<unknown>;
  invite(org: string, role: Role): Promise<Invite>;
  cancelInvite(org: string, invite: string): Promise<unknown>;
  inviteInfo(code: string): Promise<InviteInfo>;
  accept(code: string): Promise<{ org: Org }>;
  setRole(org: string, user: string, role: Role): Promise<unknown>;
  removeMember(org: string, user: string): Promise<unknown>;
  createGroup(org: string, name: string): Promise<Group>;
  renameGroup(org: string, group: string, name: string): Promise<unknown>;
  setGroupAgents(org: string, group: string, allow_agents: boolean): Promise<unknown>;
  deleteGroup(org: string, group: string): Promise<unknown>;
  addDevice(org: string, group: string, device: string): Promise<unknown>;
  removeDevice(org: string, group: string, device: string): Promise<unknown>;
  setAccess(org: string, group: string, user: string, level: Level): Promise<unknown>;
  removeAccess(org: string, group: string, user: string): Promise<unknown>;
  events(org: string, limit: number, before?: string | null): Promise<EventsPage>;
}

export function orgClient(call: OrgCall): OrgClient {
  const e = encodeURIComponent;
  const org = (id: string) => `/v1/orgs/${e(id)}`;
  const group = (o: string, g: string) => `${org(o)}/groups/${e(g)}`;
  return {
    list: async () => ((await call('GET', '/v1/orgs', null)) as { orgs?: OrgSummary[] } | null)?.orgs ?? [],
    create: async (name) => (await call('POST', '/v1/orgs', { name })) as Org,
    get: async (o) => (await call('GET', org(o), null)) as Org,
    rename: (o, name) => call('PATCH', org(o), { name }),
    remove: (o) => call('DELETE', org(o), null),
    invite: async (o, role) => (await call('POST', `${org(o)}/invites`, { role })) as Invite,
    cancelInvite: (o, i) => call('DELETE', `${org(o)}/invites/${e(i)}`, null),
    inviteInfo: async (code) => (await call('GET', `/v1/org-invites/${e(code)}`, null)) as InviteInfo,
    accept: async (code) => (await call('POST', '/v1/org-invites/accept', { code })) as { org: Org },
    setRole: (o, u, role) => call('PATCH', `${org(o)}/members/${e(u)}`, { role }),
    removeMember: (o, u) => call('DELETE', `${org(o)}/members/${e(u)}`, null),
    createGroup: async (o, name) => (await call('POST', `${org(o)}/groups`, { name })) as Group,
    renameGroup: (o, g, name) => call('PATCH', group(o, g), { name }),
    setGroupAgents: (o, g, allow_agents) => call('PATCH', group(o, g), { allow_agents }),
    deleteGroup: (o, g) => call('DELETE', group(o, g), null),
    addDevice: (o, g, d) => call('PUT', `${group(o, g)}/devices/${e(d)}`, null),
    removeDevice: (o, g, d) => call('DELETE', `${group(o, g)}/devices/${e(d)}`, null),
    setAccess: (o, g, u, level) => call('PUT', `${group(o, g)}/access/${e(u)}`, { level }),
    removeAccess: (o, g, u) => call('DELETE', `${group(o, g)}/access/${e(u)}`, null),
    events: async (o, limit, before) => {
      const query = new URLSearchParams({ limit: String(limit) });
      if (before) query.set('before', before);
      const page = (await call('GET', `${org(o)}/events?${query}`, null)) as Partial<EventsPage> | null;
      return { events: page?.events ?? [], next: page?.next ?? null };
    }
  };
}
