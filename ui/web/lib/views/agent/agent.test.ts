import { describe, expect, it, vi } from 'vitest';
import { t } from '../../i18n';
import type { AccountStatus } from '../../ipc/types';
import {
  ACTIVITY_MAX,
  checkActivity,
  checkApps,
  connectionState,
  guide,
  INVALID_ACTIVITY,
  INVALID_APPS,
  isPrivateServer,
  mcpAddress,
  toolLabel
} from './rules';
import { AgentAccess, AgentConsent, InstructionsEditor, INSTRUCTIONS_KEY } from './state.svelte';

const app = (over: Record<string, unknown> = {}) => ({
  id: 'a1', client_id: 'c1', client_name: 'Claude', scopes: ['devices:read'], created_at: '2026-01-01T00:00:00Z',
  last_used_at: null, expires_at: null, ...over
});
const act = (i: number, over: Record<string, unknown> = {}) => ({
  id: `x${i}`, client_id: 'c1', client_name: null, device_name: 'Office PC', tool: 'click', ok: true, created_at: '2026-01-01T00:00:00Z', ...over
});

describe('MCP address and guide', () => {
  it('has no double slash for a server ending in "/"', () => {
    expect(mcpAddress(' https://account.example.net/ ')).toBe('https://account.example.net/mcp');
    expect(mcpAddress('https://account.example.net')).toBe('https://account.example.net/mcp');
  });

  it.each([
    ['http://localhost:8080', true],
    ['https://accounts.local', true],
    ['http://[::1]:8080', true],
    ['http://127.0.0.1', true],
    ['http://10.1.2.3', true],
    ['http://192.168.1.5', true],
    ['http://172.20.4.5', true],
    ['http://172.15.4.5', false],
    ['http://172.32.4.5', false],
    ['http://[fd12:3456::1]', true],
    ['http://[fe80::1]', false],
    ['not an address', true],
    ['https://account.example.net', false]
  ])('%s private: %s', (server, want) => {
    expect(isPrivateServer(server)).toBe(want);
  });

  it('gives Claude Desktop the bridge steps for a private server and the connector steps for a public one', () => {
    const bridge = guide('claudeDesktop', { server: 'http://172.20.1.2:8080', message: 'm' });
    expect(bridge.map((s) => s.text)).toEqual(['agent.acc.claudeDesktop.bridge1', 'agent.acc.claudeDesktop.bridge2', 'agent.acc.claudeDesktop.bridge3', 'agent.test']);
    expect(JSON.parse(bridge[1].box!.value)).toEqual({
      mcpServers: { quillory: { command: 'npx', args: ['-y', 'mcp-remote', 'http://172.20.1.2:8080/mcp', '--allow-http'] } }
    });
    const local = guide('claudeDesktop', { server: 'http://localhost:8080', message: 'm' });
    expect(JSON.parse(local[1].box!.value).mcpServers.quillory.args).toEqual(['-y', 'mcp-remote', 'http://localhost:8080/mcp']);
    const connector = guide('claudeDesktop', { server: 'https://account.example.net', message: 'm' });
    expect(connector[0].text).toBe('agent.acc.claudeDesktop.connector1');
    expect(connector[1].box).toEqual({ label: 'agent.label.url', value: 'https://account.example.net/mcp', block: false });
  });

  it('writes the Cursor config with two-space indentation and ends every guide with the test message', () => {
    const steps = guide('cursor', { server: 'https://a.test', message: 'List my Quillory devices.' });
    expect(steps[1].box!.value).toBe('{\n  "mcpServers": {\n    "quillory": {\n      "url": "https://a.test/mcp"\n    }\n  }\n}');
    expect(steps[3].box).toEqual({ label: 'agent.label.message', value: 'List my Quillory devices.', block: false });
  });
});

describe('answer checks', () => {
  it('accepts good lists', () => {
    expect(checkApps([app(), app({ id: 'a2', client_name: null, last_used_at: '2026-02-01T00:00:00Z' })])).toHaveLength(2);
    expect(checkActivity(Array.from({ length: ACTIVITY_MAX }, (_, i) => act(i, { member_name: i % 2 ? null : 'Kim' })))).toHaveLength(50);
  });

  it.each([
    ['not a list', { apps: [] }],
    ['a repeated id', [app(), app()]],
    ['an empty id', [app({ id: '' })]],
    ['no client id', [app({ client_id: '' })]],
    ['a scope that is not text', [app({ scopes: [1] })]],
    ['an unreadable date', [app({ expires_at: 'soon' })]],
    ['a name that is a number', [app({ client_name: 5 })]]
  ])('refuses apps with %s', (_, answer) => {
    expect(() => checkApps(answer)).toThrow(INVALID_APPS);
  });

  it.each([
    ['51 entries', Array.from({ length: 51 }, (_, i) => act(i))],
    ['a repeated id', [act(1), act(1)]],
    ['ok that is not a boolean', [act(1, { ok: 'yes' })]],
    ['no date', [act(1, { created_at: null })]],
    ['a member name that is a number', [act(1, { member_name: 3 })]]
  ])('refuses activity with %s', (_, answer) => {
    expect(() => checkActivity(answer)).toThrow(INVALID_ACTIVITY);
  });

  it('labels tools and keeps unknown ones', () => {
    expect(toolLabel('move_mouse')).toBe('Move pointer');
    expect(toolLabel('toString')).toBe('toString');
    expect(toolLabel('new_tool')).toBe('new_tool');
  });

  it('shows the connection state only while control is allowed', () => {
    expect(connectionState({ allow_agent: false, link: 'online' })).toBe('disabled');
    expect(connectionState({ allow_agent: true, link: 'connecting' })).toBe('connecting');
    expect(connectionState({ allow_agent: true })).toBe('offline');
  });
});

describe('AgentConsent', () => {
  const status = { signed_in: true, allow_agent: false, allow_shell: true } as AccountStatus;

  it('sends the opposite value and applies the answer, one request at a time', async () => {
    let answer!: (s: AccountStatus) => void;
    const api = { accountSetAllowAgent: vi.fn(() => new Promise<AccountStatus>((r) => (answer = r))), accountSetAllowShell: vi.fn() };
    const apply = vi.fn();
    const consent = new AgentConsent(api, () => status, apply);
    const first = consent.toggle('agent');
    await consent.toggle('shell');
    answer({ ...status, allow_agent: true });
    await first;
    expect(api.accountSetAllowAgent).toHaveBeenCalledWith(true);
    expect(api.accountSetAllowShell).not.toHaveBeenCalled();
    expect(apply).toHaveBeenCalledWith({ ...status, allow_agent: true });
  });

  it.each([
    [{ status: null, detail: 'x' }, t('account.err.network')],
    [{ status: 500, detail: 'Server fault.' }, 'Server fault.'],
    ['plain text', 'plain text']
  ])('shows the failure %j as %j', async (error, text) => {
    const api = { accountSetAllowAgent: vi.fn(async () => Promise.reject(error)), accountSetAllowShell: vi.fn() };
    const consent = new AgentConsent(api as never, () => status, vi.fn());
    await consent.toggle('agent');
    expect(consent.error).toBe(text);
  });
});

describe('AgentAccess', () => {
  it('shows the update note for a 404 of the activity while the apps list stays', async () => {
    const access = new AgentAccess({
      accountAgents: async () => [app()],
      accountAgentActivity: async () => Promise.reject({ status: 404, detail: 'Not found' }),
      accountRevokeAgent: async () => null
    });
    await access.load();
    expect(access.apps).toHaveLength(1);
    expect(access.activityError).toBe(t('agent.access.activityUnsupported'));
    expect(access.appsError).toBe('');
  });

  it('keeps the previous list when an answer breaks the checks', async () => {
    const agents = vi.fn(async (): Promise<unknown> => [app()]);
    const access = new AgentAccess({ accountAgents: agents, accountAgentActivity: async () => [], accountRevokeAgent: async () => null });
    await access.load();
    agents.mockResolvedValueOnce([app(), app()]);
    await access.load();
    expect(access.appsError).toBe(INVALID_APPS);
    expect(access.apps).toHaveLength(1);
  });

  it('removes an app and names it in the notice', async () => {
    const revoke = vi.fn(async () => null);
    const access = new AgentAccess({ accountAgents: async () => [app({ client_name: '  Claude  ' })], accountAgentActivity: async () => [], accountRevokeAgent: revoke });
    await access.load();
    await access.revoke(access.apps[0]);
    expect(revoke).toHaveBeenCalledWith('a1');
    expect(access.apps).toEqual([]);
    expect(access.notice).toBe('Access removed for Claude.');
  });
});

describe('InstructionsEditor', () => {
  function store() {
    let entry = { key: INSTRUCTIONS_KEY, value: 'old', version: 3 };
    return {
      elsewhere: (value: string) => (entry = { ...entry, value, version: entry.version + 1 }),
      api: {
        accountDataGet: vi.fn(async () => entry),
        accountDataPut: vi.fn(async (_k: string, value: unknown, base: number | null) => {
          if (base !== entry.version) throw { status: 409, detail: 'changed', conflict: entry };
          entry = { ...entry, value: String(value), version: entry.version + 1 };
          return entry;
        })
      }
    };
  }

  it('shows the conflict, then Save overwrites; blanks are saved as empty', async () => {
    const s = store();
    const editor = new InstructionsEditor(s.api);
    await editor.load();
    expect(editor.text).toBe('old');
    s.elsewhere('theirs');
    editor.text = 'mine';
    await editor.save();
    expect(editor.error).toBe(t('account.instructions.conflict'));
    expect(editor.text).toBe('mine');
    await editor.save();
    expect(editor.error).toBe('');
    expect(editor.notice).toBe(t('account.instructions.saved'));
    editor.text = '   \n ';
    await editor.save();
    expect(s.api.accountDataPut).toHaveBeenLastCalledWith(INSTRUCTIONS_KEY, '', 5);
    expect(editor.text).toBe('');
    expect(editor.changed).toBe(false);
  });

  it('takes a newer text from another device only without unsaved changes', async () => {
    const s = store();
    const editor = new InstructionsEditor(s.api);
    await editor.load();
    s.elsewhere('theirs');
    editor.text = 'typing';
    editor.changedElsewhere(INSTRUCTIONS_KEY, 4);
    expect(s.api.accountDataGet).toHaveBeenCalledTimes(1);
    editor.discard();
    editor.changedElsewhere(INSTRUCTIONS_KEY, 4);
    await vi.waitFor(() => expect(editor.text).toBe('theirs'));
  });
});
