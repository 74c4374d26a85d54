// The message catalogue: every text the web UI shows, looked up by key.
//
//   t('box.newFiles', { name: 'Office PC', n: 3 })   // "Office PC shared 3 file(s) in the shared box"
//
// Keys are typed: a literal key that is not in the catalogue does not compile. Keys built from
// data at run time go through `isMessageKey` (or are typed with a template literal over the
// values they are built from). Texts are plain text; only `markup` returns HTML, for the few
// texts that carry bold markup, with every placeholder value escaped.

import { en } from './en';

export { en };

export type MessageKey = keyof typeof en;

export type MessageValues = Record<string, unknown>;

const texts: Readonly<Record<string, string>> = en;

export function isMessageKey(key: string): key is MessageKey {
  return Object.prototype.hasOwnProperty.call(texts, key);
}

function fill(text: string, values: MessageValues | undefined, escape: (s: string) => string): string {
  if (!values) return text;
  for (const name of Object.keys(values)) {
    text = text.split(`{${name}}`).join(escape(String(values[name])));
  }
  return text;
}

/**
 * The text of a key with its placeholders filled in. A missing key gives the key itself;
 * placeholders without a value stay as they are; a null value is written as "null".
 */
export function t(key: MessageKey, values?: MessageValues): string {
  const text = isMessageKey(key) ? texts[key] : key;
  return fill(text, values, (s) => s);
}

/** Keys whose text carries markup; nothing else is ever rendered as HTML. */
const MARKUP_KEYS: ReadonlySet<string> = new Set<MessageKey>(['pw.lead']);
/** The tags a markup text may carry. */
const ALLOWED_TAGS = new Set(['b', 'strong', 'em', 'i', 'code', 'br']);

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&${{ '&': 'amp', '<': 'lt', '>': 'gt', '"': 'quot', "'": '#39' }[c]};`);
}

/** Escapes everything but bare allowed tags (no attributes) of a catalogue text. */
function keepAllowedTags(text: string): string {
  const parts = text.split(/(<\/?[a-z]+\s*\/?>)/);
  return parts
    .map((part, i) => {
      if (i % 2 === 1) {
        const name = /^<\/?([a-z]+)/.exec(part)?.[1] ?? '';
        if (ALLOWED_TAGS.has(name)) return part;
      }
      return escapeHtml(part);
    })
    .join('');
}

/**
 * HTML for a text that carries markup (`pw.lead`): the text's own allowed tags are kept, any
 * other markup in the text and every placeholder value are escaped. Any other key gives its
 * text escaped, so a caller can never turn a plain text into markup.
 */
export function markup(key: MessageKey, values?: MessageValues): string {
  const text = isMessageKey(key) ? texts[key] : key;
  const safe = MARKUP_KEYS.has(key) ? keepAllowedTags(text) : escapeHtml(text);
  return fill(safe, values, escapeHtml);
}
