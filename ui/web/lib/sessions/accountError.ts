// The sentence for a failed account command: no HTTP status means the server was not reached; a
// 401 of a sign-in is the wrong e-mail or password, a 409 of a sign-up a taken e-mail; 429 too many
// attempts, 422 refused data, any other status the server's own detail. A failure that is not such a
// record is shown as its text: a thrown error's message, a record's `error` sentence (the answer of
// a command this build does not have yet), else the record as JSON rather than "[object Object]".

import { t as lookup, type MessageKey, type MessageValues } from '../i18n';

/** What the failed command was: a password sign-in, a sign-up, or anything else. */
export type AccountErrorMode = 'login' | 'signup' | 'other';

type Lookup = (key: MessageKey, values?: MessageValues) => string;

export function accountErrorText(e: unknown, mode: AccountErrorMode = 'other', t: Lookup = lookup): string {
  const rec = e && typeof e === 'object' && !(e instanceof Error) ? (e as Record<string, unknown>) : null;
  if (!rec) return e instanceof Error ? e.message : String(e);
  if (typeof rec.detail !== 'string') return typeof rec.error === 'string' ? rec.error : JSON.stringify(rec);
  const status = rec.status;
  if (status === null || status === undefined || status === 0) return t('account.err.network');
  if (status === 401 && mode === 'login') return t('account.err.credentials');
  if (status === 409 && mode === 'signup') return t('account.err.emailTaken');
  if (status === 429) return t('account.err.tooMany');
  if (status === 422) return t('account.err.invalid', { detail: rec.detail });
  return rec.detail;
}
