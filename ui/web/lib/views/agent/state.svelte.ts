// The AI agent view's state in three parts, each owned by its card: the consent switches of this
// computer, the connected AI apps with their activity, and the account's instructions editor.
// The apps and instructions parts belong to one account (server and user); the view makes new
// ones when it changes. Nothing is applied after `dispose`. All of it runs on the page's script
// thread.
//
//   const access = new AgentAccess(api);
//   const stop = access.start();            // loads now and every 30 s
//   await access.revoke(app);

import { t } from '../../i18n';
import { reasonOf } from '../../ipc/log';
import type { AccountStatus } from '../../ipc/types';
import { accountErrorText } from '../../sessions/accountError';
import { appName, checkActivity, checkApps, type Activity, type ConnectedApp } from './rules';

/** The connected apps and their activity again while the card is shown. */
export const ACCESS_MS = 30_000;
export const INSTRUCTIONS_KEY = 'agent_instructions';
export const INSTRUCTIONS_MAX = 4_000;

const rec = (e: unknown): Record<string, unknown> | null => (e && typeof e === 'object' && !(e instanceof Error) ? (e as Record<string, unknown>) : null);

/** A failure as text: the detail when there is one, else the value as text. */
function detailText(e: unknown): string {
  const r = rec(e);
  if (r && typeof r.detail === 'string') return r.detail;
  return reasonOf(e);
}

export interface ConsentApi {
  accountSetAllowAgent(allow: boolean): Promise<AccountStatus>;
  accountSetAllowShell(allow: boolean): Promise<AccountStatus>;
}

/** The two consent switches; one request at a time. */
export class AgentConsent {
  busy = $state(false);
  error = $state('');

  constructor(
    private readonly api: ConsentApi,
    private readonly status: () => AccountStatus | null,
    private readonly apply: (s: AccountStatus) => void
  ) {}

  async toggle(which: 'agent' | 'shell'): Promise<void> {
    const status = this.status();
    if (!status || this.busy) return;
    this.busy = true;
    this.error = '';
    try {
      const next =
        which === 'agent'
          ? await this.api.accountSetAllowAgent(!status.allow_agent)
          : await this.api.accountSetAllowShell(!status.allow_shell);
      this.apply(next);
    } catch (e) {
      const r = rec(e);
      this.error = r && 'status' in r && (r.status === null || r.status === undefined) ? t('account.err.network') : detailText(e);
    } finally {
      this.busy = false;
    }
  }
}

export interface AccessApi {
  accountAgents(): Promise<unknown>;
  accountAgentActivity(): Promise<unknown>;
  accountRevokeAgent(id: string): Promise<unknown>;
}

const listError = (e: unknown): string => (e instanceof Error ? e.message : accountErrorText(e));

/** The connected apps card of one account. */
export class AgentAccess {
  apps = $state<ConnectedApp[]>([]);
  activity = $state<Activity[]>([]);
  loading = $state(false);
  appsError = $state('');
  activityError = $state('');
  notice = $state('');
  /** The id of the app whose access is being removed. */
  removing = $state<string | null>(null);
  private disposed = false;

  constructor(private readonly api: AccessApi) {}

  /** Loads now and every ACCESS_MS; returns the function that stops it (and drops later answers). */
  start(): () => void {
    void this.load();
    const timer = setInterval(() => void this.load(), ACCESS_MS);
    return () => {
      this.disposed = true;
      clearInterval(timer);
    };
  }

  async load(): Promise<void> {
    if (this.loading || this.removing !== null) return;
    this.loading = true;
    this.appsError = '';
    this.activityError = '';
    this.notice = '';
    const [apps, activity] = await Promise.allSettled([
      this.api.accountAgents().then(checkApps),
      this.api.accountAgentActivity().then(checkActivity)
    ]);
    if (this.disposed) return;
    if (apps.status === 'fulfilled') this.apps = apps.value;
    else this.appsError = listError(apps.reason);
    if (activity.status === 'fulfilled') this.activity = activity.value;
    else this.activityError = rec(activity.reason)?.status === 404 ? t('agent.access.activityUnsupported') : listError(activity.reason);
    this.loading = false;
  }

  async revoke(app: ConnectedApp): Promise<void> {
    if (this.loading || this.removing !== null) return;
    this.removing = app.id;
    this.appsError = '';
    this.notice = '';
    try {
      await this.api.accountRevokeAgent(app.id);
      if (this.disposed) return;
      this.apps = this.apps.filter((x) => x.id !== app.id);
      this.notice = t('agent.access.removed', { name: appName(app) });
    } catch (e) {
      if (!this.disposed) this.appsError = listError(e);
    } finally {
      this.removing = null;
    }
  }
}

export interface InstructionsApi {
  accountDataGet(key: string): Promise<unknown>;
  accountDataPut(key: string, value: unknown, baseVersion: number | null): Promise<unknown>;
}

const entryOf = (v: unknown): { value: string; version: number } => {
  const r = rec(v);
  return { value: typeof r?.value === 'string' ? r.value : '', version: typeof r?.version === 'number' ? r.version : 0 };
};

/** The instructions editor of one account. */
export class InstructionsEditor {
  text = $state('');
  saved = $state('');
  loading = $state(true);
  saving = $state(false);
  error = $state('');
  notice = $state('');
  private version = 0;
  private disposed = false;

  constructor(private readonly api: InstructionsApi) {}

  get changed(): boolean {
    return this.text !== this.saved;
  }

  dispose(): void {
    this.disposed = true;
  }

  async load(): Promise<void> {
    this.loading = true;
    try {
      const entry = entryOf(await this.api.accountDataGet(INSTRUCTIONS_KEY));
      if (this.disposed) return;
      this.version = entry.version;
      this.text = entry.value;
      this.saved = entry.value;
      this.error = '';
    } catch (e) {
      if (!this.disposed) this.error = detailText(e);
    } finally {
      this.loading = false;
    }
  }

  /** Another device saved a newer text: taken unless this one has unsaved changes. */
  changedElsewhere(key: string, version: number): void {
    if (key === INSTRUCTIONS_KEY && version > this.version && !this.changed && !this.saving) void this.load();
  }

  async save(): Promise<void> {
    if (this.saving || this.loading) return;
    this.saving = true;
    this.notice = '';
    this.error = '';
    const value = this.text.trim();
    try {
      const entry = entryOf(await this.api.accountDataPut(INSTRUCTIONS_KEY, value, this.version));
      if (this.disposed) return;
      this.version = entry.version;
      this.text = value;
      this.saved = value;
      this.notice = t('account.instructions.saved');
    } catch (e) {
      if (this.disposed) return;
      const r = rec(e);
      if (r?.status === 409) {
        // the next save overwrites the other device's text
        this.version = entryOf(r.conflict).version;
        this.error = t('account.instructions.conflict');
      } else this.error = detailText(e);
    } finally {
      this.saving = false;
    }
  }

  discard(): void {
    this.text = this.saved;
    this.error = '';
  }
}
