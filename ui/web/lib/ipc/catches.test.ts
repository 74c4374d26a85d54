// No failure of the page is dropped without a word: every rejection handler and `catch` block of
// the UI's sources does something with the failure (shows it, logs it with `logFailure` /
// `logged`, or turns it into a value that the code then acts on), or carries a comment that says
// why the failure is harmless.
//
// Silent are: `.catch(() => {})` and `.then(ok, () => {})` with an empty body, such handlers that
// only answer a constant (`() => undefined`, `() => null`, `() => []`, `() => true`, …) and empty
// `catch {}` / `catch (e) {}` blocks. A body holding a comment is not silent. The scan reads code
// only: strings, comments, and the text and styles of a Svelte file's markup are masked first.
import { describe, expect, it } from 'vitest';

/** The UI's sources (tests excluded), by their path from the UI folder. */
const SOURCES = import.meta.glob(['/web/**/*.ts', '/web/**/*.svelte', '!/web/**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true
}) as Record<string, string>;

const COMMENT = '\u0001';

/** Strings' contents become spaces (their quotes stay) and comments `COMMENT`; newlines and
 *  offsets are kept. In a Svelte file only the scripts and the markup's `{…}` are code. */
export function maskCode(text: string, svelte = false): string {
  const out = text.split('');
  const blank = (from: number, to: number, fill: string) => {
    for (let k = from; k < to; k++) if (out[k] !== '\n') out[k] = fill;
  };
  let i = 0;
  /** Masks code from `i` until `stop` holds (or to the end), leaving `i` there. */
  const code = (stop: (at: number, depth: number) => boolean): void => {
    let depth = 0;
    let last = '';
    while (i < text.length) {
      if (stop(i, depth)) return;
      const c = text[i];
      const next = text[i + 1];
      if (c === '/' && next === '/') {
        const end = text.indexOf('\n', i);
        const to = end < 0 ? text.length : end;
        blank(i, to, COMMENT);
        i = to;
      } else if (c === '/' && next === '*') {
        const end = text.indexOf('*/', i + 2);
        const to = end < 0 ? text.length : end + 2;
        blank(i, to, COMMENT);
        i = to;
      } else if (c === "'" || c === '"' || c === '`') {
        let j = i + 1;
        while (j < text.length && text[j] !== c) j += text[j] === '\\' ? 2 : 1;
        blank(i + 1, Math.min(j, text.length), ' ');
        i = j + 1;
        last = c;
      } else if (c === '/' && (last === '' || '(,=:[!&|?{};+-*%<>~^'.includes(last))) {
        // a regular expression literal
        let j = i + 1;
        let inClass = false;
        while (j < text.length && text[j] !== '\n' && (inClass || text[j] !== '/')) {
          if (text[j] === '[') inClass = true;
          else if (text[j] === ']') inClass = false;
          j += text[j] === '\\' ? 2 : 1;
        }
        blank(i + 1, j, ' ');
        i = j + 1;
        last = '/';
      } else {
        if ('([{'.includes(c)) depth++;
        else if (')]}'.includes(c)) depth--;
        if (!/\s/.test(c)) last = c;
        i++;
      }
    }
  };
  if (!svelte) {
    code(() => false);
    return out.join('');
  }
  while (i < text.length) {
    const script = /^<script\b[^>]*>/.exec(text.slice(i, i + 200));
    if (script) {
      blank(i, i + script[0].length, ' ');
      i += script[0].length;
      code((at) => text.startsWith('</script>', at));
      continue;
    }
    if (text.startsWith('<style', i) || text.startsWith('<!--', i)) {
      const close = text.startsWith('<style', i) ? '</style>' : '-->';
      const end = text.indexOf(close, i);
      const to = end < 0 ? text.length : end + close.length;
      blank(i, to, ' ');
      i = to;
      continue;
    }
    if (text[i] === '{') {
      i++;
      // the sigil of a block or tag ({#if}, {/if}, {:else}, {@html}) is not code
      if ('#/:@'.includes(text[i])) blank(i, ++i, ' ');
      code((at, depth) => depth === 0 && text[at] === '}');
      i++;
      continue;
    }
    blank(i, i + 1, ' ');
    i++;
  }
  return out.join('');
}

/** The index of the bracket closing the one at `open`, in masked code. */
function closing(code: string, open: number): number {
  let depth = 0;
  for (let k = open; k < code.length; k++) {
    if ('([{'.includes(code[k])) depth++;
    else if (')]}'.includes(code[k]) && --depth === 0) return k;
  }
  return code.length;
}

/** Where the argument starting at `from` ends: a `,` or the `)` of the call, at depth 0. */
function argumentEnd(code: string, from: number): number {
  let depth = 0;
  for (let k = from; k < code.length; k++) {
    const c = code[k];
    if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) {
      if (depth === 0) return k;
      depth--;
    } else if (c === ',' && depth === 0) return k;
  }
  return code.length;
}

const CONSTANT = /^(undefined|null|true|false|void 0|\[\]|\{\}|''|""|``|-?\d+)(\s+as\s+[\w$.<>[\]| ]+)?$/;

/** Whether the handler at `from` (an inline arrow function) drops the failure without a word. */
function silentHandler(code: string, from: number): boolean {
  const head = /^\s*(async\s+)?(\(([^()]*)\)|[\w$]+)\s*=>\s*/.exec(code.slice(from, from + 200));
  if (!head) return false;
  const start = from + head[0].length;
  if (code[start] === '{') {
    const body = code.slice(start + 1, closing(code, start));
    return body.trim() === '';
  }
  const body = code.slice(start, argumentEnd(code, start)).trim();
  return !body.includes(COMMENT) && CONSTANT.test(body);
}

/** The lines (1-based) of `text` with a silent rejection handler or `catch` block. */
export function silentCatches(text: string, svelte = false): number[] {
  const code = maskCode(text, svelte);
  const lineOf = (at: number) => code.slice(0, at).split('\n').length;
  const found = new Set<number>();
  for (const m of code.matchAll(/\.\s*(catch|then)\s*\(/g)) {
    const open = m.index + m[0].length - 1;
    const handler = m[1] === 'catch' ? open + 1 : argumentEnd(code, open + 1) + 1;
    if (m[1] === 'then' && code[handler - 1] !== ',') continue;
    if (silentHandler(code, handler)) found.add(lineOf(handler + /^\s*/.exec(code.slice(handler))![0].length));
  }
  for (const m of code.matchAll(/(?<![.\w$])catch\s*(\(\s*[\w$]*\s*\))?\s*\{/g)) {
    const open = m.index + m[0].length - 1;
    if (code.slice(open + 1, closing(code, open)).trim() === '') found.add(lineOf(m.index));
  }
  return [...found].sort((a, b) => a - b);
}

describe('the silent-catch scan', () => {
  it.each([
    ['p.catch(() => {});', [1]],
    ['p.catch((e) => {\n});', [1]],
    ['p.catch(() => undefined);', [1]],
    ['p.catch(() => null).then(use);', [1]],
    ['p.catch(async () => [] as Row[]);', [1]],
    ['p.catch(_ => true);', [1]],
    ['p.then((v) => use(v), () => {});', [1]],
    ['p.then(\n  (v) => {\n    use(v);\n  },\n  () => {}\n);', [5]],
    ['try {\n  f();\n} catch {}', [3]],
    ['try {\n  f();\n} catch (e) {\n  \n}', [3]],
    ['p.catch(logged("x: y"));', []],
    ['p.catch((e) => logFailure("x: y", e));', []],
    ['p.catch((e) => (error = text(e)));', []],
    ['p.catch(() => {\n  // the caller has it through p\n});', []],
    ['p.then(use, (e) => report(e));', []],
    ['p.then(use);', []],
    ['try {\n  f();\n} catch {\n  // already closed\n}', []],
    ['try {\n  f();\n} catch {\n  return null;\n}', []],
    ['const s = "p.catch(() => {})";', []],
    ['// p.catch(() => {})', []],
    ['const re = /\'/; p.catch(() => {});', [1]],
    ['const t = `${a}`; try { f(); } catch (e) {}', [1]]
  ])('%j gives lines %j', (text, lines) => {
    expect(silentCatches(text)).toEqual(lines);
  });

  it('reads the scripts and the expressions of a Svelte file, not its text or style', () => {
    const svelte = [
      '<script lang="ts">',
      '  api.go().catch(() => {});',
      '</script>',
      "<p>Don't stop: it's fine</p>",
      '<button onclick={() => api.stop().catch(() => {})}>x</button>',
      '<!-- p.catch(() => {}) -->',
      '<style>.a { color: red; }</style>'
    ].join('\n');
    expect(silentCatches(svelte, true)).toEqual([2, 5]);
  });
});

describe('the UI sources', () => {
  it('are all scanned', () => {
    const paths = Object.keys(SOURCES);
    expect(paths).toContain('/web/lib/session/SessionView.svelte');
    expect(paths).toContain('/web/lib/ipc/log.ts');
    expect(paths.some((p) => p.endsWith('.test.ts'))).toBe(false);
  });

  it('drop no failure silently', () => {
    const silent = Object.entries(SOURCES).flatMap(([path, text]) =>
      silentCatches(text, path.endsWith('.svelte')).map((line) => `ui${path}:${line}`)
    );
    expect(silent, `silent catch handlers:\n${silent.join('\n')}`).toEqual([]);
  });
});
