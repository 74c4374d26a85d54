// The preview's SSO settings of the account server: the `sso` and `domains` paths of one
// organization, kept in memory per organization, with the server's rules, statuses and texts.
// The organization mock hands each call over with the user's role in that organization.

import type { CmdError } from '../ipc/types';
import type { Role } from '../views/org/rules';
import { GOOGLE_ISSUER, MICROSOFT_ORIGIN, normaliseDomain, type SsoDomain, type SsoSettings } from '../views/org/sso';

type Body = Record<string, unknown>;

export const DOMAIN_LIMIT = 20;
/** A domain that a different organization has verified. */
export const TAKEN_DOMAIN = 'taken.example';
export const REDIRECT_URI = 'https://account.example.net/v1/auth/sso/callback';
const DAY = 86_400_000;

const fail = (status: number, detail: string): CmdError => ({ status, detail });
const NOT_FOUND = fail(404, 'Not found');

interface Store {
  sso: { issuer: string; client_id: string; secret: string | null; required: boolean } | null;
  domains: SsoDomain[];
}

const randomHex = (n: number) => Array.from(crypto.getRandomValues(new Uint8Array(n / 2)), (b) => b.toString(16).padStart(2, '0')).join('');
const entry = (domain: string, verifiedAt: number | null): SsoDomain => ({
  domain,
  verified: verifiedAt !== null,
  verified_at: verifiedAt === null ? null : new Date(verifiedAt).toISOString(),
  record_name: `_quillory.${domain}`,
  record_value: `quillory-verify=${randomHex(24)}`
});

/** The settings of the first sample organization: Google, a stored secret, required, one domain verified. */
export function sampleSso(): Store {
  return {
    sso: { issuer: GOOGLE_ISSUER, client_id: '123456789012-preview.apps.googleusercontent.com', secret: 'preview-secret', required: true },
    domains: [entry('acme.example', Date.now() - 20 * DAY), entry('acme-labs.example', null)]
  };
}

export function previewSso(seeds: Record<string, () => Store> = {}) {
  const stores = new Map<string, Store>();
  const storeOf = (org: string) => {
    let s = stores.get(org);
    if (!s) stores.set(org, (s = seeds[org]?.() ?? { sso: null, domains: [] }));
    return s;
  };
  const settings = (s: Store): SsoSettings => ({
    sso: s.sso && { issuer: s.sso.issuer, client_id: s.sso.client_id, secret_set: s.sso.secret !== null, required: s.sso.required },
    redirect_uri: REDIRECT_URI,
    domains: structuredClone(s.domains)
  });
  const anyVerified = (s: Store) => s.domains.some((d) => d.verified);

  function put(s: Store, body: Body): SsoSettings {
    const issuer = String(body.issuer ?? '').trim();
    const shared = ['common', 'organizations'].some((t) => issuer.toLowerCase().startsWith(`${MICROSOFT_ORIGIN}/${t}/`));
    if (!issuer.startsWith('https://') || shared) throw fail(422, 'The issuer is not an OpenID Connect provider that Quillory can use.');
    const clientId = String(body.client_id ?? '').trim();
    if (!clientId) throw fail(422, 'Give the client ID.');
    const secret = typeof body.client_secret === 'string' && body.client_secret ? body.client_secret : (s.sso?.secret ?? null);
    if (!secret) throw fail(422, 'Give the client secret.');
    const required = body.required === true;
    if (required && !anyVerified(s)) throw fail(422, 'Verify a domain before you require SSO.');
    s.sso = { issuer, client_id: clientId, secret, required };
    return settings(s);
  }

  function domains(s: Store, method: string, rest: string[], body: Body): unknown {
    if (rest.length === 0) {
      if (method !== 'POST') throw NOT_FOUND;
      const domain = normaliseDomain(String(body.domain ?? ''));
      if (!domain) throw fail(422, 'This is not a domain name.');
      if (domain === TAKEN_DOMAIN) throw fail(409, 'A different organization verified this domain.');
      if (s.domains.length >= DOMAIN_LIMIT) throw fail(422, `An organization can have ${DOMAIN_LIMIT} domains.`);
      const known = s.domains.find((d) => d.domain === domain);
      if (known) return structuredClone(known);
      const made = entry(domain, null);
      s.domains.push(made);
      return structuredClone(made);
    }
    const [name, action, ...more] = rest;
    const d = s.domains.find((x) => x.domain === name);
    if (!d) throw fail(404, 'This organization does not have this domain.');
    if (method === 'POST' && action === 'verify' && more.length === 0) {
      if (d.domain.includes('fail')) throw fail(422, `The TXT record ${d.record_name} is not there yet. A change of the DNS can take some minutes.`);
      Object.assign(d, { verified: true, verified_at: new Date().toISOString() });
      return structuredClone(d);
    }
    if (method === 'DELETE' && action === undefined) {
      s.domains = s.domains.filter((x) => x !== d);
      if (s.sso && !anyVerified(s)) s.sso.required = false;
      return null;
    }
    throw NOT_FOUND;
  }

  /** Answers one call under `/v1/orgs/{org}/`: `rest` is the decoded path after the organization. */
  return function call(method: string, org: string, role: Role, rest: string[], body: Body): unknown {
    const [part, ...after] = rest;
    if (part !== 'sso' && part !== 'domains') throw NOT_FOUND;
    if (role === 'member') throw fail(403, 'Your role in this organization does not allow this.');
    const changing = part === 'domains' || method !== 'GET';
    if (changing && role !== 'owner') throw fail(403, 'Only an owner of the organization can change SSO.');
    const s = storeOf(org);
    if (part === 'domains') return domains(s, method, after, body);
    if (after.length > 0) throw NOT_FOUND;
    if (method === 'GET') return settings(s);
    if (method === 'PUT') return put(s, body);
    if (method === 'DELETE') {
      s.sso = null;
      return null;
    }
    throw NOT_FOUND;
  };
}
