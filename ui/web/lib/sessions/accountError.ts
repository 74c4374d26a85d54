// The sentence for a failed account command: no HTTP status means the server was not reached,
// 429 too many attempts, 422 refused data, any other status the server's own detail; a failure
// that is not such a record is shown as its text.

import { t as lookup, type MessageKey, type MessageValues } from '../i18n';
import { isCmdError } from '../ipc/types';

export function accountErrorText(e: unknown, t: (key: MessageKey, values?: MessageValues) => string = lookup): string {
  if (!isCmdError(e)) return e instanceof Error ? e.message : String(e);
  if (e.status === null || e.status === undefined || e.status === 0) return t('account.err.network');
  if (e.status === 429) return t('account.err.tooMany');
  if (e.status === 422) return t('account.err.invalid', { detail: e.detail });
  return e.detail;
}
