// Preview mode (no shell): a detached session lives in a browser pop-up of the main page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, bootDoneOnClock, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

/** On a paused clock: moves it on in 50 ms steps until `locator` is there; never past `limitMs`. */
async function onClock(page, locator, limitMs = 10_000) {
  for (let spent = 0; spent <= limitMs; spent += 50) {
    if ((await locator.count()) > 0) return;
    await page.clock.runFor(50);
  }
  throw new Error(`${locator} not there after ${limitMs} ms of page time`);
}

async function previewSession(clock = false) {
  const p = await openPage(env, '/?tunnels', { clock });
  if (clock) await bootDoneOnClock(p.page);
  else await bootDone(p.page);
  // the preview's signed-in account opens on the Tunnels view
  await p.page.locator('[data-nav="home"]').click();
  await p.page.locator('#home-target').fill('123456789');
  await p.page.locator('[data-connect]').click();
  const detach = p.page.locator('[data-tab="0"] [data-tab-detach]');
  if (clock) await onClock(p.page, detach);
  else await detach.waitFor({ timeout: 15_000 });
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

test('the pop-up takes its payload and returns; a call from another window is ignored; closing it ends the session', async () => {
  // page time stands still unless the test moves it: the closed-pop-up check runs only where the
  // test lets it, right after each close
  const p = await previewSession('paused');
  const { page } = p;
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.locator('[data-tab="0"] [data-tab-detach]').click()]);
  await onClock(page, popup.locator('[data-window="session"] [data-session-view]'));
  await page.locator('[data-tab="0"][data-detached]').waitFor();

  // the main page hands the session back itself: it is not the pop-up of that session
  const taken = await page.evaluate(() =>
    window.__quilloryReattach(window, { session: { playId: 0 }, view: null, selfId: '' })
  );
  assert.equal(taken, false);
  assert.equal(await page.locator('[data-tab="0"][data-detached]').count(), 1);

  // what the main window shows as the pop-up closes itself (once the changes of the closing
  // task have reached the page)
  await popup.evaluate(() => {
    const close = window.close.bind(window);
    window.close = () => {
      const main = window.opener;
      queueMicrotask(() => (main.__detachedAtClose = main.document.querySelectorAll('[data-tab="0"][data-detached]').length));
      close();
    };
  });
  // the click closes the pop-up: it runs in a task of its own after this script has answered (a
  // message task, which the paused clock does not hold)
  await Promise.all([
    popup.waitForEvent('close'),
    popup.evaluate(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => document.querySelector('[data-return-main]').click();
      c.port2.postMessage(null);
    })
  ]);
  // the session was taken back before the pop-up closed, so the checks that see it closed keep it
  assert.equal(await page.evaluate(() => window.__detachedAtClose), 0);
  await page.clock.runFor(2_000);
  await page.locator('[data-tab="0"]:not([data-detached])').waitFor();
  assert.equal(await page.locator('[data-tab="0"] [role="tab"]').getAttribute('aria-selected'), 'true');

  const [again] = await Promise.all([page.waitForEvent('popup'), page.locator('[data-tab="0"] [data-tab-detach]').click()]);
  await onClock(page, again.locator('[data-session-view]'));
  await again.close();
  await page.clock.runFor(500);
  await page.locator('[data-tab="0"]').waitFor({ state: 'detached' });
  await p.close();
});

test('a session window without its opener says so', async () => {
  const p = await openPage(env, '/?session=4');
  await p.page.locator('[data-session-window-error]', { hasText: 'The original session window is unavailable.' }).waitFor();
  assert.equal(await p.page.locator('[data-moving]').count(), 1);
  await p.close();
});
