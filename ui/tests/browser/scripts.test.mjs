// The Scripts view over the fake shell bridge: the length limit, Select all ready, the computer
// list without KVM boards, the mixed-shell warning, a run with an empty name and its title, the
// results box, the run button from the keyboard, and screenshots.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const DEVICES = [
  { id: 'w1', name: 'Office PC', platform: 'windows', online: true, allow_shell: true },
  { id: 'l1', name: 'Build box', platform: 'linux', online: true, allow_shell: true },
  { id: 'l2', name: 'Old laptop', platform: 'linux', online: false, allow_shell: true },
  { id: 'l3', name: 'Quiet NAS', platform: 'linux', online: true, allow_shell: false },
  { id: 'k1', name: 'Rack KVM', platform: 'nanokvm', online: true, allow_shell: true }
];

const result = (id, name, over = {}) => ({ device_id: id, device_name: name, state: 'done', exit_code: 0, timed_out: false, error: '', stdout: `${name}: ok`, stderr: '', ...over });

async function openScripts(answers = {}) {
  const p = await openPage(env, '/', {
    bridge: {
      answers: {
        account_status: { ok: SIGNED_IN },
        account_devices: { ok: DEVICES },
        account_scripts_call: { ok: { scripts: [], runs: [] } },
        ...answers
      }
    }
  });
  await bootDone(p.page);
  await p.page.locator('[data-nav="scripts"]').first().click();
  await p.page.locator('[data-scripts-view]').waitFor();
  return p;
}

test('computers: no KVM board, reasons and shells, Select all ready and the mixed warning', async () => {
  const p = await openScripts();
  const page = p.page;
  await page.locator('[data-computer="w1"]').waitFor();
  assert.deepEqual(await page.locator('[data-computer]').evaluateAll((els) => els.map((e) => e.dataset.computer)), ['l1', 'w1', 'l2', 'l3']);
  assert.deepEqual(await page.locator('[data-why]').allInnerTexts(), ['bash', 'PowerShell', 'Offline', 'Commands are off']);
  assert.equal(await page.locator('[data-computer="l2"] [data-tick]').isDisabled(), true);
  await page.locator('[data-commands-off]').waitFor();
  await page.locator('[data-all-ready]').click();
  await page.locator('[data-mixed]').waitFor();
  assert.equal(await page.locator('[data-run-button]').innerText(), 'Run on 2 computers');
  await page.locator('[data-all-ready]').click();
  assert.equal(await page.locator('[data-mixed]').count(), 0);
  assert.equal(await page.locator('[data-run-button]').innerText(), 'Run on 0 computers');
  await p.shot('scripts-empty');
  await p.close();
});

test('16,000 characters can run, 16,001 show the too-long text and disable Save and Run', async () => {
  const p = await openScripts();
  const page = p.page;
  await page.locator('[data-computer="l1"] [data-tick]').check();
  await page.locator('[data-body]').fill('x'.repeat(16_000));
  assert.equal(await page.locator('[data-run-button]').isDisabled(), false);
  assert.equal(await page.locator('[data-save]').isDisabled(), false);
  await page.locator('[data-body]').fill('x'.repeat(16_001));
  await page.locator('[data-too-long]').waitFor();
  assert.equal(await page.locator('[data-run-button]').isDisabled(), true);
  assert.equal(await page.locator('[data-save]').isDisabled(), true);
  await p.close();
});

test('a run with an empty name is sent so and shows its first line as title, with its results', async () => {
  const line = `echo ${'a'.repeat(65)}`;
  const run = { id: 'r1', name: '', created_at: '2026-06-01T10:00:00Z', results: [result('l1', 'Build box'), result('w1', 'Office PC', { state: 'failed', exit_code: 1, stdout: '', stderr: 'boom' })] };
  const p = await openScripts({ account_scripts_call: { ok: { run, runs: [{ id: 'r1', name: '', preview: `\n${line}\nmore`, created_at: run.created_at, counts: { done: 1, failed: 1 } }], scripts: [] } } });
  const page = p.page;
  await page.locator('[data-computer="l1"] [data-tick]').check();
  await page.locator('[data-body]').fill(`\n${line}\nmore`);
  await page.locator('[data-run-button]').focus();
  await page.keyboard.press('Enter');
  await page.locator('[data-result="r1"]').waitFor();
  const start = (await p.calls()).find((c) => c.cmd === 'account_scripts_call' && c.args.method === 'POST');
  assert.deepEqual(start.args, { method: 'POST', path: '/v1/scripts/runs', body: { name: '', body: `\n${line}\nmore`, devices: ['l1'], timeout_seconds: 60 } });
  await page.locator('[data-run="r1"]').waitFor();
  const title = await page.locator('[data-run="r1"] [data-run-title]').innerText();
  assert.equal(title, `${line.slice(0, 59)}…`);
  assert.equal(await page.locator('[data-result-entry] [open]').count(), 0);
  assert.equal(await page.locator('details[open]').count(), 2);
  assert.deepEqual(await page.locator('[data-count]').allInnerTexts(), ['1 done', '1 failed']);
  await p.shot('scripts-filled');
  await p.close();
});

test('a refused run shows the server text in the error line', async () => {
  const p = await openScripts({ account_scripts_call: { err: { status: 422, detail: 'Select at least one device.' } } });
  const page = p.page;
  await page.locator('[data-library-error]').waitFor();
  await page.locator('[data-computer="l1"] [data-tick]').check();
  await page.locator('[data-body]').fill('uptime');
  await page.locator('[data-run-button]').click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'account_scripts_call' && c.args.method === 'POST'));
  assert.equal(await page.locator('[data-error]').innerText(), 'Select at least one device.');
  await p.shot('scripts-error');
  await p.close();
});

test('a library that fails to load shows the server text with Retry, which loads it again', async () => {
  const p = await openScripts({ account_scripts_call: { err: { status: 401, detail: 'You are signed out. Sign in again.' } } });
  const page = p.page;
  await page.locator('[data-library-error]').waitFor();
  assert.equal(await page.locator('[data-library-error]').innerText(), 'You are signed out. Sign in again.');
  assert.equal(await page.locator('[data-no-saved]').count(), 0);
  await page.evaluate(() => window.__fake.answer('account_scripts_call', { ok: { scripts: [{ id: 's1', name: 'Disk space', body: 'df -h /', created_at: '', updated_at: '' }], runs: [] } }));
  await page.locator('[data-library-retry]').focus();
  await page.keyboard.press('Enter');
  await page.locator('[data-script="s1"]').waitFor();
  assert.equal(await page.locator('[data-library-error]').count(), 0);
  await p.close();
});
