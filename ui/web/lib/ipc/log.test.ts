// Logging a failure: the line it writes, where it goes at each level, and that it never throws.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { withFakeBridge, type FakeBridge } from './bridge-test-support';

let fake: FakeBridge;
let ipc: typeof import('./index');

withFakeBridge({ answers: {} }, async (bridge) => {
  fake = bridge;
  ipc = await import('./index');
  // the first command loads the transport; after it, a line reaches the bridge within one turn
  ipc.forwardLog('info', 'warm-up');
  while (!fake.calls.some((c) => c.cmd === 'ui_log')) await new Promise((r) => setTimeout(r, 0));
});

let warn: ReturnType<typeof vi.spyOn>;
let debug: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

/** The ui_log lines sent so far, once the bridge had its turn. */
async function sent(): Promise<{ level: unknown; msg: unknown }[]> {
  await new Promise((r) => setTimeout(r, 0));
  return fake.calls.filter((c) => c.cmd === 'ui_log').map((c) => ({ level: c.args.level, msg: c.args.msg }));
}

describe('logFailure', () => {
  const stacked = new Error('disk full');
  stacked.stack = 'Error: disk full\n    at a (x.js:1)';

  it.each([
    ['a sentence', 'no such session', 'session: render toast failed: no such session'],
    ['an Error, with its stack', stacked, 'session: render toast failed: Error: disk full |     at a (x.js:1)'],
    [
      'an account error, without its token',
      { status: 401, detail: 'You are signed out.', mfa_token: 'secret-token' },
      'session: render toast failed: 401 You are signed out.'
    ],
    ['an account error without a status', { status: null, detail: 'offline' }, 'session: render toast failed: offline']
  ])('writes %s as one error line of the application log and a console warning', async (_, e, line) => {
    ipc.logFailure('session: render toast', e);
    expect(await sent()).toEqual([{ level: 'error', msg: line }]);
    expect(warn).toHaveBeenCalledWith(line);
    expect(JSON.stringify(fake.calls)).not.toContain('secret-token');
  });

  it('at debug level writes only a console debug line', async () => {
    ipc.logFailure('player: close the media socket', 'already closed', 'debug');
    expect(await sent()).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
    expect(debug).toHaveBeenCalledWith('player: close the media socket failed: already closed');
  });

  it('"once" forwards the first failure of a context and writes the later ones at debug level', async () => {
    for (const why of ['gone', 'gone again']) ipc.logFailure('capture: pointer move', why, 'once');
    ipc.logFailure('capture: key', 'gone', 'once');
    expect(await sent()).toEqual([
      { level: 'error', msg: 'capture: pointer move failed: gone' },
      { level: 'error', msg: 'capture: key failed: gone' }
    ]);
    expect(debug).toHaveBeenCalledWith('capture: pointer move failed: gone again');
  });

  it('never throws, not even for a value that cannot be written', () => {
    const hostile = {
      toString() {
        throw new Error('no text');
      }
    };
    expect(() => ipc.logFailure('x: y', hostile)).not.toThrow();
  });
});

describe('logged', () => {
  it('is a rejection handler that logs the failure and yields undefined', async () => {
    await expect(Promise.reject('refused').catch(ipc.logged('files: open the received folder'))).resolves.toBeUndefined();
    expect(await sent()).toEqual([{ level: 'error', msg: 'files: open the received folder failed: refused' }]);
  });

  it('passes its level on', async () => {
    await Promise.reject('gone').catch(ipc.logged('audio: close the context', 'debug'));
    expect(await sent()).toEqual([]);
    expect(debug).toHaveBeenCalledWith('audio: close the context failed: gone');
  });
});
