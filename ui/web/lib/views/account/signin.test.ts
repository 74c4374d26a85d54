// The sign-in form's steps against a scripted command facade, and the account error text rule.
import { describe, expect, it, vi } from 'vitest';
import { SignInForm, type SignInApi } from './signin.svelte';
import { accountErrorText, type AccountErrorMode } from '../../sessions/accountError';
import type { AccountStatus } from '../../ipc/types';

const STATUS = { signed_in: true, guest: false, server: 'https://acc.test' } as AccountStatus;

function setup(overrides: Partial<SignInApi> = {}, named: string | (() => string) = '') {
  const api: SignInApi = {
    accountLogin: vi.fn(async () => STATUS),
    accountSignup: vi.fn(async () => STATUS),
    accountLoginCode: vi.fn(async () => STATUS),
    accountSsoDiscover: vi.fn(async () => ({ sso: true })),
    accountSsoLogin: vi.fn(async () => STATUS),
    accountSsoCancel: vi.fn(async () => null),
    ...overrides
  };
  const apply = vi.fn();
  const focusEmail = vi.fn();
  const form = new SignInForm({ api, apply, focusEmail, server: typeof named === 'function' ? named : () => named });
  return { api, apply, focusEmail, form };
}

// The local refusal of a plain http server beyond loopback, as the backend sends it.
const HTTPS_REFUSAL = {
  status: null,
  detail: 'Cannot reach the account server (the account server must use https).',
  error: 'https_required'
};

describe('account error text', () => {
  it.each<[unknown, AccountErrorMode, string]>([
    ['plain text', 'other', 'plain text'],
    [new Error('thrown'), 'other', 'thrown'],
    [{ status: 500 }, 'other', '{"status":500}'],
    [{ error: 'Command account_login is not available yet' }, 'login', 'Command account_login is not available yet'],
    [{ status: null, detail: 'x' }, 'login', 'Cannot connect to the account server. Make sure that you are online and that the server address is correct.'],
    [{ detail: 'x' }, 'other', 'Cannot connect to the account server. Make sure that you are online and that the server address is correct.'],
    [{ status: 401, detail: 'bad' }, 'login', 'The email or the password is not correct.'],
    [{ status: 401, detail: 'bad' }, 'signup', 'bad'],
    [{ status: 409, detail: 'taken' }, 'signup', 'An account with this email exists. Sign in.'],
    [{ status: 409, detail: 'taken' }, 'login', 'taken'],
    [{ status: 429, detail: 'slow' }, 'other', 'Too many attempts. Wait a moment, then try again.'],
    [{ status: 422, detail: 'bad email' }, 'signup', 'The server did not accept the data: bad email'],
    [{ status: 403, detail: 'Forbidden here.' }, 'login', 'Forbidden here.'],
    [HTTPS_REFUSAL, 'login', 'Cannot reach the account server (the account server must use https).'],
    [{ ...HTTPS_REFUSAL, status: undefined }, 'other', 'Cannot reach the account server (the account server must use https).'],
    [{ ...HTTPS_REFUSAL, error: 'other_code' }, 'login', 'Cannot connect to the account server. Make sure that you are online and that the server address is correct.'],
    [{ ...HTTPS_REFUSAL, status: 403, detail: 'Not here.' }, 'login', 'Not here.']
  ])('%j in mode %s reads %j', (e, mode, text) => {
    expect(accountErrorText(e, mode)).toBe(text);
  });
});

describe('password sign-in and sign-up', () => {
  it('a sign-up with 9 characters sends nothing; a sign-in with 9 is sent as typed', async () => {
    const { api, form, apply } = setup();
    form.setMode('signup');
    form.email = ' ann@x.test ';
    form.password = '123456789';
    await form.submit();
    expect(form.error).toBe('The password must have 10 characters or more.');
    expect(api.accountSignup).not.toHaveBeenCalled();
    form.setMode('login');
    expect(form.error).toBe('');
    form.server = ' acc.test ';
    await form.submit();
    expect(api.accountLogin).toHaveBeenCalledWith(' acc.test ', ' ann@x.test ', '123456789');
    expect(apply).toHaveBeenCalledWith(STATUS);
    expect(form.password).toBe('');
  });

  it('a sign-up of 10 characters sends the name', async () => {
    const { api, form } = setup();
    form.setMode('signup');
    Object.assign(form, { email: 'a@b.c', password: '1234567890', name: 'Ann' });
    await form.submit();
    expect(api.accountSignup).toHaveBeenCalledWith('', 'a@b.c', '1234567890', 'Ann');
  });

  it('the submit stays disabled for a blank e-mail or an empty password, and while busy', async () => {
    let release!: (s: AccountStatus) => void;
    const { form } = setup({ accountLogin: vi.fn(() => new Promise<AccountStatus>((r) => (release = r))) });
    form.email = '   ';
    form.password = 'pw';
    expect(form.submitDisabled).toBe(true);
    form.email = 'a@b.c';
    form.password = '';
    expect(form.submitDisabled).toBe(true);
    form.password = 'pw';
    expect(form.submitDisabled).toBe(false);
    const running = form.submit();
    expect(form.submitDisabled).toBe(true);
    release(STATUS);
    await running;
    expect(form.busy).toBe(false);
  });

  it('a failed sign-in keeps the password and shows the credentials text', async () => {
    const { form, apply } = setup({ accountLogin: vi.fn(async () => Promise.reject({ status: 401, detail: 'no' })) });
    Object.assign(form, { email: 'a@b.c', password: 'typed' });
    await form.submit();
    expect(form.error).toBe('The email or the password is not correct.');
    expect(form.password).toBe('typed');
    expect(apply).not.toHaveBeenCalled();
    expect(form.screen).toBe('form');
  });

  it('mfa_required without a token goes through the error text rule', async () => {
    const { form } = setup({ accountLogin: vi.fn(async () => Promise.reject({ status: 401, detail: 'code needed', error: 'mfa_required' })) });
    Object.assign(form, { email: 'a@b.c', password: 'pw' });
    await form.submit();
    expect(form.screen).toBe('form');
    expect(form.error).toBe('The email or the password is not correct.');
  });
});

describe('the server field', () => {
  const NAMED = 'https://saved.test';
  // Every command of the form, run from a fresh form whose server field holds `typed`: the server each sent.
  async function serversSent(typed: string): Promise<Record<string, unknown>> {
    const mfa = { status: 401, detail: 'code', error: 'mfa_required', mfa_token: 'tok' };
    const login = setup({ accountLogin: vi.fn(async () => Promise.reject(mfa)) }, NAMED);
    Object.assign(login.form, { email: 'a@b.c', password: 'pw', server: typed });
    await login.form.submit();
    login.form.code = '123456';
    await login.form.submitCode();
    const signup = setup({}, NAMED);
    signup.form.setMode('signup');
    Object.assign(signup.form, { email: 'a@b.c', password: '1234567890', server: typed });
    await signup.form.submit();
    const sso = setup({}, NAMED);
    Object.assign(sso.form, { email: 'a@b.c', server: typed });
    await sso.form.sso();
    const first = (f: unknown) => (f as { mock: { calls: unknown[][] } }).mock.calls[0]?.[0];
    return {
      login: first(login.api.accountLogin),
      code: first(login.api.accountLoginCode),
      signup: first(signup.api.accountSignup),
      discover: first(sso.api.accountSsoDiscover),
      ssoLogin: first(sso.api.accountSsoLogin)
    };
  }
  const every = (server: string) => ({ login: server, code: server, signup: server, discover: server, ssoLogin: server });

  it.each<[string, string]>([
    ['', NAMED],
    ['   ', NAMED],
    [' acc.test/ ', ' acc.test/ '],
    ['http://10.0.0.5', 'http://10.0.0.5']
  ])('a server field of %j sends %j with every command', async (typed, sent) => {
    expect(await serversSent(typed)).toEqual(every(sent));
  });

  it('an empty field follows the named server when it changes', async () => {
    let named = 'https://first.test';
    const { api, form } = setup({}, () => named);
    Object.assign(form, { email: 'a@b.c', password: 'pw' });
    await form.submit();
    named = 'https://second.test';
    await form.submit();
    expect(vi.mocked(api.accountLogin).mock.calls.map((c) => c[0])).toEqual(['https://first.test', 'https://second.test']);
  });

  it('a refused http server shows the refusal, not the connection text', async () => {
    const { form } = setup({ accountLogin: vi.fn(async () => Promise.reject(HTTPS_REFUSAL)) });
    Object.assign(form, { email: 'a@b.c', password: 'pw', server: 'http://10.0.0.5' });
    await form.submit();
    expect(form.error).toBe('Cannot reach the account server (the account server must use https).');
  });
});

describe('the code step', () => {
  async function atCode(overrides: Partial<SignInApi> = {}) {
    const s = setup({
      accountLogin: vi.fn(async () => Promise.reject({ status: 401, detail: 'code', error: 'mfa_required', mfa_token: 'tok' })),
      ...overrides
    });
    Object.assign(s.form, { email: ' a@b.c ', password: 'secret-pw' });
    await s.form.submit();
    expect(s.form.screen).toBe('code');
    return s;
  }

  it('sends the code as typed with the token and the remembered password, then applies the status', async () => {
    const { api, form, apply } = await atCode();
    form.code = '123 456';
    await form.submitCode();
    expect(api.accountLoginCode).toHaveBeenCalledWith('', 'tok', '123 456', 'secret-pw');
    expect(apply).toHaveBeenCalledWith(STATUS);
    expect([form.screen, form.password, form.code, form.mfaToken]).toEqual(['form', '', '', '']);
  });

  it('a code of only blanks and hyphens is refused without a call', async () => {
    const { api, form } = await atCode();
    form.code = '- -';
    await form.submitCode();
    expect(form.error).toBe('Enter the code of your authenticator app, or a recovery code.');
    expect(api.accountLoginCode).not.toHaveBeenCalled();
  });

  it.each<[unknown, string, string]>([
    [{ status: 401, detail: 'x', error: 'mfa_code' }, 'code', 'The code is not correct.'],
    [{ status: 429, detail: 'x' }, 'form', 'Too many wrong codes. Try again in 15 minutes.'],
    [{ status: 401, detail: 'x', error: 'mfa_expired' }, 'form', 'The sign-in timed out. Sign in again.'],
    [{ status: 500, detail: 'Server broke.' }, 'code', 'Server broke.']
  ])('failure %j leaves the %s screen with %j', async (failure, screen, text) => {
    const { form } = await atCode({ accountLoginCode: vi.fn(async () => Promise.reject(failure)) });
    form.code = '111111';
    await form.submitCode();
    expect(form.screen).toBe(screen);
    expect(form.error).toBe(text);
    if (screen === 'form') expect(form.password).toBe('');
    expect(form.email).toBe(' a@b.c ');
  });

  it('Back returns to the form with the e-mail kept and the password cleared', async () => {
    const { form } = await atCode();
    form.code = '12';
    form.back();
    expect([form.screen, form.email, form.password, form.code, form.error]).toEqual(['form', ' a@b.c ', '', '', '']);
  });
});

describe('single sign-on', () => {
  it('an e-mail without "@" focuses the e-mail field and calls nothing', async () => {
    const { api, form, focusEmail } = setup();
    form.email = 'ann';
    await form.sso();
    expect(form.error).toBe('Type your work email first. Its domain tells Quillory which organization signs you in.');
    expect(focusEmail).toHaveBeenCalled();
    expect(api.accountSsoDiscover).not.toHaveBeenCalled();
  });

  it('no organization for the address stops with the none text', async () => {
    const { api, form } = setup({ accountSsoDiscover: vi.fn(async () => ({ sso: false })) });
    form.email = 'a@b.c';
    await form.sso();
    expect(form.error).toBe('No organization signs in this address with SSO. Sign in with your password.');
    expect(api.accountSsoLogin).not.toHaveBeenCalled();
  });

  it('a failed discovery still starts the browser sign-in; the wait screen shows meanwhile', async () => {
    let finish!: (s: AccountStatus) => void;
    const { api, form, apply } = setup({
      accountSsoDiscover: vi.fn(async () => Promise.reject({ status: null, detail: 'down' })),
      accountSsoLogin: vi.fn(() => new Promise<AccountStatus>((r) => (finish = r)))
    });
    Object.assign(form, { email: 'a@b.c', password: 'pw' });
    const running = form.sso();
    await vi.waitFor(() => expect(api.accountSsoLogin).toHaveBeenCalledWith('', 'a@b.c'));
    expect(form.screen).toBe('sso');
    expect(form.password).toBe('');
    finish(STATUS);
    await running;
    expect(apply).toHaveBeenCalledWith(STATUS);
    expect(form.screen).toBe('form');
  });

  it('cancelling the wait returns to the form without a note', async () => {
    let fail!: (e: unknown) => void;
    const { api, form } = setup({
      accountSsoLogin: vi.fn(() => new Promise<AccountStatus>((_, r) => (fail = r))),
      accountSsoCancel: vi.fn(async () => {
        fail({ status: null, detail: 'cancelled', error: 'sso_cancelled' });
        return null;
      })
    });
    form.email = 'a@b.c';
    const running = form.sso();
    await vi.waitFor(() => expect(form.screen).toBe('sso'));
    form.cancelSso();
    await running;
    expect(api.accountSsoCancel).toHaveBeenCalled();
    expect([form.screen, form.error]).toEqual(['form', '']);
  });

  it.each<[unknown, string]>([
    [{ status: null, detail: 'The browser sign-in timed out.' }, 'The browser sign-in timed out.'],
    [{ status: null, detail: '' }, 'Cannot connect to the account server. Make sure that you are online and that the server address is correct.'],
    [{ status: 429, detail: 'x' }, 'Too many attempts. Wait a moment, then try again.']
  ])('a failed browser sign-in %j shows %j', async (failure, text) => {
    const { form } = setup({ accountSsoLogin: vi.fn(async () => Promise.reject(failure)) });
    form.email = 'a@b.c';
    await form.sso();
    expect([form.screen, form.error]).toEqual(['form', text]);
  });

  it('an sso_required answer to a sign-up switches to the SSO sign-in with the same e-mail', async () => {
    const { api, form, apply } = setup({ accountSignup: vi.fn(async () => Promise.reject({ status: 409, detail: 'sso', error: 'sso_required' })) });
    form.setMode('signup');
    Object.assign(form, { email: 'ann@corp.test', password: '1234567890' });
    await form.submit();
    expect(form.mode).toBe('login');
    expect(api.accountSsoLogin).toHaveBeenCalledWith('', 'ann@corp.test');
    expect(apply).toHaveBeenCalledWith(STATUS);
    expect(form.busy).toBe(false);
  });

  it('an sso_required answer to a password sign-in starts SSO at once with the same e-mail', async () => {
    let finish: (s: typeof STATUS) => void = () => {};
    const { api, form, apply } = setup({
      accountLogin: vi.fn(async () => Promise.reject({ status: 403, detail: 'sso', error: 'sso_required' })),
      accountSsoLogin: vi.fn(() => new Promise<typeof STATUS>((r) => (finish = r)))
    });
    Object.assign(form, { email: 'ann@corp.test', password: 'typed-pw' });
    const submitted = form.submit();
    await vi.waitFor(() => expect(form.screen).toBe('sso'));
    expect(api.accountSsoDiscover).toHaveBeenCalledWith('', 'ann@corp.test');
    expect(api.accountSsoLogin).toHaveBeenCalledWith('', 'ann@corp.test');
    expect([form.email, form.password, form.error]).toEqual(['ann@corp.test', '', '']);
    finish(STATUS);
    await submitted;
    expect(apply).toHaveBeenCalledWith(STATUS);
  });
});
