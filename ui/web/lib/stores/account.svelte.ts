// The account status most recently received (null before the first). Views read the signed-in
// state, the user and the account's switches from it.

import type { AccountStatus } from '../ipc';

export class AccountStatusHolder {
  status = $state<AccountStatus | null>(null);
  private listeners = new Set<(status: AccountStatus) => void>();

  apply(status: AccountStatus): void {
    this.status = status;
    for (const l of [...this.listeners]) l(status);
  }

  /** Calls `listener` with every status applied from now on; returns the remover. */
  onApply(listener: (status: AccountStatus) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get signedIn(): boolean {
    return this.status?.signed_in === true;
  }

  get userId(): string | null {
    return this.signedIn ? (this.status?.user?.id ?? null) : null;
  }
}
