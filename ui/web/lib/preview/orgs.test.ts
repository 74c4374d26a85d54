// The preview's organization API: its limits, role refusals and event paging.
import { describe, expect, it } from 'vitest';
import { EVENTS_DEFAULT, EVENTS_MAX, GROUP_LIMIT, INVITE_LIMIT, ORG_LIMIT, previewOrgs, SAMPLE_INVITE_CODE } from './orgs';

const ME = { id: 'user-1', name: 'Preview User', email: 'preview@example.com' };
const DEVICES = [{ id: 'dev-2', name: 'Office PC', platform: 'windows', online: true }];

function api() {
  const call = previewOrgs(() => ME, () => DEVICES);
  const go = (method: string, path: string, body: unknown = null) => {
    try {
      return { ok: call({ method, path, body }) as Record<string, any> };
    } catch (e) {
      return { err: e as { status: number; detail: string } };
    }
  };
  const orgs = () => (go('GET', '/v1/orgs').ok!.orgs as { id: string; name: string; role: string }[]);
  return { go, orgs, owned: () => orgs().find((o) => o.role === 'owner')!.id, joined: () => orgs().find((o) => o.role === 'member')!.id };
}

describe('organization mock', () => {
  it('keeps a user to 20 organizations, for making and for joining', () => {
    const { go, orgs } = api();
    while (orgs().length < ORG_LIMIT) expect(go('POST', '/v1/orgs', { name: ` Team   ${orgs().length} ` }).ok).toBeTruthy();
    expect(orgs().some((o) => o.name === 'Team 2')).toBe(true);
    expect(go('POST', '/v1/orgs', { name: 'One more' }).err).toEqual({ status: 409, detail: 'You are in 20 organizations. Leave one first.' });
    expect(go('POST', '/v1/org-invites/accept', { code: SAMPLE_INVITE_CODE }).err?.status).toBe(409);
    expect(go('POST', '/v1/orgs', { name: 'x'.repeat(81) }).err?.status).toBe(422);
  });

  it('caps open invites at 50 and groups at 100, and only an owner invites an admin', () => {
    const { go, owned, joined } = api();
    const org = owned();
    let open = (go('GET', `/v1/orgs/${org}`).ok!.invites as unknown[]).length;
    while (open < INVITE_LIMIT) {
      expect(go('POST', `/v1/orgs/${org}/invites`, { role: 'member' }).ok!.url).toMatch(/#\/org\/join\/inv_[A-Za-z0-9_-]{43}$/);
      open++;
    }
    expect(go('POST', `/v1/orgs/${org}/invites`, { role: 'member' }).err).toEqual({ status: 409, detail: 'This organization has 50 open invites. Cancel some first.' });
    expect(go('POST', `/v1/orgs/${org}/invites`, { role: 'owner' }).err?.status).toBe(422);
    let groups = (go('GET', `/v1/orgs/${org}`).ok!.groups as unknown[]).length;
    while (groups < GROUP_LIMIT) expect(go('POST', `/v1/orgs/${org}/groups`, { name: `G ${groups++}` }).ok).toBeTruthy();
    expect(go('POST', `/v1/orgs/${org}/groups`, { name: 'Last' }).err).toEqual({ status: 409, detail: 'This organization has 100 groups.' });
    expect(go('POST', `/v1/orgs/${org}/groups`, { name: 'g 1' }).err?.status).toBe(409);

    const other = joined();
    expect(go('GET', `/v1/orgs/${other}`).ok!.invites).toEqual([]);
    for (const [method, path, body] of [
      ['POST', `/v1/orgs/${other}/invites`, { role: 'member' }],
      ['PATCH', `/v1/orgs/${other}`, { name: 'Mine now' }],
      ['GET', `/v1/orgs/${other}/events`, null]
    ] as const) {
      expect(go(method, path, body).err).toEqual({ status: 403, detail: 'Your role in this organization does not allow this.' });
    }
    expect(go('GET', '/v1/orgs/00000000-0000-0000-0000-000000000000').err).toEqual({ status: 404, detail: 'This organization does not exist.' });
  });

  it('lists the devices shared with the user once, at the level of the user, with where they come from', () => {
    const { go, owned, joined } = api();
    const shared = () => go('GET', '/v1/orgs/devices').ok!.devices as Record<string, unknown>[];
    const brief = (d: Record<string, unknown>) => [d.name, d.level, (d.orgs as { name: string }[]).map((o) => o.name), d.groups, d.agents, d.owner_name];
    expect(shared().map(brief)).toEqual([
      ['Ana’s laptop', 'full', ['Acme IT'], ['Support'], false, 'Ana Lima'],
      ['Build server', 'control', ['Build Team'], ['CI machines'], true, 'Kim Sato'],
      ['Front desk PC', 'full', ['Acme IT'], ['Office'], false, 'Ben Okafor']
    ]);
    expect(shared().every((d) => d.id !== 'dev-2' && /^\d{9}$/.test(String(d.relay_id)))).toBe(true);
    expect(shared()[1].orgs).toEqual([{ id: joined(), name: 'Build Team' }]);

    // the user leaves the first organization (after making Ana an owner): its devices go
    const org = owned();
    go('PATCH', `/v1/orgs/${org}/members/user-ana`, { role: 'owner' });
    expect(go('DELETE', `/v1/orgs/${org}/members/user-1`).ok).toBeNull();
    expect(shared().map((d) => d.name)).toEqual(['Build server']);
    expect(go('POST', '/v1/orgs/devices').err).toEqual({ status: 404, detail: 'Not found' });
  });

  it('pages the log with limit 1..200 (default 50) and before', () => {
    const { go, owned } = api();
    const org = owned();
    for (let i = 0; i < 260; i++) go('PATCH', `/v1/orgs/${org}`, { name: `Acme ${i}` });
    const page = (q: string) => go('GET', `/v1/orgs/${org}/events${q}`).ok as { events: { id: string }[]; next: string | null };
    expect(page('').events.length).toBe(EVENTS_DEFAULT);
    expect(page('?limit=0').events.length).toBe(1);
    expect(page('?limit=999').events.length).toBe(EVENTS_MAX);
    const first = page('?limit=2');
    expect(first.next).toBe(first.events[1].id);
    const second = page(`?limit=2&before=${first.next}`);
    expect(second.events[0].id).not.toBe(first.events[1].id);
    const all = page('?limit=200');
    const rest = page(`?limit=200&before=${all.next}`);
    expect(all.events.length + rest.events.length).toBe(266);
    expect(rest.next).toBeNull();
  });

  it('keeps the last owner, lets another owner step down, and takes a leaver out of every group', () => {
    const { go, owned } = api();
    const org = owned();
    expect(go('PATCH', `/v1/orgs/${org}/members/user-1`, { role: 'admin' }).err?.status).toBe(409);
    expect(go('DELETE', `/v1/orgs/${org}/members/user-1`).err?.status).toBe(409);
    expect(go('PATCH', `/v1/orgs/${org}/members/user-ana`, { role: 'boss' }).err?.status).toBe(422);
    expect(go('PATCH', `/v1/orgs/${org}/members/nobody`, { role: 'admin' }).err).toEqual({ status: 404, detail: 'This person is not a member.' });
    go('PATCH', `/v1/orgs/${org}/members/user-ana`, { role: 'owner' });
    expect(go('DELETE', `/v1/orgs/${org}/members/user-ana`).ok).toBeNull();
    const groups = go('GET', `/v1/orgs/${org}`).ok!.groups as { access: { user_id: string }[]; devices: { id: string }[] }[];
    expect(groups.flatMap((g) => g.access.map((a) => a.user_id))).not.toContain('user-ana');
    expect(groups.flatMap((g) => g.devices.map((d) => d.id))).not.toContain('dev-ana-1');
  });
});
