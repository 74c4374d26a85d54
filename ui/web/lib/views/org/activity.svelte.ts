// The sentence of one organization change, and the activity list's loading: a page of 20, then 20
// older ones before the held cursor; an answer for an organization no longer shown is dropped.
//
//   eventSentence({ kind: 'member_joined', actor_name: 'Ana', detail: { role: 'admin' }, … })
//   // 'Ana joined as admin.'

import { t, type MessageKey } from '../../i18n';
import { accountErrorText } from '../../sessions/accountError';
import type { OrgClient } from './client';
import { ROLES, type Level, type OrgEvent, type Role } from './rules';

export const EVENTS_PAGE = 20;

const KNOWN = new Set([
  'created', 'renamed', 'invite_created', 'invite_cancelled', 'member_joined', 'member_left', 'member_removed', 'role_changed',
  'group_created', 'group_renamed', 'group_deleted', 'device_shared', 'device_unshared', 'access_set', 'access_removed'
]);
const LEVELS: readonly string[] = ['view', 'control', 'full'];

const text = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const asRole = (v: string) => ((ROLES as readonly string[]).includes(v) ? t(`org.role.${v as Role}`).toLowerCase() : v);

export function eventSentence(e: Pick<OrgEvent, 'kind' | 'actor_name' | 'detail'>): string {
  const d = e.detail ?? {};
  const values: Record<string, string> = {
    who: e.actor_name?.trim() || 'A former member',
    name: text(d.name),
    from: asRole(text(d.from)),
    to: asRole(text(d.to)),
    role: asRole(text(d.role)),
    member: text(d.member),
    group: text(d.group),
    device: text(d.device),
    level: LEVELS.includes(text(d.level)) ? t(`org.level.${text(d.level) as Level}`).toLowerCase() : ''
  };
  if (e.kind === 'group_agents') return t(d.on === true ? 'org.event.group_agents_on' : 'org.event.group_agents_off', values);
  if (e.kind === 'member_left' && values.member) values.who = values.member;
  if (KNOWN.has(e.kind)) return t(`org.event.${e.kind}` as MessageKey, values);
  return t('org.event.other', { ...values, kind: e.kind.replaceAll('_', ' ') });
}

export class ActivityState {
  events = $state<OrgEvent[]>([]);
  next = $state<string | null>(null);
  loading = $state(false);
  error = $state('');
  private orgId = '';

  constructor(private readonly client: OrgClient) {}

  /** The newest page for `orgId`; what was shown for another organization goes. */
  async show(orgId: string): Promise<void> {
    if (orgId !== this.orgId) {
      this.orgId = orgId;
      this.events = [];
      this.next = null;
      this.error = '';
    }
    await this.fetch(orgId, null);
  }

  async older(): Promise<void> {
    if (this.loading || !this.next) return;
    await this.fetch(this.orgId, this.next);
  }

  private async fetch(orgId: string, before: string | null): Promise<void> {
    this.loading = true;
    try {
      const page = await this.client.events(orgId, EVENTS_PAGE, before);
      if (orgId !== this.orgId) return;
      this.events = before ? [...this.events, ...page.events] : page.events;
      this.next = page.next;
      this.error = '';
    } catch (e) {
      if (orgId === this.orgId) this.error = accountErrorText(e);
    } finally {
      if (orgId === this.orgId) this.loading = false;
    }
  }
}
