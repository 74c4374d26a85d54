// Boot of the main window in an ordinary browser (preview mode) and the shell-like serving.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

test('the main window shows the splash, then the frame', async () => {
  const p = await openPage(env, '/');
  const splash = p.page.locator('[data-splash]');
  await splash.waitFor({ state: 'visible' });
  assert.equal(await splash.locator('.quillory-mark').getAttribute('width'), '76');
  assert.equal((await splash.innerText()).trim(), 'Quillory');
  await p.shot('main-splash');
  await bootDone(p.page);
  assert.equal(await splash.count(), 0);
  const frame = p.page.locator('[data-window="main"]');
  assert.equal(await frame.getAttribute('data-view'), 'home');
  assert.ok(await frame.locator('[data-drag-region]').isVisible());
  await p.shot('main-frame');
  const root = await p.page.evaluate(() => ({ lang: document.documentElement.lang, theme: document.documentElement.dataset.theme }));
  assert.deepEqual(root, { lang: 'en', theme: 'light' });
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a client-side address falls back to the single page', async () => {
  const p = await openPage(env, '/settings');
  await p.page.locator('[data-window="main"]').waitFor();
  assert.deepEqual(await p.violations(), []);
  await p.close();
});

test('the build stamp is served as itself', async () => {
  const res = await fetch(env.server.url + '/_app/version.json');
  assert.match(res.headers.get('content-type'), /application\/json/);
  assert.match((await res.json()).version, /^\d+$/);
  const page = await fetch(env.server.url + '/no/such/file.js');
  assert.match(await page.text(), /<div style="display: contents">/);
});

test('preview queries choose the first view', async () => {
  for (const [query, view] of [
    ['?tunnels', 'tunnels'],
    ['?scripts', 'scripts'],
    ['?orgs', 'org'],
    ['?filesPage', 'files']
  ]) {
    const p = await openPage(env, '/' + query);
    assert.equal(await p.page.locator('[data-window="main"]').getAttribute('data-view'), view, query);
    await p.close();
  }
});

test('pages are served with the policy and the digest of the inline start-up script', async () => {
  const res = await fetch(env.server.url + '/');
  const policy = res.headers.get('content-security-policy');
  assert.equal(policy, env.server.policy);
  assert.match(policy, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'; style-src 'self' 'unsafe-inline'; /);
  assert.match(policy, /; connect-src 'self' ws:\/\/127\.0\.0\.1:\*; /);
});
