// The guest panel's default password, consent switches and shown values.
import { describe, expect, it, vi } from 'vitest';
import type { AccountStatus } from '../../ipc/types';
import { AgentConsent, DefaultPassword, guestIdText, linkedAccounts, masked, TerminalConsent } from './guest.svelte';

const SHORT = 'The default password must have 8 characters or more.';

describe('default password', () => {
  function setup(setPassword = vi.fn(async (_pw: string) => null)) {
    const pw = new DefaultPassword({ getConfig: async () => ({ connect_password: 'old-secret' }), setPassword });
    return { pw, setPassword };
  }

  it.each<[string, string | null, string]>([
    ['1234567', null, SHORT],
    ['  1234567  ', null, SHORT],
    ['😀😀😀😀😀😀😀', null, SHORT],
    ['12345678', '12345678', ''],
    ['😀😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀😀', ''],
    ['  with blanks  ', 'with blanks', ''],
    ['   ', '', '']
  ])('%j sends %j', async (typed, sent, error) => {
    const { pw, setPassword } = setup();
    await pw.load();
    pw.startEdit();
    pw.input = typed;
    await pw.save();
    expect(setPassword.mock.calls.map((c) => c[0])).toEqual(sent === null ? [] : [sent]);
    expect(pw.error).toBe(error);
    expect(pw.value).toBe(sent ?? 'old-secret');
    expect(pw.editing).toBe(sent === null);
  });

  it('remove saves the empty text; a refusal shows the account error text and keeps the value', async () => {
    const setPassword = vi.fn(async (_pw: string) => Promise.reject({ status: null, detail: 'Guest mode is off.' }));
    const { pw } = setup(setPassword);
    await pw.load();
    await pw.remove();
    expect(setPassword).toHaveBeenCalledWith('');
    expect(pw.value).toBe('old-secret');
    expect(pw.error).toBe('Cannot connect to the account server. Make sure that you are online and that the server address is correct.');
  });

  it('save is disabled while the input is blank', () => {
    const { pw } = setup();
    pw.startEdit();
    pw.input = '  ';
    expect(pw.saveDisabled).toBe(true);
    pw.input = 'x';
    expect(pw.saveDisabled).toBe(false);
  });
});

describe('shown values', () => {
  it.each<[string, boolean, string]>([
    ['418270936', true, '418 270 936'],
    ['418 270 936', true, '418 270 936'],
    ['418270936', false, '— — —'],
    ['—', true, '— — —']
  ])('id %j online %s reads %j', (id, online, text) => {
    expect(guestIdText(id, online)).toBe(text);
  });

  it('masks with at most twelve dots', () => {
    expect(masked('abc')).toBe('•••');
    expect(masked('a'.repeat(30))).toBe('•'.repeat(12));
  });

  it('lists the linked accounts of the guest agent record', () => {
    const status = { guest_agent: { accounts: [{ id: 'u1', name: 'Helper', email: 'h@x.test' }, { id: 'u2', email: 'e@x.test' }, { name: 'no id' }] } };
    expect(linkedAccounts(status as unknown as AccountStatus)).toEqual([
      { id: 'u1', name: 'Helper', email: 'h@x.test' },
      { id: 'u2', name: '', email: 'e@x.test' }
    ]);
    expect(linkedAccounts(null)).toEqual([]);
  });
});

describe('consents', () => {
  const STATUS = { guest: true, allow_agent: false, allow_shell: false } as AccountStatus;

  it('two quick presses of the AI switch send one command, and its status is applied', async () => {
    let answer: (s: AccountStatus) => void = () => {};
    const setAllowAgent = vi.fn(() => new Promise<AccountStatus>((r) => (answer = r)));
    const apply = vi.fn();
    const ai = new AgentConsent({ setAllowAgent, setAllowShell: vi.fn(), removeAccount: vi.fn(), apply });
    const first = ai.setAgent(STATUS);
    const second = ai.setAgent(STATUS);
    answer({ ...STATUS, allow_agent: true });
    await Promise.all([first, second]);
    expect(setAllowAgent).toHaveBeenCalledTimes(1);
    expect(setAllowAgent).toHaveBeenCalledWith(true);
    expect(apply).toHaveBeenCalledWith({ ...STATUS, allow_agent: true });
  });

  it('a refused change shows its text and applies nothing', async () => {
    const apply = vi.fn();
    const ai = new AgentConsent({
      setAllowAgent: vi.fn(),
      setAllowShell: () => Promise.reject({ status: 403, detail: 'Not allowed here.' }),
      removeAccount: vi.fn(),
      apply
    });
    await ai.setShell({ ...STATUS, allow_agent: true });
    expect(ai.error).toBe('Not allowed here.');
    expect(apply).not.toHaveBeenCalled();
  });

  it('the terminal switch writes the whole configuration; a failure keeps the switch', async () => {
    const config = { guest_terminal: false, device_name: 'Desk' };
    const setConfig = vi.fn(async (_c: Record<string, unknown>) => null);
    const term = new TerminalConsent({ getConfig: async () => ({ ...config }), setConfig });
    await term.load();
    expect(term.on).toBe(false);
    await term.toggle();
    expect(setConfig).toHaveBeenCalledWith({ guest_terminal: true, device_name: 'Desk' });
    expect(term.on).toBe(true);
    setConfig.mockRejectedValueOnce('disk full');
    await term.toggle();
    expect(term.on).toBe(true);
  });
});
