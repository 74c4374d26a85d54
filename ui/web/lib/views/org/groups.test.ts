import { describe, expect, it } from 'vitest';
import { t } from '../../i18n';
import type { OrgClient } from './client';
import { devicesToAdd, GroupCard, membersWithoutAccess, sortGroupDevices } from './groups.svelte';
import type { Group, GroupDevice, Member, Org, Role } from './rules';

const member = (user_id: string, role: Role): Member => ({ user_id, name: user_id, email: `${user_id}@example.com`, role, joined_at: '', me: false });
const device = (id: string, name: string, online: boolean): GroupDevice => ({ id, name, platform: 'linux', online, mine: false, owner_name: '' });
const group: Group = {
  id: 'g1', name: 'Office', allow_agents: false,
  devices: [device('d3', 'Build', false), device('d2', 'Alpha', false), device('d1', 'Zeta', true)],
  access: [{ user_id: 'ben', name: 'Ben', level: 'view' }]
};
const org = { id: 'o/1', role: 'owner', members: [member('me', 'owner'), member('ana', 'admin'), member('ben', 'member'), member('cy', 'member')], groups: [group] } as unknown as Org;

describe('group lists', () => {
  it('puts online devices first, then by name', () => {
    expect(sortGroupDevices(group.devices).map((d) => d.name)).toEqual(['Zeta', 'Alpha', 'Build']);
  });

  it('offers only role-member people without an entry, and own devices not in the group', () => {
    expect(membersWithoutAccess(org.members, group).map((m) => m.user_id)).toEqual(['cy']);
    expect(membersWithoutAccess(org.members, { ...group, access: [...group.access, { user_id: 'cy', name: 'Cy', level: 'full' }] })).toEqual([]);
    expect(devicesToAdd([{ id: 'd1', name: 'Zeta' }, { id: 'd9', name: 'Mine' }], group).map((d) => d.id)).toEqual(['d9']);
  });
});

describe('group card', () => {
  function setUp() {
    const sent: string[] = [];
    let reloads = 0;
    let hold: (() => void) | null = null;
    const client = {
      renameGroup: async (o: string, g: string, name: string) => void sent.push(`rename ${o} ${g} ${name}`),
      setAccess: async (o: string, g: string, u: string, level: string) => {
        sent.push(`access ${u} ${level}`);
        if (u === 'slow') await new Promise<void>((done) => (hold = done));
      },
      removeDevice: async () => {
        throw { status: 403, detail: 'Your role in this organization does not allow this.' };
      }
    } as unknown as OrgClient;
    const card = new GroupCard(client, () => org, async () => void reloads++);
    return { card, sent, reloads: () => reloads, release: () => hold?.() };
  }

  it('renames with the name rule; the same name closes the form without a request', async () => {
    const { card, sent, reloads } = setUp();
    card.startRename(group);
    card.renameText = '  Office ';
    await card.rename(group);
    expect([card.renaming, sent, reloads()]).toEqual([false, [], 0]);
    card.startRename(group);
    card.renameText = ' ';
    await card.rename(group);
    expect([card.renaming, card.renameError]).toEqual([true, t('org.groups.badName')]);
    card.renameText = '  Front   desk ';
    await card.rename(group);
    expect([card.renaming, card.renameError, sent, reloads()]).toEqual([false, '', ['rename o/1 g1 Front desk'], 1]);
  });

  it('runs one access request per member at a time and shows a failure under its column', async () => {
    const { card, sent, release } = setUp();
    const first = card.give(group, 'slow', 'full');
    await card.give(group, 'slow', 'view');
    await card.give(group, 'cy', 'control');
    release();
    await first;
    expect(sent).toEqual(['access slow full', 'access cy control']);
    expect(card.memberBusy).toEqual({ slow: false, cy: false });
    await card.removeDevice(group, 'd1');
    expect([card.devicesError, card.accessError]).toEqual(['Your role in this organization does not allow this.', '']);
  });
});
