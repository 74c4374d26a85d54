// The preview's organization API of the account server (the paths under /v1/ of
// `account_org_call`): the user owns the first sample organization, is a member of the second and
// may join the third with a fixed invite code. Every rule of the server that the page relies on
// answers with the server's status and text; the stores live as long as the page.

import type { CmdError } from '../ipc/types';
import { t } from '../i18n';
import {
  canRemoveDevice,
  canRemoveMember,
  can,
  INVITE_PREFIX,
  nameValid,
  normaliseName,
  roleChangeRefusal,
  type AccessEntry,
  type Level,
  type Member,
  type Role,
  type RoleRule
} from '../views/org/rules';
import { previewSso, sampleSso } from './sso';

type Body = Record<string, unknown>;
type User = { id: string; name: string; email: string };
type Device = { id: string; name: string; platform: string; online?: boolean; relay_id?: string; app_version?: string; public_key?: string };

export const ORG_LIMIT = 20;
export const INVITE_LIMIT = 50;
export const GROUP_LIMIT = 100;
export const EVENTS_DEFAULT = 50;
export const EVENTS_MAX = 200;
const WEEK = 7 * 86_400_000;
const DAY = 86_400_000;
const CODE_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
/** The code of the third organization's open member invite. */
export const SAMPLE_INVITE_CODE = `${INVITE_PREFIX}${'Pr3view-Invite_Code'.padEnd(43, 'x')}`;
const JOIN_LINK = 'https://account.example.com/#/org/join/';
const FIRST_ORG = '7d1c1a52-4b9e-4c55-9a39-0c7b2f6d1e01';

const fail = (status: number, detail: string): CmdError => ({ status, detail });
const NO_ORG = fail(404, 'This organization does not exist.');
const FORBIDDEN = fail(403, 'Your role in this organization does not allow this.');
const NOT_FOUND = fail(404, 'Not found');

interface OrgMember { user_id: string; name: string; email: string; role: Role; joined_at: string }
interface OrgInvite { id: string; code: string; role: Role; created_at: string; expires_at: string }
interface OrgGroup { id: string; name: string; allow_agents: boolean; devices: { id: string; owner: string }[]; access: { user_id: string; level: Level }[] }
interface OrgEventRow { id: string; kind: string; actor_name: string; detail: Body; at: string }
interface SampleOrg { id: string; name: string; created_at: string; members: OrgMember[]; invites: OrgInvite[]; groups: OrgGroup[]; events: OrgEventRow[] }

const iso = (ms: number) => new Date(ms).toISOString();
const ago = (ms: number) => iso(Date.now() - ms);
const uuid = () => crypto.randomUUID();
const randomCode = () => {
  const bytes = crypto.getRandomValues(new Uint8Array(43));
  return INVITE_PREFIX + Array.from(bytes, (b) => CODE_ALPHABET[b % CODE_ALPHABET.length]).join('');
};
const collator = new Intl.Collator();
const LEVELS: Level[] = ['view', 'control', 'full'];

/** Devices of other people in the samples; the user's own come from the account's device list. */
const OTHER_DEVICES: Record<string, Device & { owner: string }> = {
  'dev-ana-1': { id: 'dev-ana-1', name: 'Ana’s laptop', platform: 'linux', online: true, owner: 'user-ana', relay_id: '418250736', app_version: '1.4.2' },
  'dev-ben-1': { id: 'dev-ben-1', name: 'Front desk PC', platform: 'windows', online: false, owner: 'user-ben', relay_id: '527361904', app_version: '1.4.0' },
  'dev-kim-1': { id: 'dev-kim-1', name: 'Build server', platform: 'linux', online: true, owner: 'user-kim', relay_id: '639472015', app_version: '1.4.2' }
};
const LEVEL_ORDER: Record<Level, number> = { view: 0, control: 1, full: 2 };

function samples(me: User): SampleOrg[] {
  const m = (user_id: string, name: string, email: string, role: Role, days: number): OrgMember => ({ user_id, name, email, role, joined_at: ago(days * DAY) });
  const self = (role: Role, days: number) => m(me.id, me.name, me.email, role, days);
  const invite = (role: Role, madeDaysAgo: number): OrgInvite => ({
    id: uuid(), code: randomCode(), role, created_at: ago(madeDaysAgo * DAY), expires_at: iso(Date.now() - madeDaysAgo * DAY + WEEK)
  });
  const events: OrgEventRow[] = [
    { kind: 'access_set', actor_name: me.name, detail: { member: 'Ana Lima', group: 'Support', level: 'control' }, days: 1 },
    { kind: 'device_shared', actor_name: 'Ben Okafor', detail: { device: 'Front desk PC', group: 'Office' }, days: 4 },
    { kind: 'member_joined', actor_name: 'Ben Okafor', detail: { role: 'member' }, days: 9 },
    { kind: 'group_created', actor_name: me.name, detail: { group: 'Support' }, days: 20 },
    { kind: 'member_joined', actor_name: 'Ana Lima', detail: { role: 'admin' }, days: 31 },
    { kind: 'created', actor_name: me.name, detail: { name: 'Acme IT' }, days: 40 }
  ].map((e, i) => ({ id: `ev-${6 - i}`, kind: e.kind, actor_name: e.actor_name, detail: e.detail, at: ago(e.days * DAY) }));
  return [
    {
      id: FIRST_ORG, name: 'Acme IT', created_at: ago(40 * DAY),
      members: [self('owner', 40), m('user-ana', 'Ana Lima', 'ana@acme.example', 'admin', 31), m('user-ben', 'Ben Okafor', 'ben@acme.example', 'member', 9)],
      invites: [invite('member', 2), invite('admin', 6)],
      groups: [
        { id: '0b6f0b1e-7d3a-4a43-8a55-5b1d8c9e2a01', name: 'Office', allow_agents: false, devices: [{ id: 'dev-ben-1', owner: 'user-ben' }, { id: 'dev-2', owner: me.id }], access: [{ user_id: 'user-ana', level: 'full' }] },
        { id: '0b6f0b1e-7d3a-4a43-8a55-5b1d8c9e2a02', name: 'Support', allow_agents: false, devices: [{ id: 'dev-ana-1', owner: 'user-ana' }], access: [{ user_id: 'user-ana', level: 'control' }, { user_id: 'user-ben', level: 'view' }] }
      ],
      events
    },
    {
      id: '7d1c1a52-4b9e-4c55-9a39-0c7b2f6d1e02', name: 'Build Team', created_at: ago(120 * DAY),
      members: [m('user-kim', 'Kim Sato', 'kim@build.example', 'owner', 120), self('member', 14)],
      invites: [invite('member', 1)],
      groups: [
        { id: '0b6f0b1e-7d3a-4a43-8a55-5b1d8c9e2a03', name: 'CI machines', allow_agents: true, devices: [{ id: 'dev-kim-1', owner: 'user-kim' }], access: [{ user_id: me.id, level: 'control' }] },
        { id: '0b6f0b1e-7d3a-4a43-8a55-5b1d8c9e2a04', name: 'Test rigs', allow_agents: false, devices: [], access: [] }
      ],
      events: []
    },
    {
      id: '7d1c1a52-4b9e-4c55-9a39-0c7b2f6d1e03', name: 'Design Studio', created_at: ago(60 * DAY),
      members: [m('user-lea', 'Lea Novak', 'lea@studio.example', 'owner', 60)],
      invites: [{ id: uuid(), code: SAMPLE_INVITE_CODE, role: 'member', created_at: ago(DAY), expires_at: iso(Date.now() + 6 * DAY) }],
      groups: [],
      events: []
    }
  ];
}

/** The organization API for the user `me()` with the account's devices `devices()`. */
export function previewOrgs(me: () => User, devices: () => Device[]) {
  let orgs: SampleOrg[] | null = null;
  let nextEvent = 7;
  const sso = previewSso({ [FIRST_ORG]: sampleSso });
  const all = () => (orgs ??= samples(me()));
  const memberOf = (o: SampleOrg) => o.members.find((m) => m.user_id === me().id);
  const mine = () => all().filter((o) => memberOf(o));
  const log = (o: SampleOrg, kind: string, detail: Body = {}) => {
    const u = me();
    o.events.unshift({ id: `ev-${nextEvent++}`, kind, actor_name: u.name || u.email || 'A member', detail, at: iso(Date.now()) });
  };
  const deviceName = (id: string) => devices().find((d) => d.id === id) ?? OTHER_DEVICES[id];

  const view = (o: SampleOrg) => {
    const role = memberOf(o)!.role;
    const byName = <T extends { name: string }>(list: T[]) => [...list].sort((a, b) => collator.compare(a.name, b.name));
    return {
      id: o.id, name: o.name, role, created_at: o.created_at,
      members: byName(o.members).map((m): Member => ({ ...m, me: m.user_id === me().id })),
      invites: can(role, 'invite') ? o.invites.map(({ id, role: r, created_at, expires_at }) => ({ id, role: r, created_at, expires_at })) : [],
      groups: byName(o.groups).map((g) => ({
        id: g.id, name: g.name, allow_agents: g.allow_agents,
        devices: g.devices.flatMap((d) => {
          const known = deviceName(d.id);
          if (!known) return [];
          const owner = o.members.find((m) => m.user_id === d.owner);
          return [{ id: d.id, name: known.name, platform: known.platform, online: known.online === true, mine: d.owner === me().id, owner_name: owner?.name || owner?.email || '' }];
        }),
        access: g.access.map((a): AccessEntry => ({ ...a, name: o.members.find((m) => m.user_id === a.user_id)?.name ?? '' }))
      }))
    };
  };

  const orgRole = (o: SampleOrg) => memberOf(o)!.role;
  const need = (o: SampleOrg, rule: RoleRule) => {
    if (!can(orgRole(o), rule)) throw FORBIDDEN;
  };

  function inviteCall(method: string, rest: string[], body: Body) {
    const u = me();
    if (method === 'POST' && rest[0] === 'accept') {
      const found = findInvite(String(body.code ?? ''));
      if (!found) throw fail(404, 'This invite is not valid any more.');
      const [o, inv] = found;
      if (memberOf(o)) return { org: view(o) };
      if (mine().length >= ORG_LIMIT) throw fail(409, `You are in ${ORG_LIMIT} organizations. Leave one first.`);
      o.members.push({ user_id: u.id, name: u.name, email: u.email, role: inv.role, joined_at: iso(Date.now()) });
      o.invites = o.invites.filter((i) => i !== inv);
      log(o, 'member_joined', { role: inv.role });
      return { org: view(o) };
    }
    if (method === 'GET' && rest.length === 1) {
      const found = findInvite(rest[0]);
      if (!found) throw fail(404, 'This invite is not valid any more.');
      const [o, inv] = found;
      return { org: { id: o.id, name: o.name }, role: inv.role, expires_at: inv.expires_at, member: !!memberOf(o) };
    }
    throw NOT_FOUND;
  }

  function findInvite(code: string): [SampleOrg, OrgInvite] | null {
    for (const o of all()) {
      const inv = o.invites.find((i) => i.code === code && Date.parse(i.expires_at) > Date.now());
      if (inv) return [o, inv];
    }
    return null;
  }

  function membersCall(o: SampleOrg, method: string, userId: string, body: Body) {
    const target = o.members.find((m) => m.user_id === userId);
    if (!target) throw fail(404, 'This person is not a member.');
    const role = orgRole(o);
    if (method === 'PATCH') {
      need(o, 'changeRoles');
      const next = body.role as Role;
      if (!['owner', 'admin', 'member'].includes(next)) throw fail(422, 'The role is owner, admin or member.');
      const refusal = roleChangeRefusal(o.members.map((m) => ({ ...m, me: false })), userId, next);
      if (refusal) throw fail(409, refusal);
      const from = target.role;
      target.role = next;
      log(o, 'role_changed', { member: target.name || target.email, from, to: next });
      return null;
    }
    if (method === 'DELETE') {
      const leaving = userId === me().id;
      if (!leaving && !canRemoveMember(role, target.role)) throw FORBIDDEN;
      if (target.role === 'owner' && o.members.filter((m) => m.role === 'owner').length === 1) throw fail(409, t('org.err.lastOwner'));
      o.members = o.members.filter((m) => m !== target);
      for (const g of o.groups) {
        g.access = g.access.filter((a) => a.user_id !== userId);
        g.devices = g.devices.filter((d) => d.owner !== userId);
      }
      log(o, leaving ? 'member_left' : 'member_removed', { member: target.name || target.email });
      return null;
    }
    throw NOT_FOUND;
  }

  function groupsCall(o: SampleOrg, method: string, rest: string[], body: Body) {
    if (rest.length === 0) {
      if (method !== 'POST') throw NOT_FOUND;
      need(o, 'manageGroups');
      const name = normaliseName(String(body.name ?? ''));
      if (!nameValid(name)) throw fail(422, 'Give a name of 1 to 80 characters.');
      if (o.groups.some((g) => g.name.toLowerCase() === name.toLowerCase())) throw fail(409, `A group with the name “${name}” exists.`);
      if (o.groups.length >= GROUP_LIMIT) throw fail(409, `This organization has ${GROUP_LIMIT} groups.`);
      const g: OrgGroup = { id: uuid(), name, allow_agents: false, devices: [], access: [] };
      o.groups.push(g);
      log(o, 'group_created', { group: name });
      return { id: g.id, name, allow_agents: false, devices: [], access: [] };
    }
    const g = o.groups.find((x) => x.id === rest[0]);
    if (!g) throw fail(404, 'This group does not exist.');
    const [, part, id] = rest;
    if (part === undefined) {
      need(o, 'manageGroups');
      if (method === 'PATCH' && typeof body.allow_agents === 'boolean') {
        g.allow_agents = body.allow_agents;
        log(o, 'group_agents', { group: g.name, on: g.allow_agents });
        return null;
      }
      if (method === 'PATCH' && 'name' in body) {
        const name = normaliseName(String(body.name ?? ''));
        if (!nameValid(name)) throw fail(422, 'Give a name of 1 to 80 characters.');
        log(o, 'group_renamed', { from: g.name, to: name });
        g.name = name;
        return null;
      }
      if (method === 'DELETE') {
        o.groups = o.groups.filter((x) => x !== g);
        log(o, 'group_deleted', { group: g.name });
        return null;
      }
      throw NOT_FOUND;
    }
    if (part === 'devices' && id !== undefined) {
      if (method === 'PUT') {
        if (!devices().some((d) => d.id === id)) throw fail(404, 'Unknown device. Only the owner of a device can share it.');
        if (!g.devices.some((d) => d.id === id)) g.devices.push({ id, owner: me().id });
        log(o, 'device_shared', { device: deviceName(id)?.name ?? id, group: g.name });
        return null;
      }
      if (method === 'DELETE') {
        const d = g.devices.find((x) => x.id === id);
        if (!d) throw fail(404, 'This device is not in the group.');
        if (!canRemoveDevice(orgRole(o), { mine: d.owner === me().id })) throw FORBIDDEN;
        g.devices = g.devices.filter((x) => x !== d);
        log(o, 'device_unshared', { device: deviceName(id)?.name ?? id, group: g.name });
        return null;
      }
    }
    if (part === 'access' && id !== undefined) {
      need(o, 'setAccess');
      const target = o.members.find((m) => m.user_id === id);
      if (method === 'PUT') {
        if (!target) throw fail(404, 'Unknown member.');
        const level = body.level as Level;
        if (!LEVELS.includes(level)) throw fail(422, 'The level is view, control or full.');
        g.access = [...g.access.filter((a) => a.user_id !== id), { user_id: id, level }];
        log(o, 'access_set', { member: target.name || target.email, group: g.name, level });
        return null;
      }
      if (method === 'DELETE') {
        const had = g.access.some((a) => a.user_id === id);
        g.access = g.access.filter((a) => a.user_id !== id);
        if (had) log(o, 'access_removed', { member: target?.name || target?.email || '', group: g.name });
        return null;
      }
    }
    throw NOT_FOUND;
  }

  /** The devices of other people that the user reaches through a group, each once at its highest level. */
  function sharedDevices() {
    type Shared = { device: Device; owner: string; level: Level; orgs: { id: string; name: string }[]; groups: string[]; agents: boolean };
    const found = new Map<string, Shared>();
    for (const o of mine()) {
      const role = orgRole(o);
      for (const g of o.groups) {
        const level = role === 'member' ? g.access.find((a) => a.user_id === me().id)?.level : 'full';
        if (!level) continue;
        for (const d of g.devices) {
          const device = deviceName(d.id);
          if (d.owner === me().id || !device) continue;
          const owner = o.members.find((m) => m.user_id === d.owner);
          const seen = found.get(d.id) ?? { device, owner: owner?.name || owner?.email || '', level, orgs: [], groups: [], agents: false };
          if (LEVEL_ORDER[level] > LEVEL_ORDER[seen.level]) seen.level = level;
          if (!seen.orgs.some((x) => x.id === o.id)) seen.orgs.push({ id: o.id, name: o.name });
          if (!seen.groups.includes(g.name)) seen.groups.push(g.name);
          seen.agents ||= g.allow_agents && level !== 'view';
          found.set(d.id, seen);
        }
      }
    }
    return [...found.values()]
      .map(({ device: d, owner, level, orgs, groups, agents }) => ({
        id: d.id, name: d.name, platform: d.platform, app_version: d.app_version ?? '', relay_id: d.relay_id ?? '', public_key: d.public_key ?? '',
        online: d.online === true, owner_name: owner, level, orgs, groups, agents
      }))
      .sort((a, b) => collator.compare(a.name, b.name));
  }

  function events(o: SampleOrg, query: URLSearchParams) {
    need(o, 'seeActivity');
    const asked = Number.parseInt(query.get('limit') ?? '', 10);
    const limit = Number.isFinite(asked) ? Math.min(EVENTS_MAX, Math.max(1, asked)) : EVENTS_DEFAULT;
    const before = query.get('before');
    const start = before ? o.events.findIndex((e) => e.id === before) + 1 : 0;
    const page = before && start === 0 ? [] : o.events.slice(start, start + limit);
    const more = start + limit < o.events.length;
    return { events: structuredClone(page), next: more && page.length > 0 ? page[page.length - 1].id : null };
  }

  function orgCall(o: SampleOrg, method: string, rest: string[], body: Body, query: URLSearchParams) {
    if (rest.length === 0) {
      if (method === 'GET') return view(o);
      if (method === 'PATCH') {
        need(o, 'rename');
        const name = normaliseName(String(body.name ?? ''));
        if (!nameValid(name)) throw fail(422, 'Give a name of 1 to 80 characters.');
        log(o, 'renamed', { from: o.name, to: name });
        o.name = name;
        return view(o);
      }
      if (method === 'DELETE') {
        need(o, 'remove');
        orgs = all().filter((x) => x !== o);
        return null;
      }
      throw NOT_FOUND;
    }
    const [part, id, ...more] = rest;
    if (part === 'sso' || part === 'domains') return sso(method, o.id, orgRole(o), rest, body);
    if (part === 'events' && id === undefined && method === 'GET') return events(o, query);
    if (part === 'invites') {
      if (id === undefined && method === 'POST') {
        need(o, 'invite');
        const role = body.role as Role;
        if (role !== 'member' && role !== 'admin') throw fail(422, 'The role of an invite is member or admin.');
        if (role === 'admin' && orgRole(o) !== 'owner') throw fail(403, 'Only an owner can invite an admin.');
        if (o.invites.length >= INVITE_LIMIT) throw fail(409, `This organization has ${INVITE_LIMIT} open invites. Cancel some first.`);
        const inv: OrgInvite = { id: uuid(), code: randomCode(), role, created_at: iso(Date.now()), expires_at: iso(Date.now() + WEEK) };
        o.invites.push(inv);
        log(o, 'invite_created', { role });
        return { ...inv, url: JOIN_LINK + inv.code };
      }
      if (id !== undefined && more.length === 0 && method === 'DELETE') {
        need(o, 'invite');
        if (!o.invites.some((i) => i.id === id)) throw fail(404, 'This invite does not exist.');
        o.invites = o.invites.filter((i) => i.id !== id);
        log(o, 'invite_cancelled');
        return null;
      }
    }
    if (part === 'members' && id !== undefined && more.length === 0) return membersCall(o, method, id, body);
    if (part === 'groups') return groupsCall(o, method, id === undefined ? [] : [id, ...more], body);
    throw NOT_FOUND;
  }

  /** Answers one `account_org_call`. */
  return function call(args: Body): unknown {
    const method = String(args.method ?? 'GET');
    const [pathPart, queryPart = ''] = String(args.path ?? '').split('?');
    const body = (args.body && typeof args.body === 'object' ? args.body : {}) as Body;
    if (!pathPart.startsWith('/v1/')) throw NOT_FOUND;
    const parts = pathPart.slice(4).split('/').map(decodeURIComponent);
    const [head, id, ...rest] = parts;
    if (head === 'org-invites') return inviteCall(method, id === undefined ? [] : [id, ...rest], body);
    if (head !== 'orgs') throw NOT_FOUND;
    if (id === undefined) {
      if (method === 'GET') {
        return { orgs: mine().map((o) => ({ id: o.id, name: o.name, role: orgRole(o), members: o.members.length, created_at: o.created_at })) };
      }
      if (method === 'POST') {
        const name = normaliseName(String(body.name ?? ''));
        if (!nameValid(name)) throw fail(422, 'Give a name of 1 to 80 characters.');
        if (mine().length >= ORG_LIMIT) throw fail(409, `You are in ${ORG_LIMIT} organizations. Leave one first.`);
        const u = me();
        const o: SampleOrg = { id: uuid(), name, created_at: iso(Date.now()), members: [{ user_id: u.id, name: u.name, email: u.email, role: 'owner', joined_at: iso(Date.now()) }], invites: [], groups: [], events: [] };
        all().push(o);
        log(o, 'created', { name });
        return view(o);
      }
      throw NOT_FOUND;
    }
    if (id === 'devices' && rest.length === 0) {
      if (method === 'GET') return { devices: sharedDevices() };
      throw NOT_FOUND;
    }
    const o = all().find((x) => x.id === id);
    if (!o || !memberOf(o)) throw NO_ORG;
    return orgCall(o, method, rest, body, new URLSearchParams(queryPart));
  };
}
