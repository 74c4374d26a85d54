// The connect field's text rules: formatting while typing, validity, pasted session links, and
// the initials of an avatar tile.
//
//   formatTarget('1234')                 // "123 4"
//   targetValid('192.168.1.42:50311')    // true
//   sessionLink('https://app.example.net/j/<22 chars>#<secret>')   // { id, secret, origin }
//   linkStateError({ state: 'expired' })   // "This link expired. Ask for a new link."

import { t } from '../../i18n';

/** An address keeps digits, dots and colons (an IPv4 address with port); an id keeps at most 9
 *  digits, grouped in threes as far as typed. */
export function formatTarget(text: string): string {
  if (text.includes('.') || text.includes(':')) return text.replace(/[^0-9.:]/g, '').slice(0, 21);
  const digits = text.replace(/\D/g, '').slice(0, 9);
  return digits.replace(/(\d{3})(?=\d)/g, '$1 ');
}

/** An address is four dot-separated groups of 1 to 3 digits with an optional port; other text
 *  needs at least 6 digits. */
export function targetValid(text: string): boolean {
  if (text.includes('.') || text.includes(':')) return /^\d{1,3}(\.\d{1,3}){3}(:\d{1,5})?$/.test(text.trim());
  return text.replace(/\D/g, '').length >= 6;
}

export interface SessionLink {
  id: string;
  secret: string;
  origin: string;
}

const LINK_ID = /^[A-Za-z0-9_-]{22}$/;
const LINK_SECRET = /^[A-Za-z0-9_-]{16,128}$/;

/** A pasted session link (web address, path "/j/<id>", the secret as fragment), or null. */
export function sessionLink(text: string): SessionLink | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  const path = /^\/j\/([^/]+)\/?$/.exec(url.pathname);
  if (!path || !LINK_ID.test(path[1])) return null;
  const secret = url.hash.replace(/^#/, '');
  if (!LINK_SECRET.test(secret)) return null;
  return { id: path[1], secret, origin: url.origin };
}

/** The error key of a session link in a state that can no longer be used. */
const LINK_STATE_ERRORS: Record<string, 'link.errUsed' | 'link.errExpired' | 'link.errRevoked'> = {
  used: 'link.errUsed',
  expired: 'link.errExpired',
  revoked: 'link.errRevoked'
};

/** The text for a resolved session link (`session_link_resolve`) that cannot be joined: its
 *  state's text, else the no-device text without a relay id; '' when it can be joined. */
export function linkStateError(record: Record<string, unknown> | null | undefined): string {
  const state = record?.state;
  const key = typeof state === 'string' && Object.hasOwn(LINK_STATE_ERRORS, state) ? LINK_STATE_ERRORS[state] : undefined;
  if (key) return t(key);
  const relayId = record?.relay_id;
  return typeof relayId === 'string' && relayId.trim() ? '' : t('link.errNoHost');
}

/** The first letters of the first two words, upper-cased. */
export function initials(name: string): string {
  return name
    .split(' ')
    .filter((w) => w)
    .slice(0, 2)
    .map((w) => [...w][0].toUpperCase())
    .join('');
}
