import { describe, expect, it } from 'vitest';
import fixtureJson from '../../../tests/fixtures/catalogue-keys.json';
import { en, isMessageKey, markup, t, type MessageKey } from './index';

const fixture = fixtureJson as { total: number; counts: Record<string, number>; keys: Record<string, string[]> };

describe('catalogue', () => {
  it('holds exactly the keys of the fixture, area by area, in order', () => {
    const keys = Object.keys(en);
    expect(keys.length).toBe(1480);
    expect(fixture.total).toBe(1480);
    expect(keys).toEqual(Object.values(fixture.keys).flat());
    const counts: Record<string, number> = {};
    for (const k of keys) counts[k.split('.')[0]] = (counts[k.split('.')[0]] ?? 0) + 1;
    expect(counts).toEqual(fixture.counts);
  });

  it('has keys of letters, digits, "_" and "-" joined by dots, and non-empty texts', () => {
    for (const [k, v] of Object.entries(en)) {
      expect(k).toMatch(/^[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)+$/);
      expect(v.length).toBeGreaterThan(0);
    }
    const multiline = Object.entries(en).filter(([, v]) => v.includes('\n')).map(([k]) => k);
    expect(multiline).toEqual(['account.instructions.placeholder']);
    expect(en['account.instructions.placeholder'].split('\n').slice(1).every((l) => l.startsWith('- '))).toBe(true);
  });

  it('has no placeholder text: none ends in " desc" or repeats its key', () => {
    const placeholders = Object.entries(en)
      .filter(([k, v]) => / desc$/i.test(v) || v === k)
      .map(([k]) => k);
    expect(placeholders).toEqual([]);
  });

  it('carries the shared texts as written', () => {
    const cases: [MessageKey, string][] = [
      ['status.connecting', 'Connecting…'],
      ['status.netError', "Can't connect to network"],
      ['modal.close', 'Close'],
      ['flash.close', 'Close'],
      ['gate.title', 'Sign in to Quillory'],
      ['account.err.invalid', 'The server did not accept the data: {detail}'],
      ['settings.savedToast', 'Changes saved'],
      ['settings.retrySave', 'Retry saving'],
      ['connErr.incompatibleVersion', 'Relay requires a newer version — please update Quillory.']
    ];
    for (const [k, v] of cases) expect(en[k]).toBe(v);
  });
});

describe('t', () => {
  const cases: [string, Record<string, unknown> | undefined, string][] = [
    ['box.newFiles', { name: 'Office PC', n: 3 }, 'Office PC shared 3 file(s) in the shared box'],
    ['no.such.key', undefined, 'no.such.key'],
    ['no.such.key', { name: 'x' }, 'no.such.key'],
    ['box.newFiles', { name: 'Office PC' }, 'Office PC shared {n} file(s) in the shared box'],
    ['box.newFiles', { name: null, n: 1, other: 'ignored' }, 'null shared 1 file(s) in the shared box'],
    ['status.online', { name: 'x' }, 'Online']
  ];
  it.each(cases)('%s %o', (key, values, want) => {
    expect(t(key as MessageKey, values)).toBe(want);
  });

  it('replaces every occurrence of a placeholder, in the order of the values', () => {
    // Uses a built key for a text of its own: the lookup falls back to the key itself.
    expect(t('{a} and {a} then {b}' as MessageKey, { a: 1, b: '{a}' })).toBe('1 and 1 then {a}');
  });

  it('rejects a literal key that is not in the catalogue at compile time', () => {
    // @ts-expect-error: not a key of the catalogue
    expect(t('status.notAKey')).toBe('status.notAKey');
    expect(isMessageKey('status.online')).toBe(true);
    expect(isMessageKey('status.notAKey')).toBe(false);
  });
});

describe('markup', () => {
  it('keeps the bold markup of pw.lead only', () => {
    expect(markup('pw.lead')).toContain('<b>Allow</b>');
    expect(markup('box.newFiles', { name: '<b>x</b>', n: 1 })).toBe('&lt;b&gt;x&lt;/b&gt; shared 1 file(s) in the shared box');
  });
  it('escapes placeholder values and any tag outside the allow-list', () => {
    expect(markup('{v} <b>a</b> <img src=x onerror=y> <script>' as MessageKey, { v: '<i>' })).toBe(
      '&lt;i&gt; &lt;b&gt;a&lt;/b&gt; &lt;img src=x onerror=y&gt; &lt;script&gt;'
    );
  });
});
