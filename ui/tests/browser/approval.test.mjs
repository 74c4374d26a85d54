// The approval window as the backend opens it (start-script global `__APPROVE__`), over the fake
// shell bridge, on Playwright's controlled clock.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const open = (request, answers = {}) =>
  openPage(env, '/', { clock: 'paused', viewport: { width: 400, height: 300 }, bridge: { globals: { __APPROVE__: request }, answers } });

const decisions = async (p) => (await p.calls()).filter((c) => c.cmd === 'respond_request').map((c) => c.args);
const closes = async (p) => (await p.calls()).filter((c) => c.cmd === 'plugin:window|close').length;
/** Waits for the window to close itself; its decisions then. */
const closedWith = async (p) => {
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'plugin:window|close'));
  return decisions(p);
};
/** Clicks through the page, so that a disabled button is clicked as a user would: nothing happens. */
const press = (p, selector) => p.page.evaluate((s) => document.querySelector(s).click(), selector);

test('Allow does nothing in the first second, Deny works at once', async () => {
  const p = await open({ id: 11, peer: '123456789', pw: 'wait' });
  await p.page.locator('[data-window="approval"]').waitFor();
  assert.equal(await p.page.locator('[data-peer]').innerText(), '123 456 789');
  assert.equal(await p.page.locator('[data-pw-line]').getAttribute('data-pw-line'), 'none');
  await press(p, '[data-allow]');
  await press(p, '[data-allow-view-only]');
  assert.deepEqual(await decisions(p), []);
  await p.shot('approval-window');
  await press(p, '[data-deny]');
  assert.deepEqual(await closedWith(p), [{ id: 11, allow: false, viewOnly: false }]);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the countdown starts at "Deny (30)" and denies at 0, closing its window', async () => {
  const p = await open({ id: 12, peer: '192.168.1.40:51820', pw: 'wait' });
  const deny = p.page.locator('[data-deny]');
  await deny.waitFor();
  assert.equal((await deny.innerText()).trim(), 'Deny (30)');
  assert.equal(await p.page.locator('[data-peer]').innerText(), '192.168.1.40:51820');
  await p.page.clock.runFor(10_000);
  assert.equal((await deny.innerText()).trim(), 'Deny (20)');
  assert.deepEqual(await decisions(p), []);
  await p.page.clock.runFor(20_000);
  assert.deepEqual(await closedWith(p), [{ id: 12, allow: false, viewOnly: false }]);
  assert.equal(await deny.isDisabled(), true);
  await p.close();
});

test("a wrong password of the viewer says so and starts the countdown over; another window's is ignored", async () => {
  const p = await open({ id: 16, peer: '123456789', pw: 'wait' });
  const deny = p.page.locator('[data-deny]');
  await deny.waitFor();
  await p.page.waitForFunction(() => window.__fake.listeners('approve-pw') > 0);
  await p.page.clock.runFor(20_000);
  assert.equal((await deny.innerText()).trim(), 'Deny (10)');
  await p.page.evaluate(() => window.__fake.emit('approve-pw', { id: 99, pw: 'bad' }));
  await p.page.clock.runFor(1_000);
  assert.equal((await deny.innerText()).trim(), 'Deny (9)');
  assert.equal(await p.page.locator('[data-pw-line]').getAttribute('data-pw-line'), 'none');
  await p.page.evaluate(() => window.__fake.emit('approve-pw', { id: 16, pw: 'bad' }));
  await p.page.locator('[data-pw-line="bad"]', { hasText: 'Wrong password entered' }).waitFor();
  assert.equal((await deny.innerText()).trim(), 'Deny (30)');
  await p.shot('approval-window-wrong-password');
  // past the first 30 s: still asking
  await p.page.clock.runFor(25_000);
  assert.equal((await deny.innerText()).trim(), 'Deny (5)');
  assert.deepEqual(await decisions(p), []);
  await p.page.clock.runFor(5_000);
  assert.deepEqual(await closedWith(p), [{ id: 16, allow: false, viewOnly: false }]);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('Allow view-only sends viewOnly true; Allow then a quick Deny send one decision', async () => {
  const p = await open({ id: 13, peer: 'Lee', pw: 'link' });
  await p.page.locator('[data-window="approval"]').waitFor();
  assert.equal(await p.page.locator('[data-pw-line]').getAttribute('data-pw-line'), 'link');
  assert.match(await p.page.locator('[data-pw-line]').innerText(), /This device opened a session link that you shared/);
  await p.shot('approval-window-link');
  await p.page.clock.runFor(1_000);
  await p.page.locator('[data-window="approval"][data-armed="true"]').waitFor();
  await p.page.locator('[data-allow-view-only]').click();
  assert.deepEqual(await closedWith(p), [{ id: 13, allow: true, viewOnly: true }]);
  await p.close();

  const q = await open({ id: 14, peer: 'Lee', pw: 'link' }, { respond_request: { ok: null, delayMs: 50 } });
  await q.page.locator('[data-window="approval"]').waitFor();
  await q.page.clock.runFor(1_000);
  await q.page.locator('[data-window="approval"][data-armed="true"]').waitFor();
  await q.page.evaluate(() => {
    document.querySelector('[data-allow]').click();
    document.querySelector('[data-deny]').click();
  });
  await q.page.clock.runFor(100);
  assert.deepEqual(await closedWith(q), [{ id: 14, allow: true, viewOnly: false }]);
  assert.equal(await closes(q), 1);
  await q.close();
});

test('a failing respond_request still closes the window', async () => {
  const p = await open({ id: 15, peer: 'Lee' }, { respond_request: { err: 'no such request' } });
  await p.page.locator('[data-deny]').click();
  assert.deepEqual(await closedWith(p), [{ id: 15, allow: false, viewOnly: false }]);
  await p.close();
});

test('a viewer known by its address shows the name and id it claims as text, marked not verified', async () => {
  const p = await open({ id: 17, peer: '10.81.0.3:58111', pw: 'wait', name: '<img src=x onerror="window.__pwned=1">vm', device: '123 456 789' });
  await p.page.locator('[data-claim-name]').waitFor();
  assert.equal(await p.page.locator('[data-claim-name]').innerText(), '<img src=x onerror="window.__pwned=1">vm');
  assert.equal(await p.page.locator('[data-claim-name] img').count(), 0);
  assert.equal(await p.page.locator('[data-peer]').innerText(), '123 456 789');
  assert.equal(
    (await p.page.locator('[data-claim-note]').innerText()).replace(/\s+/g, ' ').trim(),
    'Not verified: what the device says about itself · from 10.81.0.3:58111'
  );
  assert.equal(await p.page.evaluate(() => window.__pwned ?? null), null);
  await p.close();
});
