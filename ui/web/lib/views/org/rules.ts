// The Organization view's rules: the records of the account's organization API, what each role
// may do, the checks made before a role change or a leave, the name rule, reading a pasted invite,
// the expiry text of an invite, the member order and initials.
//
//   normaliseName('  Acme   IT  ')                 // 'Acme IT'
//   readInvite('https://…/#/org/join/inv_…?x=1')   // 'inv_…' (or null when it is no invite)
//   expiryText(Date.now() + 90 * 60_000)           // 'in 2 h'

import { t } from '../../i18n';

export const NAME_MAX = 80;
/** The prefix of every invite code the account server makes; 43 code characters follow it. */
export const INVITE_PREFIX = 'inv_';
const INVITE_TAIL = 43;

export const ROLES = ['owner', 'admin', 'member'] as const;
export type Role = (typeof ROLES)[number];
export type Level = 'view' | 'control' | 'full';

export interface OrgSummary {
  id: string;
  name: string;
  role: Role;
  members: number;
  created_at: string;
}

export interface Member {
  user_id: string;
  name: string;
  email: string;
  role: Role;
  joined_at: string;
  me: boolean;
}

export interface Invite {
  id: string;
  role: Role;
  created_at: string;
  expires_at: string;
  code?: string;
  url?: string;
}

export interface InviteInfo {
  org: { id: string; name: string };
  role: Role;
  expires_at: string;
  member: boolean;
}

export interface GroupDevice {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  mine: boolean;
  owner_name: string;
}

export interface AccessEntry {
  user_id: string;
  name: string;
  level: Level;
}

export interface Group {
  id: string;
  name: string;
  allow_agents: boolean;
  devices: GroupDevice[];
  access: AccessEntry[];
}

export interface Org {
  id: string;
  name: string;
  role: Role;
  created_at: string;
  members: Member[];
  invites: Invite[];
  groups: Group[];
}

export interface OrgEvent {
  id: string;
  kind: string;
  actor_name: string;
  detail: Record<string, unknown>;
  at: string;
}

export interface EventsPage {
  events: OrgEvent[];
  next: string | null;
}

/** What the page offers; every rule but `removeMember` and `removeDevice` depends on the role alone. */
export type RoleRule = 'rename' | 'remove' | 'manageGroups' | 'setAccess' | 'invite' | 'changeRoles' | 'seeActivity' | 'seeSso' | 'changeSso';

const isManager = (role: Role) => role === 'owner' || role === 'admin';

const OWNER_ONLY: ReadonlySet<RoleRule> = new Set(['remove', 'changeRoles', 'changeSso']);

export function can(role: Role, rule: RoleRule): boolean {
  return OWNER_ONLY.has(rule) ? role === 'owner' : isManager(role);
}

/** Whether a user of `role` may remove a member whose role is `target`. */
export function canRemoveMember(role: Role, target: Role): boolean {
  return role === 'owner' || (role === 'admin' && target === 'member');
}

/** Whether a user of `role` may take `device` out of a group. */
export function canRemoveDevice(role: Role, device: Pick<GroupDevice, 'mine'>): boolean {
  return device.mine || isManager(role);
}

/** The roles an invite made by a user of `role` may give. */
export function inviteRoles(role: Role): Role[] {
  if (role === 'owner') return ['member', 'admin'];
  if (role === 'admin') return ['member'];
  return [];
}

const ownerCount = (members: readonly Member[]) => members.filter((m) => m.role === 'owner').length;

/** Why a role change may not be asked for, or null when it may. */
export function roleChangeRefusal(members: readonly Member[], userId: string, role: Role): string | null {
  const member = members.find((m) => m.user_id === userId);
  if (!member) return t('org.err.notMember');
  if (member.role === 'owner' && role !== 'owner' && ownerCount(members) === 1) return t('org.err.lastOwner');
  return null;
}

/** Why the user may not leave, or null when they may. */
export function leaveRefusal(members: readonly Member[]): string | null {
  const me = members.find((m) => m.me);
  if (me?.role === 'owner' && ownerCount(members) === 1) return t('org.err.onlyOwner');
  return null;
}

/** A name with its ends trimmed and every run of white space made one blank. */
export const normaliseName = (name: string) => name.trim().replace(/\s+/g, ' ');

export const nameValid = (name: string) => {
  const n = normaliseName(name).length;
  return n >= 1 && n <= NAME_MAX;
};

const CODE = new RegExp(`^${INVITE_PREFIX}[A-Za-z0-9_-]{${INVITE_TAIL}}$`);
export const isInviteCode = (text: string) => CODE.test(text);

/** The invite code of a pasted invite link or code, or null when the text is no invite. */
export function readInvite(input: string): string | null {
  const text = input.trim();
  if (isInviteCode(text)) return text;
  const found = /#\/org\/join\/([^/?#\s]+)/.exec(text);
  return found && isInviteCode(found[1]) ? found[1] : null;
}

/** "expired", "in 5 min", "in 3 h", "in 1 day", "in 4 days"; empty for an unreadable date. */
export function expiryText(expiresAt: string | number, now: number = Date.now()): string {
  const at = typeof expiresAt === 'number' ? expiresAt : Date.parse(expiresAt);
  if (!Number.isFinite(at)) return '';
  const m = Math.round((at - now) / 60_000);
  if (m <= 0) return t('org.expired');
  if (m < 60) return t('org.inMin', { n: m });
  const h = Math.round(m / 60);
  if (h < 24) return t('org.inHours', { n: h });
  const d = Math.round(h / 24);
  return d === 1 ? t('org.inDay') : t('org.inDays', { n: d });
}

const collator = new Intl.Collator();
const ROLE_ORDER: Record<Role, number> = { owner: 0, admin: 1, member: 2 };
const shownName = (m: Pick<Member, 'name' | 'email'>) => m.name || m.email;

/** Owners, then admins, then members; within a role by name, or e-mail when the name is empty. */
export function sortMembers(members: readonly Member[]): Member[] {
  return [...members].sort((a, b) => ROLE_ORDER[a.role] - ROLE_ORDER[b.role] || collator.compare(shownName(a), shownName(b)));
}

export function sortOrgs(orgs: readonly OrgSummary[]): OrgSummary[] {
  return [...orgs].sort((a, b) => collator.compare(a.name, b.name));
}

/** The first letters of the first two parts of the name (or e-mail), split at blanks, "@" and ".". */
export function initials(m: Pick<Member, 'name' | 'email'>): string {
  return shownName(m)
    .split(/[\s@.]+/)
    .filter((p) => p)
    .slice(0, 2)
    .map((p) => p[0].toUpperCase())
    .join('');
}

export const memberLabel = shownName;
export const roleLabel = (role: Role) => t(`org.role.${role}`);
