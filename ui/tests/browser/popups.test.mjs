// Preview mode (no shell): a detached session lives in a browser pop-up of the main page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

async function previewSession() {
  const p = await openPage(env, '/?tunnels');
  await bootDone(p.page);
  // the preview's signed-in account opens on the Tunnels view
  await p.page.locator('[data-nav="home"]').click();
  await p.page.locator('#home-target').fill('123456789');
  await p.page.locator('[data-connect]').click();
  await p.page.locator('[data-tab="0"] [data-tab-detach]').waitFor({ timeout: 15_000 });
  return p;
}

test('a blocked pop-up fails the detach with its text', async () => {
  const p = await previewSession();
  await p.page.evaluate(() => (window.open = () => null));
  await p.page.locator('[data-tab="0"] [data-tab-detach]').click();
  const note = p.page.locator('[data-detach-error][role="alert"]');
  await note.waitFor();
  assert.equal(await note.innerText(), 'Allow pop-up windows to detach this session.');
  assert.equal(await p.page.locator('[data-tab="0"][data-detached]').count(), 0);
  await p.close();
});

test('the pop-up takes its payload and returns; a message from another window is ignored; closing it ends the session', async () => {
  const p = await previewSession();
  const { page } = p;
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.locator('[data-tab="0"] [data-tab-detach]').click()]);
  await popup.locator('[data-window="session"] [data-session-view]').waitFor();
  await page.locator('[data-tab="0"][data-detached]').waitFor();

  // the main page itself posts the message: not the pop-up of that session
  // messages are handled in order: once the marker arrives the first one has been handled
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const marker = (e) => e.data === 'marker' && (window.removeEventListener('message', marker), resolve());
        window.addEventListener('message', marker);
        window.postMessage({ type: 'session-reattached', payload: { session: { playId: 0 }, view: null } }, location.origin);
        window.postMessage('marker', location.origin);
      })
  );
  assert.equal(await page.locator('[data-tab="0"][data-detached]').count(), 1);

  await Promise.all([popup.waitForEvent('close'), popup.locator('[data-return-main]').click()]);
  await page.locator('[data-tab="0"]:not([data-detached])').waitFor();
  assert.equal(await page.locator('[data-tab="0"] [role="tab"]').getAttribute('aria-selected'), 'true');

  const [again] = await Promise.all([page.waitForEvent('popup'), page.locator('[data-tab="0"] [data-tab-detach]').click()]);
  await again.locator('[data-session-view]').waitFor();
  await again.close();
  await page.locator('[data-tab="0"]').waitFor({ state: 'detached' });
  await p.close();
});

test('a session window without its opener says so', async () => {
  const p = await openPage(env, '/?session=4');
  await p.page.locator('[data-session-window-error]', { hasText: 'The original session window is unavailable.' }).waitFor();
  assert.equal(await p.page.locator('[data-moving]').count(), 1);
  await p.close();
});
