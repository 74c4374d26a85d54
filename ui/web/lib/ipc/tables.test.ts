// The page's command and event tables against the app's.
//
// With QUILLORY_IPC_TABLE naming the JSON the app prints (CTest runs this file so, see
// app/shell/commands/CMakeLists.txt), the last test compares the real tables; without it only the
// comparison itself is tested, on fixtures.
import { describe, expect, it } from 'vitest';
import { EARLY_EVENTS, ROOT_EVENTS } from '../boot/startup';
import { pageTables, tableMismatches, type TableCommand, type Tables } from './tables';

const u64 = (key: string) => ({ key, type: 'u64', optional: false });

/** A small app table and a page table that agrees with it. */
const APP: Tables = {
  commands: [
    { name: 'set_play_fps', mode: 'async', args: [u64('id'), { key: 'fps', type: 'u32', optional: false }], result: 'null' },
    { name: 'submit_password', mode: 'async', args: [u64('req'), { key: 'password', type: 'string', optional: true }], result: 'null' },
    { name: 'node_port', mode: 'sync', args: [], result: 'u16' }
  ],
  events: [
    { name: 'play-decoder', payload: '[u64,string,string]' },
    { name: 'window-blur', payload: 'null' }
  ]
};
const PAGE: Tables = {
  commands: APP.commands.map(({ name, args, result }) => ({ name, args, result })),
  events: [APP.events[0]]
};

const withCommand = (name: string, change: (c: TableCommand) => TableCommand): Tables => ({
  ...PAGE,
  commands: PAGE.commands.map((c) => (c.name === name ? change(c) : c))
});

describe('table comparison', () => {
  it('finds nothing when the page uses a part of the app table as declared', () => {
    expect(tableMismatches(APP, PAGE)).toEqual([]);
  });

  it.each([
    [
      'an argument of another type',
      withCommand('set_play_fps', (c) => ({ ...c, args: [u64('id'), { key: 'fps', type: 'string', optional: false }] })),
      ['command `set_play_fps`: argument `fps` is u32 in the app, the page sends string']
    ],
    [
      'an argument under another key',
      withCommand('set_play_fps', (c) => ({ ...c, args: [u64('id'), { key: 'rate', type: 'u32', optional: false }] })),
      [
        'command `set_play_fps`: the page sends argument `rate`, which the app does not take',
        'command `set_play_fps`: the app takes required argument `fps`, the page does not send it'
      ]
    ],
    [
      'an argument left out',
      withCommand('set_play_fps', (c) => ({ ...c, args: [u64('id')] })),
      ['command `set_play_fps`: the app takes required argument `fps`, the page does not send it']
    ],
    [
      'a required argument the page may leave out',
      withCommand('set_play_fps', (c) => ({ ...c, args: [u64('id'), { key: 'fps', type: 'u32', optional: true }] })),
      ['command `set_play_fps`: argument `fps` is required in the app, the page may leave it out']
    ],
    [
      'another result',
      withCommand('node_port', (c) => ({ ...c, result: 'string' })),
      ['command `node_port`: the result is u16 in the app, the page reads string']
    ],
    [
      'a command the app does not have',
      { ...PAGE, commands: [...PAGE.commands, { name: 'set_play_fsp', args: [], result: 'null' }] },
      ['command `set_play_fsp`: not a command of the app']
    ],
    [
      'an event payload of another type',
      { ...PAGE, events: [{ name: 'play-decoder', payload: '[u64,string,bool]' }] },
      ['event `play-decoder`: the payload is [u64,string,string] in the app, the page reads [u64,string,bool]']
    ],
    [
      'an event the app does not emit',
      { ...PAGE, events: [...PAGE.events, { name: 'window-focus', payload: 'null' }] },
      ['event `window-focus`: the app never emits it']
    ]
  ])('reports %s', (_what, page, messages) => {
    expect(tableMismatches(APP, page)).toEqual(messages);
  });

  it('accepts an argument the page always sends where the app could go without it', () => {
    const page = withCommand('submit_password', (c) => ({
      ...c,
      args: [u64('req'), { key: 'password', type: 'string', optional: false }]
    }));
    expect(tableMismatches(APP, page)).toEqual([]);
  });

  it('names a deliberately mismatched row of the real page table', () => {
    const page = pageTables();
    const app: Tables = {
      commands: page.commands.map((c) =>
        c.name === 'set_play_fps' ? { ...c, args: c.args.map((a) => (a.key === 'fps' ? { ...a, type: 'string' } : a)) } : c
      ),
      events: page.events
    };
    expect(tableMismatches(app, page)).toEqual(['command `set_play_fps`: argument `fps` is string in the app, the page sends u32']);
  });

  it('has a row for every event the start-up subscribes to by name', () => {
    const names = new Set(pageTables().events.map((e) => e.name));
    for (const name of [...EARLY_EVENTS, ...ROOT_EVENTS]) expect(names.has(name), name).toBe(true);
  });

  it('types the decoder marker of play-decoder as text', () => {
    expect(pageTables().events.find((e) => e.name === 'play-decoder')?.payload).toBe('[u64,string,string]');
  });
});

// Node's own modules are not in the page's type set; only these two members are used.
type NodeFs = { readFileSync(path: string, encoding: 'utf8'): string };
const nodeProcess = (globalThis as { process?: { env: Record<string, string | undefined> } }).process;
const appTableFile = nodeProcess?.env.QUILLORY_IPC_TABLE;

describe.skipIf(!appTableFile)('the app table', () => {
  it('agrees with the page tables', async () => {
    const fsModule = 'node:fs';
    const fs = (await import(/* @vite-ignore */ fsModule)) as NodeFs;
    const app = JSON.parse(fs.readFileSync(appTableFile as string, 'utf8')) as Tables;
    expect(app.commands.length).toBeGreaterThan(0);
    expect(tableMismatches(app, pageTables())).toEqual([]);
  });
});
