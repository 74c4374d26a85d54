// The onboarding wizard: opened by the preview's permission record at the kind its address names,
// closed for later with "done" recorded; in the shell, where the record is null, nothing opens.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, openSettingsTab, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const stored = (page) => page.evaluate(() => localStorage.getItem('quillory.onboarding.v1'));

test('?onboarding=screen opens the wizard at Screen; a step is picked, explained, "Set up later" records done and Settings opens it again', async () => {
  // signed in (the `orgs` preview), so that no sign-in gate stands before Settings
  const p = await openPage(env, '/?onboarding=screen&orgs');
  const page = p.page;
  await bootDone(page);
  const wizard = page.locator('[data-onboarding]');
  await wizard.waitFor();
  assert.equal(await wizard.locator('[data-onb-page]').textContent(), 'Step 1 of 2 · Share this Mac');
  assert.deepEqual(await wizard.locator('[data-step]').evaluateAll((els) => els.map((e) => e.dataset.step)), ['microphone', 'accessibility', 'screen']);
  assert.match(await wizard.locator('[data-step="screen"]').getAttribute('class'), /\bactive\b/);
  assert.equal(await wizard.locator('[data-primary]').innerText(), 'Allow screen recording');
  assert.match(await wizard.locator('[data-onb-hint]').innerText(), /Privacy & Security › Screen Recording/);

  await wizard.locator('[data-why]').click();
  assert.match(await wizard.locator('[data-why-text]').innerText(), /black picture/);
  // the microphone was never asked: its button asks, and the system prompt is pictured; the explanation folds
  await wizard.locator('[data-step="microphone"]').click();
  assert.equal(await wizard.locator('[data-primary]').innerText(), 'Allow the microphone');
  await wizard.locator('[data-onb-prompt]').waitFor();
  assert.equal(await wizard.locator('[data-why-text]').count(), 0);
  await p.shot('onboarding');

  // asking for the screen: the preview gives it as "restart" a moment later, which the poll sees
  await wizard.locator('[data-step="screen"]').click();
  await wizard.locator('[data-primary]').click();
  await wizard.locator('[data-restart-note]').waitFor();
  assert.match(await wizard.locator('[data-step="screen"]').getAttribute('class'), /\bdone\b/);
  assert.match(await wizard.locator('[data-step="microphone"]').getAttribute('class'), /\bactive\b/);

  assert.equal(await stored(page), null);
  await wizard.locator('[data-later]').click();
  await wizard.waitFor({ state: 'detached' });
  assert.equal(await stored(page), 'done');

  // Settings shows its permissions row while a record exists, and "Set up" opens the wizard again
  await openSettingsTab(page, 'general');
  await page.locator('[data-row="permissions"] [data-permissions]').click();
  await wizard.waitFor();
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('without the parameter the preview opens no wizard', async () => {
  const p = await openPage(env, '/');
  await bootDone(p.page);
  await p.page.locator('[data-nav="settings"]').first().waitFor();
  assert.equal(await p.page.locator('[data-onboarding]').count(), 0);
  assert.equal(await stored(p.page), null);
  await p.close();
});

test('inside the shell a null permission record means one call, no wizard and no storage write', async () => {
  const p = await openPage(env, '/', { bridge: { answers: {} } });
  await bootDone(p.page);
  await p.page.locator('[data-nav="settings"]').first().waitFor();
  const asked = (await p.calls()).filter((c) => c.cmd === 'permissions_status');
  assert.equal(asked.length, 1);
  assert.equal(await p.page.locator('[data-onboarding]').count(), 0);
  assert.equal(await stored(p.page), null);
  await p.close();
});
