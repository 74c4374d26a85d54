// The update flow in the main window over the fake shell bridge and its fake updater: the
// Settings "Updates" row, the title-bar control and the update panel.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDoneOnClock, openPage, openSettingsTab, setUp } from './harness.mjs';
import { SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const FOUND = { rid: 7, currentVersion: '0.1.72', version: '0.2.0', date: null, body: 'Faster start-up.' };

// The page runs on a paused clock, so that the background check (3 s after start) never joins
// the checks a test makes.
async function openGeneral(extra = {}, updater = undefined) {
  const p = await openPage(env, '/', {
    clock: 'paused',
    bridge: {
      updater,
      answers: {
        account_status: { ok: SIGNED_IN },
        get_config: { ok: {} },
        go_online: { ok: '418 270 936' },
        auto_connect_target: { ok: null },
        ...extra
      }
    }
  });
  await bootDoneOnClock(p.page);
  await openSettingsTab(p.page, 'general');
  await p.page.locator('[data-row="updates"]').waitFor();
  return p;
}

for (const [why, err, line] of [
  ['the shell has no updater', 'Command plugin:updater|check not found', 'This build does not update itself.'],
  ['the updater fails', 'the update server did not answer', 'The last check failed. Quillory tries again later.']
]) {
  test(`"Check for updates" ends in "${line}" when ${why}`, async () => {
    const p = await openGeneral({ 'plugin:updater|check': { err } });
    await p.page.locator('[data-update-check]').click();
    await p.page.locator('[data-update-status]').waitFor();
    assert.equal(await p.page.locator('[data-update-status]').innerText(), line);
    assert.match(await p.page.locator('[data-row="updates"] .st-desc').innerText(), /Last check: never/);
    await p.close();
  });
}

test('found update: panel with focus inside, progress "x.x / y.y MB (p%)", shown panel stops the pulse', async () => {
  const p = await openGeneral(
    { 'plugin:updater|check': { ok: FOUND }, 'plugin:updater|download': { defer: true } },
    { contentLength: 3_145_728, chunks: [1_048_576, 524_288] }
  );
  await p.page.locator('[data-update-check]').click();
  await p.page.locator('[data-update-status]').waitFor();
  assert.equal(await p.page.locator('[data-update-status]').innerText(), 'Version 0.2.0 is available.');
  assert.equal(await p.page.locator('[data-titlebar] [data-update] .dot.pulse').count(), 1);
  await p.page.locator('[data-update-open]').click();
  await p.page.locator('[data-update-panel]').waitFor();
  assert.equal(await p.page.locator('[data-titlebar] [data-update] .dot.pulse').count(), 0);
  assert.equal(await p.page.locator('[data-notes]').innerText(), 'Faster start-up.');
  const inside = () => p.page.evaluate(() => !!document.activeElement?.closest('[data-testid="update-panel"]'));
  assert.equal(await inside(), true);
  assert.equal(await p.page.evaluate(() => document.activeElement?.hasAttribute('data-close')), false);
  for (let i = 0; i < 6; i++) {
    await p.page.keyboard.press('Tab');
    assert.equal(await inside(), true, 'focus stays in the panel');
  }
  await p.page.locator('[data-primary]').click();
  await p.page.clock.runFor(10); // the fake updater's progress events
  await p.page.waitForFunction(() => document.querySelector('[data-progress-text]')?.textContent.includes('(50%)'));
  assert.equal(await p.page.locator('[data-progress-text]').innerText(), 'Downloading… 1.5 / 3.0 MB (50%)');
  await p.page.evaluate(() => window.__fake.settle('plugin:updater|download', { ok: null }));
  await p.page.clock.runFor(10);
  await p.page.locator('[data-update-panel][data-phase="ready"]').waitFor();
  assert.equal(await p.page.locator('[data-primary]').innerText(), 'Restart to update');
  await p.page.locator('[data-primary]').click();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'plugin:process|restart'));
  const cmds = (await p.calls()).map((c) => c.cmd).filter((c) => c.startsWith('plugin:updater') || c.startsWith('plugin:process'));
  assert.deepEqual(cmds, ['plugin:updater|check', 'plugin:updater|download', 'plugin:updater|install', 'plugin:process|restart']);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without APPIMAGE the hint shows and Download is disabled', async () => {
  const p = await openGeneral({ 'plugin:updater|check': { ok: FOUND }, self_update_possible: { ok: false } });
  await p.page.locator('[data-update-check]').click();
  await p.page.locator('[data-update-open]').click();
  await p.page.locator('[data-no-self-update]').waitFor();
  assert.match(await p.page.locator('[data-no-self-update]').innerText(), /This install can't update itself/);
  assert.equal(await p.page.locator('[data-primary]').isDisabled(), true);
  await p.page.keyboard.press('Escape');
  await p.page.locator('[data-update-panel]').waitFor({ state: 'detached' });
  await p.close();
});
