// The sentence shown for a failed start of a play session: the backend's connection errors become
// the catalogue's explanations, anything else passes as it came.

import { t as lookup, type MessageKey, type MessageValues } from '../i18n';

/** The failure of a start that the connect deadline ended. */
export const CONNECT_TIMED_OUT = 'connect-timed-out';

const PINNED_KEY = /(IDENTITY_CHANGED|HOST_KEY_MISMATCH):\s*([\d ]+)/;

/** Rules on the lower-cased message in order; the first that fits wins. The backend's own
 * texts differ in case ("direct P2P connection failed…", "Network is unreachable"). */
const SUBSTRING_RULES: readonly [test: (message: string) => boolean, key: MessageKey][] = [
  [(m) => m.includes(CONNECT_TIMED_OUT), 'connErr.timeout'],
  [(m) => m.includes('relay did not respond'), 'connErr.relayDown'],
  [(m) => m.includes('could not be reached via the relay'), 'connErr.peerUnreachable'],
  [(m) => m.includes('not registered with a relay yet'), 'connErr.notOnline'],
  [(m) => m.includes('p2p connection failed'), 'connErr.p2pFailed'],
  [(m) => ['network is unreachable', 'connection refused', 'timed out'].some((s) => m.includes(s)), 'connErr.unreachable']
];

/** The text of a failure value: a sentence as it is, an Error's message, else its string form. */
export function failureMessage(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { detail?: unknown }).detail === 'string') return (e as { detail: string }).detail;
  return String(e);
}

/** The sentence for the failure `message` of a start. */
export function connectErrorText(
  message: string,
  t: (key: MessageKey, values?: MessageValues) => string = lookup
): string {
  const pinned = PINNED_KEY.exec(message);
  if (pinned) {
    const id = pinned[2].trim();
    if (id) return t(pinned[1] === 'HOST_KEY_MISMATCH' ? 'connErr.hostKey' : 'connErr.identityChanged', { id });
  }
  const lower = message.toLowerCase();
  for (const [test, key] of SUBSTRING_RULES) if (test(lower)) return t(key);
  return message;
}
