// Single sign-on of an organization: the settings record of the account server, how an issuer maps
// to a provider and back, the domain rule for a typed or pasted domain, and the SSO calls (through
// `account_org_call`, every path part URL-encoded). The preview's SSO backend shares these rules.
//
//   providerOf('https://login.microsoftonline.com/contoso.com/v2.0')  // { provider: 'microsoft', tenant: 'contoso.com' }
//   issuerFor('oidc', { issuer: 'https://id.example.com//' })          // { issuer: 'https://id.example.com' }
//   normaliseDomain('Ana@Acme.Example.')                               // 'acme.example'

import { t } from '../../i18n';
import type { OrgCall } from './client';

export const PROVIDERS = ['google', 'microsoft', 'oidc'] as const;
export type Provider = (typeof PROVIDERS)[number];

/** The published OpenID Connect issuer of Google's sign-in service. */
export const GOOGLE_ISSUER = 'https://accounts.google.com';
/** The origin of Microsoft's sign-in service; a tenant's issuer is `<origin>/<tenant>/v2.0`. */
export const MICROSOFT_ORIGIN = 'https://login.microsoftonline.com';
const MS_SHARED_TENANTS = new Set(['common', 'organizations', 'consumers']);
const TENANT = /^[A-Za-z0-9][A-Za-z0-9.-]{0,99}$/;
export const DOMAIN_MAX = 253;

export interface SsoConfig {
  issuer: string;
  client_id: string;
  secret_set: boolean;
  required: boolean;
}

export interface SsoDomain {
  domain: string;
  verified: boolean;
  verified_at: string | null;
  record_name: string;
  record_value: string;
}

export interface SsoSettings {
  sso: SsoConfig | null;
  redirect_uri: string;
  domains: SsoDomain[];
}

export type SsoPill = 'off' | 'on' | 'required';

export const pillOf = (s: SsoSettings): SsoPill => (!s.sso ? 'off' : s.sso.required ? 'required' : 'on');

/** The provider (with its tenant or issuer) a stored issuer stands for. */
export function providerOf(issuer: string): { provider: Provider; tenant: string; issuer: string } {
  const text = issuer.trim();
  if (text === GOOGLE_ISSUER) return { provider: 'google', tenant: '', issuer: '' };
  const ms = text.startsWith(`${MICROSOFT_ORIGIN}/`) && text.endsWith('/v2.0') ? text.slice(MICROSOFT_ORIGIN.length + 1, -'/v2.0'.length) : '';
  if (ms && !ms.includes('/')) return { provider: 'microsoft', tenant: ms, issuer: '' };
  return { provider: 'oidc', tenant: '', issuer };
}

/** The issuer to save for a provider, or the message of the first problem found. */
export function issuerFor(provider: Provider, form: { tenant?: string; issuer?: string }): { issuer: string } | { error: string } {
  if (provider === 'google') return { issuer: GOOGLE_ISSUER };
  if (provider === 'microsoft') {
    const tenant = (form.tenant ?? '').trim();
    if (!TENANT.test(tenant) || MS_SHARED_TENANTS.has(tenant.toLowerCase())) return { error: t('sso.err.tenant') };
    return { issuer: `${MICROSOFT_ORIGIN}/${tenant}/v2.0` };
  }
  const text = (form.issuer ?? '').trim().replace(/\/+$/, '');
  return issuerValid(text) ? { issuer: text } : { error: t('sso.err.issuer') };
}

function issuerValid(text: string): boolean {
  // the URL parser drops an empty "?" or "#", so their presence is checked on the text itself
  if (text.includes('?') || text.includes('#')) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === '';
}

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//;
const LABEL = /^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/;

/** The domain a typed name, e-mail address or web address stands for, or null when it is none. */
export function normaliseDomain(input: string): string | null {
  let text = input.trim().toLowerCase().replace(SCHEME, '');
  text = text.split(/[/?#]/, 1)[0];
  const at = text.lastIndexOf('@');
  if (at >= 0) text = text.slice(at + 1);
  if (text.endsWith('.')) text = text.slice(0, -1);
  if (text.length < 1 || text.length > DOMAIN_MAX || !/^[a-z0-9.-]+$/.test(text)) return null;
  const labels = text.split('.');
  if (labels.length < 2 || !labels.every((l) => LABEL.test(l))) return null;
  return /^[0-9]+$/.test(labels[labels.length - 1]) ? null : text;
}

const collator = new Intl.Collator();

/** Verified domains first, then by name. */
export function sortDomains(domains: readonly SsoDomain[]): SsoDomain[] {
  return [...domains].sort((a, b) => Number(b.verified) - Number(a.verified) || collator.compare(a.domain, b.domain));
}

export interface SsoSave {
  issuer: string;
  client_id: string;
  client_secret?: string;
  required: boolean;
}

export interface SsoClient {
  get(org: string): Promise<SsoSettings>;
  save(org: string, body: SsoSave): Promise<SsoSettings>;
  remove(org: string): Promise<unknown>;
  addDomain(org: string, domain: string): Promise<SsoDomain>;
  verifyDomain(org: string, domain: string): Promise<SsoDomain>;
  removeDomain(org: string, domain: string): Promise<unknown>;
}

/** A settings answer with its lists and texts in place, whatever the server left out. */
function settingsOf(answer: unknown): SsoSettings {
  const r = (answer && typeof answer === 'object' ? answer : {}) as Partial<SsoSettings>;
  return { sso: r.sso ?? null, redirect_uri: r.redirect_uri ?? '', domains: Array.isArray(r.domains) ? r.domains : [] };
}

export function ssoClient(call: OrgCall): SsoClient {
  const e = encodeURIComponent;
  const sso = (o: string) => `/v1/orgs/${e(o)}/sso`;
  const domains = (o: string) => `/v1/orgs/${e(o)}/domains`;
  return {
    get: async (o) => settingsOf(await call('GET', sso(o), null)),
    save: async (o, body) => settingsOf(await call('PUT', sso(o), body)),
    remove: (o) => call('DELETE', sso(o), null),
    addDomain: async (o, domain) => (await call('POST', domains(o), { domain })) as SsoDomain,
    verifyDomain: async (o, d) => (await call('POST', `${domains(o)}/${e(d)}/verify`, null)) as SsoDomain,
    removeDomain: (o, d) => call('DELETE', `${domains(o)}/${e(d)}`, null)
  };
}
