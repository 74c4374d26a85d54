// The preview gallery: every preview parameter opened in the light and the dark theme, and every
// view of the signed-in preview in both, each page without a console error. The pictures land in
// test-results/ for the design work.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const PARAMETERS = [
  'conns', 'onboarding', 'onboarding=automation', `deeplink=${encodeURIComponent('quillory://connect/123456789')}`, 'portmap=none', 'draw', 'guest', 'guest&ai',
  'vault=locked', 'tunnels', 'tunnels=new', 'orgs', 'shared', 'orgs&shared', 'machineAccess', 'platform=macos', 'platform=windows', 'rec',
  'filesPage', 'boxToast', 'standalone=password', 'standalone=closed', 'chrome=windows', 'chrome=linux', 'scripts'
];
const VIEWS = ['home', 'devices', 'tunnels', 'org', 'connections', 'files', 'agent', 'scripts', 'settings'];
const THEMES = ['light', 'dark'];

const themed = (theme) => `localStorage.setItem('quillory.theme.v1', '${theme}');`;
const fileName = (query) => query.replace(/[^A-Za-z0-9=&-]+/g, '_').replace(/[=&]/g, '-');

async function open(theme, query) {
  const p = await openPage(env, `/?${query}`, { init: themed(theme) });
  await p.page.waitForFunction(() => document.documentElement.dataset.boot === 'done' || document.querySelector('[data-window]:not([data-window="main"])'));
  // the other window kinds (the draw stage, the terminal-only session) have looks of their own
  if (await p.page.locator('[data-window="main"]').count()) assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), theme, query);
  return p;
}

for (const theme of THEMES) {
  test(`every preview parameter in the ${theme} theme`, async () => {
    for (const query of PARAMETERS) {
      const p = await open(theme, query);
      await p.shot(`gallery-${theme}-${fileName(query)}`);
      assert.deepEqual(p.problems, [], query);
      await p.close();
    }
  });

  test(`every view of the signed-in preview in the ${theme} theme`, async () => {
    const p = await open(theme, 'orgs&shared&conns');
    await bootDone(p.page);
    for (const view of VIEWS) {
      await p.page.locator(`[data-nav="${view}"]`).first().click();
      await p.page.locator(`[data-window="main"][data-view="${view}"]`).waitFor();
      await p.shot(`gallery-${theme}-view-${view}`);
    }
    assert.deepEqual(p.problems, []);
    await p.close();
  });
}
