// The sentence for a failed account command: no HTTP status means the server was not reached; a
// 401 of a sign-in is the wrong e-mail or password, a 409 of a sign-up a taken e-mail; 429 too many
// attempts, 422 refused data, any other status the server's own detail. A failure that is not such a
// record is shown as its text: a thrown error's message, a record's `error` sentence (the answer of
// a command this build does not have yet), else the record as JSON rather than "[object Object]".
// A server the app itself refused to call (a plain "http://" address beyond this computer, the code
// HTTPS_REQUIRED) was not reached either, but for a reason the user can fix: the app's own sentence
// says so, where the connection text would send them looking at their network.

import { t as lookup, type MessageKey, type MessageValues } from '../i18n';
import { reasonOf } from '../ipc/log';

/** What the failed command was: a password sign-in, a sign-up, or anything else. */
export type AccountErrorMode = 'login' | 'signup' | 'other';

type Lookup = (key: MessageKey, values?: MessageValues) => string;

/** The `error` code of a failure the app made itself, without a request: the server must use https. */
export const HTTPS_REQUIRED = 'https_required';

export function accountErrorText(e: unknown, mode: AccountErrorMode = 'other', t: Lookup = lookup): string {
  const rec = e && typeof e === 'object' && !(e instanceof Error) ? (e as Record<string, unknown>) : null;
  if (!rec) return reasonOf(e);
  if (typeof rec.detail !== 'string') return typeof rec.error === 'string' ? rec.error : JSON.stringify(rec);
  const status = rec.status;
  if (status === null || status === undefined || status === 0)
    return rec.error === HTTPS_REQUIRED && rec.detail ? rec.detail : t('account.err.network');
  if (status === 401 && mode === 'login') return t('account.err.credentials');
  if (status === 409 && mode === 'signup') return t('account.err.emailTaken');
  if (status === 429) return t('account.err.tooMany');
  if (status === 422) return t('account.err.invalid', { detail: rec.detail });
  return rec.detail;
}
