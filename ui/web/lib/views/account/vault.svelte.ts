// The vault note's form: opens the account's saved passwords with the account password, or, after
// a 409 (they were locked with an older account password), starts the vault again from this
// computer's passwords.

import { t } from '../../i18n';
import { reasonOf } from '../../ipc/log';
import type { AccountStatus } from '../../ipc/types';

export interface VaultApi {
  accountVaultUnlock(password: string): Promise<AccountStatus>;
  accountVaultReset(password: string): Promise<AccountStatus>;
}

export class VaultForm {
  password = $state('');
  busy = $state(false);
  error = $state('');
  offerReset = $state(false);

  constructor(
    private readonly deps: { api: VaultApi; apply: (s: AccountStatus) => void; opened?: () => void }
  ) {}

  async submit(reset = false): Promise<void> {
    if (this.password === '' || this.busy) return;
    this.busy = true;
    this.error = '';
    try {
      const status = await (reset ? this.deps.api.accountVaultReset(this.password) : this.deps.api.accountVaultUnlock(this.password));
      this.deps.apply(status);
      this.password = '';
      this.offerReset = false;
      this.deps.opened?.();
    } catch (e) {
      const rec = e && typeof e === 'object' ? (e as { status?: unknown; detail?: unknown }) : null;
      this.offerReset = rec?.status === 409;
      if (rec && (rec.status === undefined || rec.status === null)) this.error = t('account.err.network');
      else if (typeof rec?.detail === 'string') this.error = rec.detail;
      else this.error = reasonOf(e);
    } finally {
      this.busy = false;
    }
  }
}
