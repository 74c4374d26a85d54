// The guest panel's parts that talk to the backend: the default password, the AI-agent consent
// and the remote-terminal consent. Each belongs to one guest panel and ends with it.
//
//   const pw = new DefaultPassword({ getConfig, setPassword });
//   await pw.load();  await pw.save('  long enough  ');   // sent and kept as "long enough"
//   const ai = new AgentConsent({ api, apply: (s) => account.apply(s) });
//   await ai.setAgent(status);                              // one change at a time

import { t } from '../../i18n';
import { logFailure } from '../../ipc/log';
import type { AccountStatus } from '../../ipc/types';
import { accountErrorText } from '../../sessions/accountError';

/** The shortest default password, in Unicode code points; the backend refuses shorter ones too. */
export const DEFAULT_PW_MIN = 8;
/** A masked value shows at most this many dots, so that the length does not show past it. */
export const MASK_MAX = 12;

export function masked(value: string): string {
  return '•'.repeat(Math.min([...value].length, MASK_MAX));
}

/** This computer's id in three groups of three digits, or the offline dashes. */
export function guestIdText(id: string, online: boolean): string {
  const digits = id.replace(/\s+/g, '');
  if (!online || !/^\d{9}$/.test(digits)) return '— — —';
  return `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}`;
}

type Config = Record<string, unknown>;

export interface DefaultPasswordDeps {
  getConfig(): Promise<Config>;
  /** `account_guest_set_password` {password}; the empty text removes it. */
  setPassword(password: string): Promise<unknown>;
}

/** The guest default password (`connect_password` of the configuration). */
export class DefaultPassword {
  value = $state('');
  shown = $state(false);
  editing = $state(false);
  input = $state('');
  error = $state('');
  saving = $state(false);

  constructor(private readonly deps: DefaultPasswordDeps) {}

  async load(): Promise<void> {
    try {
      const config = await this.deps.getConfig();
      this.value = typeof config?.connect_password === 'string' ? config.connect_password : '';
    } catch (e) {
      // the section shows "Not set" until a value is saved
      logFailure('guest: read the default password', e);
    }
  }

  startEdit(): void {
    this.editing = true;
    this.input = '';
    this.error = '';
  }

  cancel(): void {
    this.editing = false;
    this.error = '';
  }

  get saveDisabled(): boolean {
    return this.saving || this.input.trim() === '';
  }

  /** Saves `text` trimmed; a non-empty text of fewer than 8 code points is refused here. */
  async save(text: string = this.input): Promise<void> {
    if (this.saving) return;
    const trimmed = text.trim();
    if (trimmed !== '' && [...trimmed].length < DEFAULT_PW_MIN) {
      this.error = t('guest.defaultPwShort');
      return;
    }
    this.error = '';
    this.saving = true;
    try {
      await this.deps.setPassword(trimmed);
      this.value = trimmed;
      this.editing = false;
      this.input = '';
    } catch (e) {
      this.error = accountErrorText(e);
    } finally {
      this.saving = false;
    }
  }

  remove(): Promise<void> {
    return this.save('');
  }
}

export interface LinkedAccount {
  id: string;
  name: string;
  email: string;
}

/** The accounts of `guest_agent` that may reach this computer through their AI agents. */
export function linkedAccounts(status: AccountStatus | null): LinkedAccount[] {
  const agent = status?.guest_agent as { accounts?: unknown } | null | undefined;
  if (!agent || !Array.isArray(agent.accounts)) return [];
  return agent.accounts
    .filter((a): a is Record<string, unknown> => !!a && typeof a === 'object' && typeof (a as Record<string, unknown>).id === 'string')
    .map((a) => ({ id: String(a.id), name: typeof a.name === 'string' ? a.name : '', email: typeof a.email === 'string' ? a.email : '' }));
}

export interface AgentConsentDeps {
  setAllowAgent(allow: boolean): Promise<AccountStatus>;
  setAllowShell(allow: boolean): Promise<AccountStatus>;
  removeAccount(userId: string): Promise<AccountStatus>;
  apply(status: AccountStatus): void;
}

/** The AI consent card: its switches and linked accounts, one change at a time. */
export class AgentConsent {
  busy = $state(false);
  error = $state('');

  constructor(private readonly deps: AgentConsentDeps) {}

  setAgent(status: AccountStatus): Promise<void> {
    return this.run(() => this.deps.setAllowAgent(!status.allow_agent));
  }

  setShell(status: AccountStatus): Promise<void> {
    return this.run(() => this.deps.setAllowShell(!status.allow_shell));
  }

  removeAccount(userId: string): Promise<void> {
    return this.run(() => this.deps.removeAccount(userId));
  }

  private async run(change: () => Promise<AccountStatus>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = '';
    try {
      this.deps.apply(await change());
    } catch (e) {
      this.error = accountErrorText(e);
    } finally {
      this.busy = false;
    }
  }
}

export interface TerminalConsentDeps {
  getConfig(): Promise<Config>;
  setConfig(config: Config): Promise<unknown>;
}

/** The remote-terminal switch (`guest_terminal` of the configuration); failures leave it as it was. */
export class TerminalConsent {
  on = $state(false);
  busy = $state(false);

  constructor(private readonly deps: TerminalConsentDeps) {}

  async load(): Promise<void> {
    try {
      this.on = (await this.deps.getConfig())?.guest_terminal === true;
    } catch (e) {
      // stays off
      logFailure('guest: read the terminal consent', e);
    }
  }

  async toggle(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const config = await this.deps.getConfig();
      const next = config?.guest_terminal !== true;
      await this.deps.setConfig({ ...config, guest_terminal: next });
      this.on = next;
    } catch (e) {
      // the switch keeps its state
      logFailure('guest: switch the terminal consent', e);
    } finally {
      this.busy = false;
    }
  }
}
