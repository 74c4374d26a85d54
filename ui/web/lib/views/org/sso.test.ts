import { describe, expect, it } from 'vitest';
import { t } from '../../i18n';
import { previewSso, sampleSso, TAKEN_DOMAIN } from '../../preview/sso';
import type { Role } from './rules';
import { GOOGLE_ISSUER, issuerFor, MICROSOFT_ORIGIN, normaliseDomain, providerOf, sortDomains, ssoClient, type SsoDomain } from './sso';
import { SsoState } from './sso.svelte';

describe('provider rules', () => {
  it.each([
    [GOOGLE_ISSUER, { provider: 'google', tenant: '', issuer: '' }],
    [` ${MICROSOFT_ORIGIN}/contoso.com/v2.0 `, { provider: 'microsoft', tenant: 'contoso.com', issuer: '' }],
    [`${MICROSOFT_ORIGIN}/a/b/v2.0`, { provider: 'oidc', tenant: '', issuer: `${MICROSOFT_ORIGIN}/a/b/v2.0` }],
    [`${MICROSOFT_ORIGIN}//v2.0`, { provider: 'oidc', tenant: '', issuer: `${MICROSOFT_ORIGIN}//v2.0` }],
    [`${GOOGLE_ISSUER}/`, { provider: 'oidc', tenant: '', issuer: `${GOOGLE_ISSUER}/` }]
  ])('%s is %j', (issuer, want) => {
    expect(providerOf(issuer)).toEqual(want);
  });

  const tenantErr = { error: t('sso.err.tenant') };
  const issuerErr = { error: t('sso.err.issuer') };
  it.each([
    ['google', {}, { issuer: GOOGLE_ISSUER }],
    ['microsoft', { tenant: ' contoso.com ' }, { issuer: `${MICROSOFT_ORIGIN}/contoso.com/v2.0` }],
    ['microsoft', { tenant: 'Common' }, tenantErr],
    ['microsoft', { tenant: 'ORGANIZATIONS' }, tenantErr],
    ['microsoft', { tenant: 'consumers' }, tenantErr],
    ['microsoft', { tenant: '-x' }, tenantErr],
    ['microsoft', { tenant: 'a/b' }, tenantErr],
    ['microsoft', { tenant: 'a'.repeat(101) }, tenantErr],
    ['microsoft', { tenant: 'a'.repeat(100) }, { issuer: `${MICROSOFT_ORIGIN}/${'a'.repeat(100)}/v2.0` }],
    ['oidc', { issuer: ' https://id.example.com/realm/// ' }, { issuer: 'https://id.example.com/realm' }],
    ['oidc', { issuer: 'http://id.example.com' }, issuerErr],
    ['oidc', { issuer: 'https://id.example.com/?a=1' }, issuerErr],
    ['oidc', { issuer: 'https://id.example.com?' }, issuerErr],
    ['oidc', { issuer: 'https://id.example.com#top' }, issuerErr],
    ['oidc', { issuer: 'https://ana:pw@id.example.com' }, issuerErr],
    ['oidc', { issuer: 'id.example.com' }, issuerErr]
  ] as const)('%s %j gives %j', (provider, form, want) => {
    expect(issuerFor(provider, form)).toEqual(want);
  });
});

describe('domain rule', () => {
  it.each([
    ['Ana.Lima@Acme.Example.', 'acme.example'],
    ['  https://www.Acme.example/login?x=1#y ', 'www.acme.example'],
    ['git+ssh://a@b@host.example/', 'host.example'],
    ['sub-1.acme.example', 'sub-1.acme.example'],
    ['localhost', null],
    ['acme.123', null],
    ['10.0.0.1', null],
    ['-acme.example', null],
    ['acme-.example', null],
    ['acme..example', null],
    ['acme.example..', null],
    [`${'a'.repeat(64)}.example`, null],
    [`${'a'.repeat(63)}.example`, `${'a'.repeat(63)}.example`],
    [`${'a.'.repeat(125)}example`, null],
    ['ac_me.example', null],
    ['', null]
  ])('%j is %j', (input, want) => {
    expect(normaliseDomain(input)).toBe(want);
  });

  it('sorts verified domains first, then by name', () => {
    const d = (domain: string, verified: boolean) => ({ domain, verified }) as SsoDomain;
    expect(sortDomains([d('b.example', false), d('z.example', true), d('a.example', false), d('c.example', true)]).map((x) => x.domain)).toEqual([
      'c.example', 'z.example', 'a.example', 'b.example'
    ]);
  });
});

/** The panel's state on the preview backend, as the organization `org` with the role `role`. */
function onBackend(role: Role, seeded = true) {
  const backend = previewSso(seeded ? { o1: sampleSso } : {});
  const sent: string[] = [];
  const client = ssoClient(async (method, path, body) => {
    sent.push(`${method} ${path}`);
    const rest = path.split('/').slice(4).map(decodeURIComponent);
    return backend(method, 'o1', role, rest, (body ?? {}) as Record<string, unknown>);
  });
  return { state: new SsoState(client), sent };
}

describe('SSO panel state', () => {
  it('fills the form from the record and saves with the secret kept', async () => {
    const { state, sent } = onBackend('owner');
    await state.show('o1', 'owner');
    expect([state.provider, state.clientId, state.secret, state.required, state.pill]).toEqual(['google', '123456789012-preview.apps.googleusercontent.com', '', true, 'required']);
    state.provider = 'oidc';
    state.issuer = 'https://id.example.com//';
    await state.save();
    expect([state.formError, state.notice, state.provider, state.issuer]).toEqual(['', t('sso.saved'), 'oidc', 'https://id.example.com']);
    expect(sent).toEqual(['GET /v1/orgs/o1/sso', 'PUT /v1/orgs/o1/sso']);
  });

  it('checks in the order of the form before any request', async () => {
    const { state, sent } = onBackend('owner', false);
    await state.show('o1', 'owner');
    expect(state.pill).toBe('off');
    const attempt = async (change: () => void) => {
      change();
      await state.save();
      return state.formError;
    };
    expect(await attempt(() => ((state.provider = 'microsoft'), (state.tenant = 'Common')))).toBe(t('sso.err.tenant'));
    expect(await attempt(() => (state.tenant = 'contoso.com'))).toBe(t('sso.err.clientId'));
    expect(await attempt(() => (state.clientId = ' app '))).toBe(t('sso.err.secret'));
    expect(await attempt(() => ((state.secret = 's3cret'), (state.required = true)))).toBe(t('sso.err.requireDomain'));
    expect(state.requireWarning).toBe(t('sso.err.requireDomain'));
    expect(sent).toEqual(['GET /v1/orgs/o1/sso']);
    expect(await attempt(() => (state.required = false))).toBe('');
    expect(state.record?.sso).toEqual({ issuer: `${MICROSOFT_ORIGIN}/contoso.com/v2.0`, client_id: 'app', secret_set: true, required: false });
    expect([state.provider, state.tenant, state.secret]).toEqual(['microsoft', 'contoso.com', '']);
  });

  it('removes SSO on the second click, and a reload disarms', async () => {
    const { state, sent } = onBackend('owner');
    await state.show('o1', 'owner');
    await state.removeSso();
    expect([state.removeArmed, sent.length]).toEqual([true, 1]);
    await state.load();
    expect(state.removeArmed).toBe(false);
    await state.removeSso();
    await state.removeSso();
    expect([state.removeArmed, state.record?.sso, state.notice, state.record?.domains.length]).toEqual([false, null, t('sso.removed'), 2]);
    expect(sent.filter((s) => s.startsWith('DELETE'))).toEqual(['DELETE /v1/orgs/o1/sso']);
  });

  it('adds the domain of a pasted address, verifies and removes with two clicks', async () => {
    const { state, sent } = onBackend('owner');
    await state.show('o1', 'owner');
    state.newDomain = 'Ana@Fail.Example.';
    await state.addDomain();
    expect([state.newDomain, state.domainNotice]).toEqual(['', t('sso.domainAdded', { domain: 'fail.example' })]);
    const added = state.domains.find((d) => d.domain === 'fail.example')!;
    expect(added.record_name).toBe('_quillory.fail.example');
    expect(added.record_value).toMatch(/^quillory-verify=[0-9a-f]{24}$/);

    await state.verifyDomain('fail.example');
    expect(state.domainError).toBe(t('account.err.invalid', { detail: 'The TXT record _quillory.fail.example is not there yet. A change of the DNS can take some minutes.' }));
    await state.verifyDomain('acme-labs.example');
    expect(state.domainNotice).toBe(t('sso.domainVerified', { domain: 'acme-labs.example' }));

    for (const bad of ['intranet', 'acme.42']) {
      state.newDomain = bad;
      await state.addDomain();
      expect(state.domainError).toBe(t('sso.err.domain'));
    }
    state.newDomain = TAKEN_DOMAIN;
    await state.addDomain();
    expect(state.domainError).toBe('A different organization verified this domain.');

    await state.removeDomain('fail.example');
    expect(state.domainArmed).toBe('fail.example');
    await state.removeDomain('fail.example');
    expect([state.domainArmed, state.domains.map((d) => d.domain)]).toEqual([null, ['acme-labs.example', 'acme.example']]);
    expect(sent.filter((s) => !s.startsWith('GET'))).toEqual([
      'POST /v1/orgs/o1/domains',
      'POST /v1/orgs/o1/domains/fail.example/verify',
      'POST /v1/orgs/o1/domains/acme-labs.example/verify',
      'POST /v1/orgs/o1/domains',
      'DELETE /v1/orgs/o1/domains/fail.example'
    ]);
  });

  it('sends nothing that changes for an admin', async () => {
    const { state, sent } = onBackend('admin');
    await state.show('o1', 'admin');
    state.newDomain = 'new.example';
    await state.save();
    await state.removeSso();
    await state.addDomain();
    await state.removeDomain('acme.example');
    expect([state.canEdit, state.removeArmed, state.domainArmed, sent]).toEqual([false, false, null, ['GET /v1/orgs/o1/sso']]);
  });
});

describe('preview SSO backend', () => {
  const backend = () => previewSso({ o1: sampleSso });
  const go = (b: ReturnType<typeof previewSso>, role: Role, method: string, rest: string[], body: Record<string, unknown> = {}) => {
    try {
      return { ok: b(method, 'o1', role, rest, body) as Record<string, any> };
    } catch (e) {
      return { err: e as { status: number; detail: string } };
    }
  };

  it('refuses members everything and non-owners every change', () => {
    const b = backend();
    expect(go(b, 'member', 'GET', ['sso']).err).toEqual({ status: 403, detail: 'Your role in this organization does not allow this.' });
    expect(go(b, 'admin', 'GET', ['sso']).ok?.redirect_uri).toBe('https://account.example.net/v1/auth/sso/callback');
    for (const [method, rest] of [['PUT', ['sso']], ['DELETE', ['sso']], ['POST', ['domains']], ['DELETE', ['domains', 'acme.example']]] as const) {
      expect(go(b, 'admin', method, [...rest]).err).toEqual({ status: 403, detail: 'Only an owner of the organization can change SSO.' });
    }
  });

  it('checks a saved setting and keeps the stored secret', () => {
    const b = backend();
    const put = (body: Record<string, unknown>) => go(b, 'owner', 'PUT', ['sso'], { issuer: GOOGLE_ISSUER, client_id: 'c', required: false, ...body });
    const badIssuer = { status: 422, detail: 'The issuer is not an OpenID Connect provider that Quillory can use.' };
    expect(put({ issuer: 'http://id.example.com' }).err).toEqual(badIssuer);
    expect(put({ issuer: `${MICROSOFT_ORIGIN}/common/v2.0` }).err).toEqual(badIssuer);
    expect(put({ client_id: ' ' }).err).toEqual({ status: 422, detail: 'Give the client ID.' });
    expect(put({}).ok?.sso).toEqual({ issuer: GOOGLE_ISSUER, client_id: 'c', secret_set: true, required: false });
    expect(go(b, 'owner', 'DELETE', ['sso']).ok).toBeNull();
    expect(put({}).err).toEqual({ status: 422, detail: 'Give the client secret.' });
    expect(put({ client_secret: 'new' }).ok?.sso.secret_set).toBe(true);
  });

  it('turns "required" off when the last verified domain goes, and caps domains at 20', () => {
    const b = backend();
    expect(go(b, 'owner', 'GET', ['sso']).ok?.sso.required).toBe(true);
    expect(go(b, 'owner', 'DELETE', ['domains', 'acme.example']).ok).toBeNull();
    expect(go(b, 'owner', 'GET', ['sso']).ok?.sso.required).toBe(false);
    expect(go(b, 'owner', 'PUT', ['sso'], { issuer: GOOGLE_ISSUER, client_id: 'c', required: true }).err).toEqual({ status: 422, detail: 'Verify a domain before you require SSO.' });
    expect(go(b, 'owner', 'POST', ['domains', 'nope.example', 'verify']).err).toEqual({ status: 404, detail: 'This organization does not have this domain.' });
    const first = go(b, 'owner', 'POST', ['domains'], { domain: 'd0.example' }).ok;
    expect(go(b, 'owner', 'POST', ['domains'], { domain: 'D0.example' }).ok).toEqual(first);
    for (let i = 1; i < 19; i++) expect(go(b, 'owner', 'POST', ['domains'], { domain: `d${i}.example` }).ok?.verified).toBe(false);
    expect(go(b, 'owner', 'POST', ['domains'], { domain: 'one-more.example' }).err).toEqual({ status: 422, detail: 'An organization can have 20 domains.' });
    expect(go(b, 'owner', 'POST', ['domains'], { domain: 'x' }).err).toEqual({ status: 422, detail: 'This is not a domain name.' });
    expect(go(b, 'owner', 'GET', ['sso', 'x']).err).toEqual({ status: 404, detail: 'Not found' });
  });
});
