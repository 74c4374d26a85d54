// The sign-in form's state and steps: password sign-in and sign-up, the authenticator-code step
// and the single sign-on wait. The form keeps nothing itself: every success hands the account
// status to `apply`, after which its host stops showing it. Values go to the backend as typed;
// only the checks look at trimmed ones. A blank server field means the server the form names (its
// placeholder, the account server in effect): that one is sent, so the form signs in where it says.
//
//   const form = new SignInForm({ api, apply: (s) => account.apply(s), server: () => status.server });
//   form.email = 'ann@example.com'; form.password = 'secret';
//   await form.submit();          // the code step shows when the server asks for a code

import { t } from '../../i18n';
import type { AccountStatus } from '../../ipc/types';
import { logFailure, logged } from '../../ipc/log';
import { accountErrorText } from '../../sessions/accountError';

export type SignInMode = 'login' | 'signup';
export type SignInScreen = 'form' | 'code' | 'sso';

/** Shortest password a sign-up accepts. */
export const MIN_PASSWORD = 10;

/** The account commands the form calls. */
export interface SignInApi {
  accountLogin(server: string, email: string, password: string): Promise<AccountStatus>;
  accountSignup(server: string, email: string, password: string, name: string): Promise<AccountStatus>;
  accountLoginCode(server: string, mfaToken: string, code: string, password: string): Promise<AccountStatus>;
  accountSsoDiscover(server: string, email: string): Promise<unknown>;
  accountSsoLogin(server: string, email: string): Promise<AccountStatus>;
  accountSsoCancel(): Promise<unknown>;
}

export interface SignInDeps {
  api: SignInApi;
  apply(status: AccountStatus): void;
  /** Moves the focus to the e-mail field. */
  focusEmail?(): void;
  /** The server the form names (its placeholder), used while the field is blank; none: ''. */
  server?(): string;
}

const field = (e: unknown, name: string): unknown =>
  e && typeof e === 'object' ? (e as Record<string, unknown>)[name] : undefined;

export class SignInForm {
  mode = $state<SignInMode>('login');
  email = $state('');
  password = $state('');
  name = $state('');
  server = $state('');
  advanced = $state(false);
  busy = $state(false);
  error = $state('');
  mfaToken = $state('');
  code = $state('');
  waitingSso = $state(false);

  constructor(private readonly deps: SignInDeps) {}

  get screen(): SignInScreen {
    if (this.waitingSso) return 'sso';
    if (this.mfaToken) return 'code';
    return 'form';
  }

  get submitDisabled(): boolean {
    return this.busy || !this.email.trim() || !this.password;
  }

  /** The server the commands go to: the field as typed, or the named server while it is blank. */
  get target(): string {
    return this.server.trim() ? this.server : (this.deps.server?.() ?? '');
  }

  get codeDisabled(): boolean {
    return this.busy || !this.code.trim();
  }

  setMode(mode: SignInMode): void {
    this.mode = mode;
    this.error = '';
  }

  /** The main form's submit: sign in or create the account. */
  async submit(): Promise<void> {
    this.error = '';
    if (this.mode === 'signup' && [...this.password].length < MIN_PASSWORD) {
      this.error = t('account.passwordShort');
      return;
    }
    const mode = this.mode;
    this.busy = true;
    try {
      const status =
        mode === 'signup'
          ? await this.deps.api.accountSignup(this.target, this.email, this.password, this.name)
          : await this.deps.api.accountLogin(this.target, this.email, this.password);
      this.password = '';
      this.deps.apply(status);
    } catch (e) {
      const code = field(e, 'error');
      const token = field(e, 'mfa_token');
      if (mode === 'login' && code === 'mfa_required' && typeof token === 'string' && token) {
        this.mfaToken = token;
        this.code = '';
      } else if (code === 'sso_required') {
        this.busy = false;
        this.mode = 'login';
        await this.sso();
      } else {
        this.error = accountErrorText(e, mode);
      }
    } finally {
      this.busy = false;
    }
  }

  /** The code step's submit. */
  async submitCode(): Promise<void> {
    this.error = '';
    if (!this.code.replace(/[\s-]/g, '')) {
      this.error = t('account.mfa.codeEmpty');
      return;
    }
    this.busy = true;
    try {
      const status = await this.deps.api.accountLoginCode(this.target, this.mfaToken, this.code, this.password);
      this.leaveCode();
      this.deps.apply(status);
    } catch (e) {
      const status = field(e, 'status');
      const code = field(e, 'error');
      if (code === 'mfa_expired' || status === 429) {
        this.leaveCode();
        this.error = status === 429 ? t('account.mfa.tooMany') : t('account.mfa.expired');
      } else if (code === 'mfa_code') {
        this.error = t('account.mfa.wrong');
      } else {
        this.error = accountErrorText(e);
      }
    } finally {
      this.busy = false;
    }
  }

  /** The code step's Back: the main form again, with the e-mail kept. */
  back(): void {
    this.leaveCode();
  }

  private leaveCode(): void {
    this.mfaToken = '';
    this.code = '';
    this.password = '';
    this.error = '';
  }

  /** The single sign-on: from its button, or when the server asks for it. */
  async sso(): Promise<void> {
    this.error = '';
    const email = this.email.trim();
    if (!email || !email.includes('@')) {
      this.error = t('account.sso.emailFirst');
      this.deps.focusEmail?.();
      return;
    }
    this.busy = true;
    let answer: unknown = undefined;
    try {
      answer = await this.deps.api.accountSsoDiscover(this.target, this.email);
    } catch (e) {
      // No answer: the browser sign-in is started anyway and the backend tells what went wrong.
      logFailure('sign-in: discover single sign-on', e);
    } finally {
      this.busy = false;
    }
    if (answer !== undefined && field(answer, 'sso') === false) {
      this.error = t('account.sso.none');
      return;
    }
    this.waitingSso = true;
    this.password = '';
    try {
      const status = await this.deps.api.accountSsoLogin(this.target, this.email);
      this.deps.apply(status);
    } catch (e) {
      if (field(e, 'error') !== 'sso_cancelled') {
        const detail = field(e, 'detail');
        const status = field(e, 'status');
        this.error =
          (status === null || status === undefined) && typeof detail === 'string' && detail ? detail : accountErrorText(e);
      }
    } finally {
      this.waitingSso = false;
    }
  }

  /** Cancel on the wait screen: the waiting sign-in then fails as cancelled. */
  cancelSso(): void {
    this.deps.api.accountSsoCancel().catch(logged('sign-in: cancel single sign-on'));
  }
}
