// JSON types of command arguments, results and event payloads, as values: each carries its
// TypeScript type and its text in the notation the app's tables are written in, so the page's
// tables can be compared with the app's (see tables.ts).
//
//   const PEER = t.record({ peer: t.string, text: t.string });   // text "{peer:string,text:string}"
//   type Peer = TypeOf<typeof PEER>;                              // { peer: string; text: string }
//
// Notation: bool, number, u8 … u64, i32, i64, string, json (any value), null, never; `T|null`;
// `T[]`; `[A,B]`; `{a:T,b?:U}` (members in the app's order; `?` where the app may leave the
// member out); `{[string]:T}`; and the name of a record the app has not spelled out yet.

/** A JSON type: its text and, for the compiler only, its TypeScript type. */
export interface Wire<T> {
  readonly text: string;
  readonly _type?: T;
}

/** A record member that the app may leave out. */
export interface Maybe<T> {
  readonly maybe: Wire<T>;
}

export type TypeOf<W> = W extends Wire<infer T> ? T : never;

type Members = Record<string, Wire<unknown> | Maybe<unknown>>;
type Required<M extends Members> = { [K in keyof M as M[K] extends Maybe<unknown> ? never : K]: TypeOf<M[K]> };
type Optional<M extends Members> = {
  [K in keyof M as M[K] extends Maybe<unknown> ? K : never]?: M[K] extends Maybe<infer T> ? T : never;
};
type Flat<T> = { [K in keyof T]: T[K] };
export type RecordOf<M extends Members> = Flat<Required<M> & Optional<M>>;

const wire = <T>(text: string): Wire<T> => ({ text });

function arrayText(item: string): string {
  let depth = 0;
  let union = false;
  for (const c of item) {
    if ('{[('.includes(c)) depth++;
    if ('}])'.includes(c)) depth--;
    if (c === '|' && depth === 0) union = true;
  }
  return union ? `(${item})[]` : `${item}[]`;
}

export const t = {
  string: wire<string>('string'),
  bool: wire<boolean>('bool'),
  number: wire<number>('number'),
  u8: wire<number>('u8'),
  u16: wire<number>('u16'),
  u32: wire<number>('u32'),
  u64: wire<number>('u64'),
  i32: wire<number>('i32'),
  i64: wire<number>('i64'),
  json: wire<unknown>('json'),
  null: wire<null>('null'),
  never: wire<never>('never'),
  /** Text the app writes as a string; the page knows its words. */
  oneOf: <const L extends readonly string[]>(..._words: L): Wire<L[number]> => wire('string'),
  /** Any JSON value (`json`) that the page reads as `T`. */
  jsonAs: <T>(): Wire<T> => wire('json'),
  /** A record the app names but has not spelled out yet; the page reads it as `T`. */
  named: <T>(name: string): Wire<T> => wire(name),
  nullable: <T>(w: Wire<T>): Wire<T | null> => wire(`${w.text}|null`),
  array: <T>(item: Wire<T>): Wire<T[]> => wire(arrayText(item.text)),
  map: <T>(value: Wire<T>): Wire<Record<string, T>> => wire(`{[string]:${value.text}}`),
  tuple: <const W extends readonly Wire<unknown>[]>(...items: W): Wire<{ -readonly [K in keyof W]: TypeOf<W[K]> }> =>
    wire(`[${items.map((w) => w.text).join(',')}]`),
  maybe: <T>(w: Wire<T>): Maybe<T> => ({ maybe: w }),
  record: <const M extends Members>(members: M): Wire<RecordOf<M>> =>
    wire(`{${Object.entries(members).map(([k, m]) => ('maybe' in m ? `${k}?:${m.maybe.text}` : `${k}:${m.text}`)).join(',')}}`)
};
