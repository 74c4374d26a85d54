// The page's command and event tables in the form the app prints its own (the program
// quillory_app_ipc_table), and the comparison of the two.
//
//   const problems = tableMismatches(appTables, pageTables());
//   // ["command `set_play_fps`: argument `fps` is u32 in the app, the page sends string", …]
//
// The page may use fewer commands and events than the app has; every one it uses must exist in
// the app with the same argument keys, argument types, result type and payload type. An argument
// the page may leave out or send as null must be optional in the app. Argument order is not
// compared (the arguments travel as one JSON object). The app's mode (sync or async) is carried
// along but has no counterpart on the page: every call answers with a promise either way.

import type { ArgSpec } from './args';
import { COMMANDS } from './commands';
import { DIRECT } from './direct';
import { EVENTS } from './events';

export interface TableCommand {
  readonly name: string;
  readonly mode?: string;
  readonly args: readonly ArgSpec[];
  readonly result: string;
}

export interface TableEvent {
  readonly name: string;
  readonly payload: string;
}

export interface Tables {
  readonly commands: readonly TableCommand[];
  readonly events: readonly TableEvent[];
}

/** The facade's, the direct commands' and the event subscriptions' rows. */
export function pageTables(): Tables {
  const commands: TableCommand[] = [
    ...Object.values(COMMANDS).map((row) => ({ name: row.command, args: row.args, result: row.result })),
    ...Object.entries(DIRECT).map(([name, row]) => ({ name, args: row.args, result: row.result }))
  ];
  const events = Object.values(EVENTS).map((row) => ({ name: row.event, payload: row.payload }));
  return { commands, events };
}

const optionalText = (a: ArgSpec) => (a.optional ? 'optional' : 'required');

function commandMismatches(app: TableCommand, page: TableCommand): string[] {
  const out: string[] = [];
  const what = `command \`${page.name}\``;
  const appArgs = new Map(app.args.map((a) => [a.key, a]));
  const pageKeys = new Set(page.args.map((a) => a.key));
  for (const a of page.args) {
    const expected = appArgs.get(a.key);
    if (!expected) {
      out.push(`${what}: the page sends argument \`${a.key}\`, which the app does not take`);
      continue;
    }
    if (expected.type !== a.type) {
      out.push(`${what}: argument \`${a.key}\` is ${expected.type} in the app, the page sends ${a.type}`);
    }
    if (a.optional && !expected.optional) {
      out.push(`${what}: argument \`${a.key}\` is ${optionalText(expected)} in the app, the page may leave it out`);
    }
  }
  for (const a of app.args) {
    if (!pageKeys.has(a.key)) out.push(`${what}: the app takes ${optionalText(a)} argument \`${a.key}\`, the page does not send it`);
  }
  if (app.result !== page.result) out.push(`${what}: the result is ${app.result} in the app, the page reads ${page.result}`);
  return out;
}

/** Every difference between the app's tables and the page's, one sentence each naming the
 *  command or event; empty when they agree. */
export function tableMismatches(app: Tables, page: Tables): string[] {
  const out: string[] = [];
  const appCommands = new Map(app.commands.map((c) => [c.name, c]));
  const seen = new Set<string>();
  for (const c of page.commands) {
    if (seen.has(c.name)) out.push(`command \`${c.name}\`: the page declares it twice`);
    seen.add(c.name);
    const expected = appCommands.get(c.name);
    if (!expected) out.push(`command \`${c.name}\`: not a command of the app`);
    else out.push(...commandMismatches(expected, c));
  }
  const appEvents = new Map(app.events.map((e) => [e.name, e]));
  for (const e of page.events) {
    const expected = appEvents.get(e.name);
    if (!expected) out.push(`event \`${e.name}\`: the app never emits it`);
    else if (expected.payload !== e.payload) {
      out.push(`event \`${e.name}\`: the payload is ${expected.payload} in the app, the page reads ${e.payload}`);
    }
  }
  return out;
}
