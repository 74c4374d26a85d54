// Links of the scheme "quillory://": a device to connect to, or a session link to join.
//
//   parseDeepLink('quillory://connect/123456789')          // { kind: 'connect', id: '123456789' }
//   parseDeepLink('quillory://j/<22 characters>#<secret>')  // { kind: 'join', id, secret }
//   checkDeepLink(await api.deepLinkTake())                 // the shell's record again, or null
//
// The app's own parser reads links with the same rule; the cases in
// tests/fixtures/deep-link-grammar.json hold both to it.

export type DeepLinkRecord = { kind: 'connect'; id: string } | { kind: 'join'; id: string; secret: string };

/** Longer texts are refused before anything else: no real link comes near it. */
export const MAX_LINK_LENGTH = 256;
const SCHEME = 'quillory://';
const DEVICE_ID = /^\d{9}$/;
const LINK_ID = /^[A-Za-z0-9_-]{22}$/;
const SECRET = /^[A-Za-z0-9_-]{16,128}$/;

/** Cuts `text` at the first `mark`: what stands before it, and after it (null without a mark). */
function cut(text: string, mark: string): [string, string | null] {
  const at = text.indexOf(mark);
  return at < 0 ? [text, null] : [text.slice(0, at), text.slice(at + 1)];
}

/** The deep link a text names, or null when it is not a valid link. */
export function parseDeepLink(text: string): DeepLinkRecord | null {
  if (text.length > MAX_LINK_LENGTH) return null;
  const link = text.trim();
  if (link.slice(0, SCHEME.length).toLowerCase() !== SCHEME) return null;
  // the fragment first: a "?" after the "#" belongs to it
  const [beforeFragment, fragment] = cut(link.slice(SCHEME.length), '#');
  const [rawPath, query] = cut(beforeFragment, '?');
  const path = rawPath.endsWith('/') ? rawPath.slice(0, -1) : rawPath;
  const [verb, value] = cut(path, '/');
  if (value === null) return null;
  if (verb === 'connect') return query === null && fragment === null && DEVICE_ID.test(value) ? { kind: 'connect', id: value } : null;
  if (verb !== 'j' || !LINK_ID.test(value)) return null;
  let secret: string | null = null;
  if (fragment !== null && query === null) secret = fragment;
  else if (query !== null && fragment === null && query.startsWith('s=')) secret = query.slice(2);
  return secret !== null && SECRET.test(secret) ? { kind: 'join', id: value, secret } : null;
}

/** The record the shell handed over, validated again; anything else is no link. */
export function checkDeepLink(value: unknown): DeepLinkRecord | null {
  if (!value || typeof value !== 'object') return null;
  const r = value as Record<string, unknown>;
  if (typeof r.id !== 'string') return null;
  if (r.kind === 'connect') return DEVICE_ID.test(r.id) ? { kind: 'connect', id: r.id } : null;
  if (r.kind === 'join' && LINK_ID.test(r.id) && typeof r.secret === 'string' && SECRET.test(r.secret)) {
    return { kind: 'join', id: r.id, secret: r.secret };
  }
  return null;
}
