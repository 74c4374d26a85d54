// The AI agent view over the fake shell bridge: the consent switches, the connection guide and
// its copy boxes (a copied command line run by a real shell with stub programs), the connected
// apps with their strict checks and removal, the activity's update note, the instructions
// conflict, and screenshots.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const status = (over = {}) => ({ ...SIGNED_IN, allow_agent: true, allow_shell: false, link: 'online', device: { name: 'Work laptop' }, ...over });
const app = (over = {}) => ({
  id: 'a1', client_id: 'client-1', client_name: 'Claude', scopes: ['devices:read', 'devices:control'],
  created_at: '2026-01-01T10:00:00Z', last_used_at: null, expires_at: null, ...over
});

async function openAgent(answers, statusOver = {}) {
  const p = await openPage(env, '/', {
    bridge: {
      answers: {
        account_status: { ok: status(statusOver) },
        account_agents: { ok: [app()] },
        account_agent_activity: { ok: [] },
        account_data_get: { ok: { key: 'agent_instructions', value: 'Be careful.', version: 2 } },
        ...answers
      }
    }
  });
  await bootDone(p.page);
  await p.page.locator('[data-nav="agent"]').first().click();
  await p.page.locator('[data-agent-view]').waitFor();
  return p;
}

const sent = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);

test('with control off the command switch is off and disabled; turning control on sends the opposite', async () => {
  const p = await openAgent({ account_set_allow_agent: { ok: status({ allow_agent: true, allow_shell: true }) } }, { allow_agent: false, allow_shell: true });
  const page = p.page;
  const shell = page.locator('[data-switch="shell"]');
  await shell.waitFor();
  assert.equal(await shell.getAttribute('aria-checked'), 'false');
  assert.equal(await shell.isDisabled(), true);
  assert.equal(await page.locator('[data-connection]').getAttribute('data-connection'), 'disabled');
  await page.locator('[data-switch="agent"]').focus();
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('[data-switch="shell"]')?.getAttribute('aria-checked') === 'true');
  assert.deepEqual((await sent(p, 'account_set_allow_agent')).map((c) => c.args), [{ allow: true }]);
  assert.equal(await shell.isDisabled(), false);
  await p.close();
});

test('the shown command quotes an odd server text so a shell runs one command with it as one argument', async () => {
  const server = "https://a.test/x';touch pwned;'$(id)/";
  const p = await openAgent({}, { server });
  const page = p.page;
  assert.equal(await page.locator('[data-mcp-address]').innerText(), "https://a.test/x';touch pwned;'$(id)/mcp");
  const dir = mkdtempSync(path.join(tmpdir(), 'agent-guide-'));
  try {
    for (const name of ['claude', 'codex']) {
      writeFileSync(path.join(dir, name), '#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done\n');
      chmodSync(path.join(dir, name), 0o755);
    }
    for (const [choice, words] of [
      ['claudeCode', ['mcp', 'add', '--scope', 'user', '--transport', 'http', 'quillory']],
      ['codex', ['mcp', 'add', 'quillory', '--url']]
    ]) {
      await page.locator(`[data-app-choice="${choice}"]`).click();
      const line = await page.locator('[data-step="2"] [data-value]').innerText();
      const out = execFileSync('sh', ['-c', line], { cwd: dir, env: { PATH: `${dir}:/usr/bin:/bin` }, encoding: 'utf8' });
      assert.deepEqual(out.split('\n').slice(0, -1), [...words, "https://a.test/x';touch pwned;'$(id)/mcp"]);
      assert.equal(existsSync(path.join(dir, 'pwned')), false);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await p.close();
});

test('guide: bridge steps for a private server with --allow-http, connector steps for a public one, Copy from the keyboard', async () => {
  const p = await openAgent({}, { server: 'http://172.20.3.4:8080' });
  const page = p.page;
  await page.locator('[data-app-choice="claudeDesktop"]').click();
  assert.match(await page.locator('[data-step="1"] p').innerText(), /cannot reach the server http:\/\/172\.20\.3\.4:8080/);
  const config = JSON.parse(await page.locator('[data-step="2"] [data-value]').innerText());
  assert.deepEqual(config.mcpServers.quillory.args, ['-y', 'mcp-remote', 'http://172.20.3.4:8080/mcp', '--allow-http']);
  await page.locator('[data-step="4"] [data-copy]').focus();
  await page.keyboard.press('Enter');
  await page.locator('[data-step="4"] [data-copy]', { hasText: 'Copied' }).waitFor();
  const copied = (await sent(p, 'write_clipboard_text')).at(-1);
  assert.equal(copied.args.text, 'List my Quillory devices. Then take a screenshot of Work laptop and tell me what you see.');
  await p.shot('agent-filled');
  await p.close();

  const q = await openAgent({}, { server: 'https://account.example.net/' });
  await q.page.locator('[data-app-choice="claudeDesktop"]').click();
  assert.equal(await q.page.locator('[data-step="2"] [data-value]').innerText(), 'https://account.example.net/mcp');
  assert.match(await q.page.locator('[data-step="1"] p').innerText(), /select Connectors/);
  await q.close();
});

test('apps: a repeated id gives the invalid-answer text; a 404 for activity keeps the apps; removal at the backend', async () => {
  const p = await openAgent({ account_agents: { ok: [app(), app()] } });
  await p.page.locator('[data-apps-error]').waitFor();
  assert.match(await p.page.locator('[data-apps-error]').innerText(), /invalid connected-app list/);
  await p.shot('agent-error');
  await p.close();

  const q = await openAgent({ account_agent_activity: { err: { status: 404, detail: 'Not Found' } } });
  const page = q.page;
  await page.locator('[data-activity-error]').waitFor();
  assert.equal(await page.locator('[data-activity-error]').innerText(), 'Recent activity needs an updated Quillory account server.');
  assert.equal(await page.locator('[data-app="a1"] b').innerText(), 'Claude');
  await page.locator('[data-app="a1"] [data-revoke]').click();
  await page.locator('[data-access-notice]').waitFor();
  assert.equal(await page.locator('[data-access-notice]').innerText(), 'Access removed for Claude.');
  assert.deepEqual((await sent(q, 'account_revoke_agent')).map((c) => c.args), [{ id: 'a1' }]);
  await q.close();
});

test('activity of 51 entries gives the invalid-activity text', async () => {
  const entries = Array.from({ length: 51 }, (_, i) => ({ id: `x${i}`, client_id: 'c', client_name: null, device_name: null, tool: 'click', ok: true, created_at: '2026-01-01T00:00:00Z' }));
  const p = await openAgent({ account_agent_activity: { ok: entries } });
  await p.page.locator('[data-activity-error]').waitFor();
  assert.match(await p.page.locator('[data-activity-error]').innerText(), /invalid agent activity/);
  await p.close();
});

test('instructions: a conflict, then Save overwrites', async () => {
  const p = await openAgent({
    account_data_put: { err: { status: 409, detail: 'changed', conflict: { key: 'agent_instructions', value: 'theirs', version: 5 } } }
  });
  const page = p.page;
  const field = page.locator('[data-instructions]');
  await page.waitForFunction(() => document.querySelector('[data-instructions]')?.value === 'Be careful.');
  await field.fill('  Mine.  ');
  await page.locator('[data-instructions-save]').click();
  await page.locator('[data-instructions-error]').waitFor();
  assert.match(await page.locator('[data-instructions-error]').innerText(), /Save again to replace/);
  assert.deepEqual((await sent(p, 'account_data_put')).map((c) => [c.args.value, c.args.baseVersion]), [['Mine.', 2]]);
  await page.locator('[data-instructions-save]').click();
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'account_data_put').length === 2);
  assert.deepEqual((await sent(p, 'account_data_put')).at(-1).args.baseVersion, 5);
  await p.close();
});

test('no connected apps and no activity show their empty texts', async () => {
  const p = await openAgent({ account_agents: { ok: [] } });
  await p.page.locator('[data-apps-empty]').waitFor();
  await p.page.locator('[data-no-activity]').waitFor();
  await p.shot('agent-empty');
  await p.close();
});
