// How the positional arguments of a facade method become the argument record of its command,
// with each argument's JSON type (wire.ts). One rule per method argument:
//
//   arg('fps', t.u32)            sent as given; the command requires it
//   given('password', t.string)  sent as given, null (or left out) for none; the command may go without
//   opt('quality', t.string)     may be left out, then sent as null
//   dflt('gameMode', t.bool, false)  may be left out, then sent as the default
//   fields(arg('areas', …), opt('disk', …))  one record argument whose present members are sent
//
// The method's parameter types follow from the rules; `keys` keep the sending rule of each and
// `args` what the command receives, for the table test (tables.ts).

import type { Wire } from './wire';

/** How one positional argument is sent: `name`, `name?` (null when absent), `[name, absent]`,
 *  or `{ fields }` (the present members of a record). */
export type KeyRule = string | readonly [key: string, absent: unknown] | { readonly fields: readonly string[] };

/** One argument as the command receives it: its key, JSON type and whether it may be absent or null. */
export interface ArgSpec {
  readonly key: string;
  readonly type: string;
  readonly optional: boolean;
}

/** The rule of one positional argument of type `P` under key `K`; `O`: the caller may leave it out. */
export interface Rule<K extends string, P, O extends boolean> {
  readonly key: KeyRule;
  readonly args: readonly ArgSpec[];
  readonly optionalParam: O;
  readonly _rule?: [K, P];
}

type AnyRule = Rule<string, unknown, boolean>;

const spec = (key: string, w: Wire<unknown>, optional: boolean): ArgSpec => ({ key, type: w.text, optional });

export function arg<const K extends string, T>(key: K, w: Wire<T>): Rule<K, T, false> {
  return { key, args: [spec(key, w, false)], optionalParam: false };
}

export function given<const K extends string, T>(key: K, w: Wire<T>): Rule<K, T | null, false> {
  return { key, args: [spec(key, w, true)], optionalParam: false };
}

export function opt<const K extends string, T>(key: K, w: Wire<T>): Rule<K, T | null, true> {
  return { key: `${key}?`, args: [spec(key, w, true)], optionalParam: true };
}

export function dflt<const K extends string, T>(key: K, w: Wire<T>, absent: T): Rule<K, T, true> {
  return { key: [key, absent], args: [spec(key, w, false)], optionalParam: true };
}

type Flat<T> = { [K in keyof T]: T[K] };
type KeyOf<R> = R extends Rule<infer K, unknown, boolean> ? K : never;
type ParamOf<R> = R extends Rule<string, infer P, boolean> ? P : never;

/** The record whose members the rules name: required members for `arg`, optional ones else. */
export type FieldsOf<R extends readonly AnyRule[]> = Flat<
  { [E in R[number] as E extends Rule<string, unknown, false> ? KeyOf<E> : never]: ParamOf<E> } & {
    [E in R[number] as E extends Rule<string, unknown, true> ? KeyOf<E> : never]?: ParamOf<E>;
  }
>;

export function fields<const R extends readonly AnyRule[]>(...members: R): Rule<string, FieldsOf<R>, false> {
  return {
    key: { fields: members.map((m) => m.args[0].key) },
    args: members.flatMap((m) => m.args),
    optionalParam: false
  };
}

/** The parameter list of a method with these rules. */
export type Params<R extends readonly unknown[]> = R extends readonly [infer H, ...infer Rest]
  ? H extends Rule<string, infer P, true>
    ? [P?, ...Params<Rest>]
    : H extends Rule<string, infer P, false>
      ? [P, ...Params<Rest>]
      : never
  : [];

/** The argument record sent for `values` under the rules' keys. */
export function argumentRecord(keys: readonly KeyRule[], values: readonly unknown[]): Record<string, unknown> {
  const record: Record<string, unknown> = {};
  keys.forEach((rule, i) => {
    const value = values[i];
    if (typeof rule === 'string') {
      if (rule.endsWith('?')) record[rule.slice(0, -1)] = value === undefined ? null : value;
      else record[rule] = value;
    } else if (Array.isArray(rule)) {
      record[rule[0]] = value === undefined ? rule[1] : value;
    } else {
      const fields = (rule as { fields: readonly string[] }).fields;
      const source = (value ?? {}) as Record<string, unknown>;
      for (const field of fields) if (source[field] !== undefined) record[field] = source[field];
    }
  });
  return record;
}

