// The Content-Security-Policy of every page of the bundle, and the digests of the inline
// scripts of a built page. This is the one source of the policy: the embedded asset table
// that the desktop shell serves is generated from it (with the digests of the whole bundle),
// and the browser tests' server serves it (with the digests of the built index page).
//
//   import { contentSecurityPolicy, inlineScriptDigests } from './csp.mjs';
//   const csp = contentSecurityPolicy(inlineScriptDigests(indexHtml));

import { createHash } from 'node:crypto';

/**
 * Directive and sources, in the order the policy text lists them. connect-src has no IPC
 * sources: the shell's bridge is a script-message handler, not a fetchable endpoint.
 */
export const POLICY = [
  ['default-src', ["'self'"]],
  ['script-src', ["'self'"]],
  ['style-src', ["'self'", "'unsafe-inline'"]],
  ['img-src', ["'self'", 'data:', 'blob:']],
  ['font-src', ["'self'", 'data:']],
  ['connect-src', ["'self'", 'ws://127.0.0.1:*']],
  ['media-src', ["'self'", 'blob:', 'data:']],
  ['object-src', ["'none'"]],
  ['base-uri', ["'self'"]],
  ['frame-ancestors', ["'none'"]],
  ['form-action', ["'none'"]]
];

/** The policy text with `scriptSources` (e.g. 'sha256-…' digests) added to script-src. */
export function contentSecurityPolicy(scriptSources = []) {
  return POLICY.map(([name, sources]) => {
    const all = name === 'script-src' ? [...sources, ...scriptSources] : sources;
    return `${name} ${all.join(' ')}`;
  }).join('; ');
}

/** The 'sha256-…' source of a script text. */
export function scriptDigest(text) {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

/** Digests of the inline scripts (scripts without src) of an HTML page. */
export function inlineScriptDigests(html) {
  const digests = [];
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi)) {
    const attrs = m[1] ?? '';
    if (/\ssrc\s*=/i.test(attrs)) continue;
    digests.push(scriptDigest(m[2]));
  }
  return digests;
}
