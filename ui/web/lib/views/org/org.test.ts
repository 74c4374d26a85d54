import { describe, expect, it } from 'vitest';
import { t } from '../../i18n';
import { orgClient } from './client';
import {
  can,
  canRemoveDevice,
  canRemoveMember,
  expiryText,
  initials,
  inviteRoles,
  leaveRefusal,
  nameValid,
  normaliseName,
  readInvite,
  roleChangeRefusal,
  sortMembers,
  type Member,
  type Org,
  type Role,
  type RoleRule
} from './rules';
import { OrgState } from './state.svelte';

const CODE = `inv_${'aZ0-_'.repeat(8)}abc`;
const member = (user_id: string, role: Role, over: Partial<Member> = {}): Member => ({
  user_id, name: user_id, email: `${user_id}@example.com`, role, joined_at: '2026-01-01T00:00:00Z', me: false, ...over
});

describe('role rules', () => {
  const RULES: [RoleRule, boolean, boolean, boolean][] = [
    ['rename', true, true, false],
    ['remove', true, false, false],
    ['manageGroups', true, true, false],
    ['setAccess', true, true, false],
    ['invite', true, true, false],
    ['changeRoles', true, false, false],
    ['seeActivity', true, true, false],
    ['seeSso', true, true, false],
    ['changeSso', true, false, false]
  ];
  it.each(RULES)('%s: owner %s, admin %s, member %s', (rule, owner, admin, m) => {
    expect([can('owner', rule), can('admin', rule), can('member', rule)]).toEqual([owner, admin, m]);
  });

  it('removes members by role, devices by owner or manager, and invites only what the role allows', () => {
    expect((['owner', 'admin', 'member'] as Role[]).map((r) => canRemoveMember('owner', r))).toEqual([true, true, true]);
    expect((['owner', 'admin', 'member'] as Role[]).map((r) => canRemoveMember('admin', r))).toEqual([false, false, true]);
    expect(canRemoveMember('member', 'member')).toBe(false);
    expect([canRemoveDevice('member', { mine: true }), canRemoveDevice('member', { mine: false }), canRemoveDevice('admin', { mine: false })]).toEqual([true, false, true]);
    expect([inviteRoles('owner'), inviteRoles('admin'), inviteRoles('member')]).toEqual([['member', 'admin'], ['member'], []]);
  });
});

describe('owner checks', () => {
  const sole = [member('o', 'owner', { me: true }), member('a', 'admin')];
  const two = [...sole, member('p', 'owner')];
  it('keeps the last owner and refuses unknown members', () => {
    expect(roleChangeRefusal(sole, 'o', 'admin')).toBe(t('org.err.lastOwner'));
    expect(roleChangeRefusal(sole, 'o', 'owner')).toBeNull();
    expect(roleChangeRefusal(sole, 'a', 'owner')).toBeNull();
    expect(roleChangeRefusal(sole, 'x', 'member')).toBe(t('org.err.notMember'));
    expect(roleChangeRefusal(two, 'o', 'admin')).toBeNull();
  });
  it('lets the only owner not leave', () => {
    expect(leaveRefusal(sole)).toBe(t('org.err.onlyOwner'));
    expect(leaveRefusal(two)).toBeNull();
    expect(leaveRefusal([member('o', 'owner'), member('m', 'member', { me: true })])).toBeNull();
  });
});

describe('names, invites and expiry', () => {
  it('normalises names and keeps them to 1 to 80 characters', () => {
    expect(normaliseName('  Acme   IT  ')).toBe('Acme IT');
    expect(normaliseName('a\t\n b')).toBe('a b');
    expect([nameValid('x'.repeat(80)), nameValid('x'.repeat(81)), nameValid('   '), nameValid(` ${'x'.repeat(80)}  `)]).toEqual([true, false, false, true]);
  });

  it.each([
    [CODE, CODE],
    [`  ${CODE}\n`, CODE],
    [`https://account.example/#/org/join/${CODE}`, CODE],
    [`https://account.example/#/org/join/${CODE}?from=mail`, CODE],
    [`see https://account.example/#/org/join/${CODE} now`, CODE],
    [CODE.slice(0, -1), null],
    [`https://account.example/#/org/join/${CODE.slice(0, -1)}`, null],
    [`https://account.example/#/org/join/${CODE}x`, null],
    [`xyz_${CODE.slice(4)}`, null],
    [`https://account.example/org/join/${CODE}`, null],
    ['', null]
  ])('reads %j as %j', (input, want) => {
    expect(readInvite(input)).toBe(want);
  });

  const now = Date.parse('2026-03-01T12:00:00Z');
  it.each([
    [30_000, 'in 1 min'],
    [0, 'expired'],
    [-60_000, 'expired'],
    [20_000, 'expired'],
    [59 * 60_000, 'in 59 min'],
    [90 * 60_000, 'in 2 h'],
    [23 * 3_600_000, 'in 23 h'],
    [24 * 3_600_000, 'in 1 day'],
    [36 * 3_600_000, 'in 2 days'],
    [7 * 86_400_000, 'in 7 days']
  ])('expiry %i ms ahead is %j', (ahead, want) => {
    expect(expiryText(new Date(now + ahead).toISOString(), now)).toBe(want);
  });
  it('gives no expiry text for an unreadable date', () => {
    expect(expiryText('soon', now)).toBe('');
  });
});

describe('members', () => {
  it('sorts by role, then name or e-mail, and makes initials', () => {
    const list = sortMembers([member('zed', 'member'), member('b', 'admin'), member('', 'member', { email: 'amy@x.org' }), member('Yan', 'owner')]);
    expect(list.map((m) => m.name || m.email)).toEqual(['Yan', 'b', 'amy@x.org', 'zed']);
    expect(initials({ name: 'ada  lovelace king', email: '' })).toBe('AL');
    expect(initials({ name: '', email: 'j.doe@example.com' })).toBe('JD');
  });
});

type Sent = [string, string, unknown];
function recorder(answers: Record<string, unknown> = {}) {
  const sent: Sent[] = [];
  const call = async (method: string, path: string, body: unknown) => {
    sent.push([method, path, body]);
    const a = answers[`${method} ${path.split('?')[0]}`];
    if (a instanceof Error || (a && typeof a === 'object' && 'status' in a)) throw a;
    return a ?? null;
  };
  return { sent, client: orgClient(call) };
}

describe('client', () => {
  it('encodes every path part and sends the bodies', async () => {
    const { sent, client } = recorder({ 'GET /v1/orgs': { orgs: [] }, 'GET /v1/orgs/a%2Fb/events': { events: [], next: 'c' } });
    await client.list();
    await client.rename('a/b', 'N');
    await client.setAccess('a/b', 'g?1', 'u#2', 'control');
    await client.addDevice('a/b', 'g', 'd 1');
    await client.inviteInfo(CODE);
    expect(await client.events('a/b', 50, 'x&y')).toEqual({ events: [], next: 'c' });
    await client.events('a/b', 20);
    expect(sent).toEqual([
      ['GET', '/v1/orgs', null],
      ['PATCH', '/v1/orgs/a%2Fb', { name: 'N' }],
      ['PUT', '/v1/orgs/a%2Fb/groups/g%3F1/access/u%232', { level: 'control' }],
      ['PUT', '/v1/orgs/a%2Fb/groups/g/devices/d%201', null],
      ['GET', `/v1/org-invites/${CODE}`, null],
      ['GET', '/v1/orgs/a%2Fb/events?limit=50&before=x%26y', null],
      ['GET', '/v1/orgs/a%2Fb/events?limit=20', null]
    ]);
  });
});

const org = (over: Partial<Org> = {}): Org => ({
  id: 'o1', name: 'Acme IT', role: 'owner', created_at: '2026-01-01T00:00:00Z',
  members: [member('me', 'owner', { me: true }), member('a', 'admin')], invites: [], groups: [], ...over
});

describe('state', () => {
  it('refuses a sole owner stepping down without a request, and saves names normalised', async () => {
    const { sent, client } = recorder({ 'GET /v1/orgs/o1': org(), 'GET /v1/orgs': { orgs: [] } });
    const view = new OrgState(client);
    await view.open('o1');
    sent.length = 0;
    expect(await view.setRole('me', 'admin')).toBe(false);
    expect(view.memberErrors.me).toBe(t('org.err.lastOwner'));
    expect(await view.setRole('a', 'admin')).toBe(true);
    expect(sent).toEqual([]);

    for (const bad of ['x'.repeat(81), '   ']) {
      view.typeName(bad);
      await view.saveName();
      expect(view.nameError).toBe(t('org.badName'));
    }
    view.typeName('  Acme   Labs ');
    await view.saveName();
    expect(sent[0]).toEqual(['PATCH', '/v1/orgs/o1', { name: 'Acme Labs' }]);
    expect(view.nameSaved).toBe(true);
  });

  it('drops an overtaken load and marks a 404 missing', async () => {
    const pending: ((o: Org) => void)[] = [];
    const client = orgClient(() => new Promise((done) => pending.push(done as (o: Org) => void)));
    const view = new OrgState(client);
    const first = view.open('o1');
    const second = view.load();
    pending[1](org({ name: 'New' }));
    pending[0](org({ name: 'Old' }));
    await Promise.all([first, second]);
    expect(view.org?.name).toBe('New');

    const gone = new OrgState(recorder({ 'GET /v1/orgs/o2': { status: 404, detail: 'no' } }).client);
    await gone.open('o2');
    expect([gone.missing, gone.error]).toEqual([true, '']);
  });

  it('reads a link and a bare code as the same invite, and a 404 as gone', async () => {
    const info = { org: { id: 'o1', name: 'Acme IT' }, role: 'member', expires_at: '2030-01-01T00:00:00Z', member: false };
    const { sent, client } = recorder({ [`GET /v1/org-invites/${CODE}`]: info });
    const view = new OrgState(client);
    for (const text of [CODE, `https://a.example/#/org/join/${CODE}`]) {
      view.typeJoin(text);
      await view.readJoin();
      expect(view.invite).toEqual(info);
    }
    expect(sent.length).toBe(2);
    view.typeJoin(CODE.slice(0, -1));
    await view.readJoin();
    expect([view.invite, view.joinError, sent.length]).toEqual([null, t('org.join.badLink'), 2]);

    const gone = new OrgState(recorder({ [`GET /v1/org-invites/${CODE}`]: { status: 404, detail: 'x' } }).client);
    gone.typeJoin(CODE);
    await gone.readJoin();
    expect(gone.joinError).toBe(t('org.join.gone'));
  });
});

describe('activity', async () => {
  const { eventSentence, ActivityState } = await import('./activity.svelte');
  const ev = (kind: string, detail: Record<string, unknown> = {}, actor_name = 'Ana') => ({ kind, actor_name, detail });
  it.each([
    [ev('created', { name: 'Acme IT' }), 'Ana made the organization “Acme IT”.'],
    [ev('role_changed', { member: 'Ben', from: 'member', to: 'admin' }), 'Ana changed the role of Ben from member to admin.'],
    [ev('member_joined', { role: 'owner' }, '  '), 'A former member joined as owner.'],
    [ev('member_left', { member: 'Ben' }), 'Ben left the organization.'],
    [ev('member_left'), 'Ana left the organization.'],
    [ev('access_set', { member: 'Ben', group: 'Office', level: 'full' }), 'Ana gave Ben “full access” access to “Office”.'],
    [ev('group_agents', { group: 'CI', on: true }), 'Ana let the AI agents of the members control the devices of “CI”.'],
    [ev('group_agents', { group: 'CI', on: false }), 'Ana stopped the AI agents of the members on the devices of “CI”.'],
    [ev('sso_domain_verified'), 'Ana: sso domain verified.']
  ])('%j reads %j', (e, want) => {
    expect(eventSentence(e)).toBe(want);
  });

  it('appends older pages with the cursor and drops an answer for another organization', async () => {
    const asked: [string, number, string | null | undefined][] = [];
    const pages: Record<string, { events: { id: string }[]; next: string | null }> = {
      'a:': { events: [{ id: '3' }, { id: '2' }], next: '2' },
      'a:2': { events: [{ id: '1' }], next: null },
      'b:': { events: [{ id: 'b1' }], next: null }
    };
    let hold: (() => void) | null = null;
    let held = false;
    const client = {
      events: async (org: string, limit: number, before?: string | null) => {
        asked.push([org, limit, before]);
        if (org === 'a' && before === '2' && !held && (held = true)) await new Promise<void>((done) => (hold = done));
        return pages[`${org}:${before ?? ''}`];
      }
    } as unknown as import('./client').OrgClient;
    const view = new ActivityState(client);
    await view.show('a');
    const older = view.older();
    await Promise.resolve();
    await view.show('b');
    hold!();
    await older;
    expect(view.events.map((e) => e.id)).toEqual(['b1']);
    await view.show('a');
    await view.older();
    expect(view.events.map((e) => e.id)).toEqual(['3', '2', '1']);
    expect(view.next).toBeNull();
    expect(asked).toEqual([['a', 20, null], ['a', 20, '2'], ['b', 20, null], ['a', 20, null], ['a', 20, '2']]);
  });
});
