// The SSO panel's state: the loaded settings, the form filled from them, the checks made before a
// save, the two-click removals and the one-at-a-time domain requests. Only an owner changes
// anything; the calls refuse quietly for others. All of it runs on the page's script thread.
//
//   const sso = new SsoState(ssoClient(call));
//   await sso.show(orgId, 'owner');
//   sso.provider = 'microsoft'; sso.tenant = 'contoso.com';
//   await sso.save();

import { t } from '../../i18n';
import { accountErrorText } from '../../sessions/accountError';
import type { Role } from './rules';
import { issuerFor, normaliseDomain, pillOf, providerOf, sortDomains, type Provider, type SsoClient, type SsoSettings } from './sso';

/** How long a copy button reads "Copied". */
export const COPIED_MS = 1500;

export class SsoState {
  record = $state<SsoSettings | null>(null);
  loadError = $state('');
  provider = $state<Provider>('google');
  tenant = $state('');
  issuer = $state('');
  clientId = $state('');
  secret = $state('');
  required = $state(false);
  saving = $state(false);
  formError = $state('');
  notice = $state('');
  removeArmed = $state(false);
  newDomain = $state('');
  /** null, 'adding', or the domain whose verify or remove runs. */
  domainBusy = $state<string | null>(null);
  domainError = $state('');
  domainNotice = $state('');
  domainArmed = $state<string | null>(null);
  copiedKey = $state<string | null>(null);

  private orgId = '';
  private role: Role = 'member';
  private seq = 0;
  private copyTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly client: SsoClient) {}

  get canEdit(): boolean {
    return this.role === 'owner';
  }
  get domains() {
    return this.record ? sortDomains(this.record.domains) : [];
  }
  get verifiedCount(): number {
    return this.record?.domains.filter((d) => d.verified).length ?? 0;
  }
  get pill() {
    return this.record ? pillOf(this.record) : null;
  }
  /** The warning shown while "Require SSO" is on with no verified domain. */
  get requireWarning(): string {
    return this.required && this.verifiedCount === 0 ? t('sso.err.requireDomain') : '';
  }

  /** Shows the settings of `orgId`; another organization forgets everything first. */
  async show(orgId: string, role: Role): Promise<void> {
    this.role = role;
    if (orgId === this.orgId && (this.record || this.loadError)) return;
    this.orgId = orgId;
    this.record = null;
    this.loadError = '';
    this.formError = this.notice = this.domainError = this.domainNotice = '';
    this.domainArmed = null;
    await this.load();
  }

  async load(): Promise<void> {
    const orgId = this.orgId;
    const mine = ++this.seq;
    try {
      const record = await this.client.get(orgId);
      if (mine !== this.seq) return;
      this.fill(record);
      this.loadError = '';
    } catch (e) {
      if (mine !== this.seq) return;
      this.record = null;
      this.loadError = accountErrorText(e);
    }
  }

  private fill(record: SsoSettings): void {
    this.record = record;
    const from = record.sso ? providerOf(record.sso.issuer) : { provider: 'google' as const, tenant: '', issuer: '' };
    this.provider = from.provider;
    this.tenant = from.tenant;
    this.issuer = from.issuer;
    this.clientId = record.sso?.client_id ?? '';
    this.secret = '';
    this.required = record.sso?.required ?? false;
    this.removeArmed = false;
  }

  async save(): Promise<void> {
    if (!this.canEdit || this.saving || !this.record) return;
    this.formError = this.notice = '';
    const built = issuerFor(this.provider, { tenant: this.tenant, issuer: this.issuer });
    const clientId = this.clientId.trim();
    const problem =
      'error' in built
        ? built.error
        : !clientId
          ? t('sso.err.clientId')
          : !this.secret && !this.record.sso?.secret_set
            ? t('sso.err.secret')
            : this.requireWarning;
    if (problem || 'error' in built) {
      this.formError = problem;
      return;
    }
    this.saving = true;
    try {
      const body = { issuer: built.issuer, client_id: clientId, required: this.required, ...(this.secret ? { client_secret: this.secret } : {}) };
      this.fill(await this.client.save(this.orgId, body));
      this.notice = t('sso.saved');
    } catch (e) {
      this.formError = accountErrorText(e);
    } finally {
      this.saving = false;
    }
  }

  /** The first click arms the button, the second removes SSO. */
  async removeSso(): Promise<void> {
    if (!this.canEdit || this.saving) return;
    if (!this.removeArmed) {
      this.removeArmed = true;
      return;
    }
    this.saving = true;
    this.formError = this.notice = '';
    try {
      await this.client.remove(this.orgId);
      await this.load();
      this.notice = t('sso.removed');
    } catch (e) {
      this.formError = accountErrorText(e);
    } finally {
      this.saving = false;
      this.removeArmed = false;
    }
  }

  async addDomain(): Promise<void> {
    if (!this.canEdit || this.domainBusy) return;
    this.domainError = this.domainNotice = '';
    const domain = normaliseDomain(this.newDomain);
    if (!domain) {
      this.domainError = t('sso.err.domain');
      return;
    }
    await this.domainStep('adding', async () => {
      await this.client.addDomain(this.orgId, domain);
      this.newDomain = '';
      await this.load();
      this.domainNotice = t('sso.domainAdded', { domain });
    });
  }

  async verifyDomain(domain: string): Promise<void> {
    await this.domainStep(domain, async () => {
      await this.client.verifyDomain(this.orgId, domain);
      await this.load();
      this.domainNotice = t('sso.domainVerified', { domain });
    });
  }

  /** The first click arms that domain's button, the second removes the domain. */
  async removeDomain(domain: string): Promise<void> {
    if (!this.canEdit || this.domainBusy) return;
    if (this.domainArmed !== domain) {
      this.domainArmed = domain;
      return;
    }
    await this.domainStep(domain, async () => {
      await this.client.removeDomain(this.orgId, domain);
      await this.load();
    });
  }

  private async domainStep(busy: string, step: () => Promise<void>): Promise<void> {
    if (!this.canEdit || this.domainBusy) return;
    this.domainBusy = busy;
    this.domainError = this.domainNotice = '';
    try {
      await step();
    } catch (e) {
      this.domainError = accountErrorText(e);
    } finally {
      this.domainBusy = null;
      this.domainArmed = null;
    }
  }

  /** Copies a row's text; its button reads "Copied" for a while, until another row copies. */
  async copy(key: string, text: string, write: (text: string) => Promise<boolean>): Promise<void> {
    if (!(await write(text))) return;
    clearTimeout(this.copyTimer);
    this.copiedKey = key;
    this.copyTimer = setTimeout(() => (this.copiedKey = null), COPIED_MS);
  }
}
