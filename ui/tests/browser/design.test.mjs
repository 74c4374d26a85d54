// The base style sheet in Chromium: a gallery of the core classes in each look, the token sets
// of the root attributes, paused animations, reduced motion, and preferences followed across
// pages of one profile.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const GALLERY = `
<div class="window" data-gallery><div class="content"><div class="qy-page">
  <div class="qy-page-head"><div class="qy-page-head-text"><div class="qy-kicker">Kicker</div><h1>Page title</h1><p>Description of the view.</p></div>
    <div class="qy-page-head-actions"><button class="btn">Button</button><button class="btn btn-primary">Primary</button></div></div>
  <div class="card" style="display:flex;gap:8px;flex-wrap:wrap;align-items:center">
    <button class="btn btn-sm">Small</button><button class="btn btn-lg">Large</button><button class="btn btn-quiet">Quiet</button>
    <button class="btn btn-danger">Danger</button><button class="btn btn-danger-quiet">Danger quiet</button><button class="btn" disabled>Disabled</button>
    <button class="qy-link">Link</button><button class="icon-btn">+</button><button class="icon-btn on">*</button>
    <span class="qy-icon-group"><button class="icon-btn">a</button><button class="icon-btn">b</button></span>
    <span class="badge"><span class="dot"></span>Badge</span><span class="badge online"><span class="dot"></span>Online</span>
    <span class="badge wait">Wait</span><span class="badge bad">Bad</span><span class="badge stream">Stream</span><span class="badge accent">Accent</span>
    <span class="spin" data-spin style="display:inline-block">◌</span>
  </div>
  <div class="qy-surface" style="margin-top:14px"><div class="qy-surface-head"><span class="qy-surface-title">Surface</span><span class="qy-surface-sub">sub line</span></div>
    <div class="qy-surface-body">
      <div class="srow"><div class="st"><b>Setting</b><p>What the setting does.</p></div><button class="toggle on"><span class="knob"></span></button></div>
      <div class="srow"><div class="st"><b>Segments</b></div><div class="seg"><button class="active">One</button><button>Two</button></div></div>
      <div class="srow"><label class="qy-label">Field</label><div class="field"><input placeholder="Type here"></div><select class="qy-select"><option>Choice</option></select></div>
    </div></div>
  <div style="display:flex;gap:14px;margin-top:14px">
    <div class="device-tile"><div class="qy-tile">PC</div><div>Device tile</div></div>
    <div class="qy-note is-warn">A warning note</div><div class="qy-note is-bad" role="alert">An error note</div>
  </div>
  <div class="qy-empty" style="margin-top:14px"><div class="qy-tile lg">∅</div><div class="qy-empty-title">Nothing here</div><p class="qy-empty-text">Text.</p></div>
  <div class="qy-menu" style="margin-top:14px;width:240px"><button class="qy-menu-item">Item</button><button class="qy-menu-item on">On</button><div class="qy-menu-sep"></div><button class="qy-menu-item danger">Danger</button></div>
  <div class="modal" role="dialog" data-dialog style="margin-top:14px" class="card">Dialog</div>
</div></div></div>`;

async function gallery(env) {
  const p = await openPage(env, '/');
  await bootDone(p.page);
  await p.page.evaluate((html) => (document.body.innerHTML = html), GALLERY);
  return p;
}

const setRoot = (page, attrs) =>
  page.evaluate((a) => {
    const root = document.documentElement;
    for (const [k, v] of Object.entries(a)) v === null ? root.removeAttribute(k) : root.setAttribute(k, v);
  }, attrs);

const token = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
/** Waits until a computed style reaches its value (transitions of colours and shadows run first). */
const reaches = (page, selector, prop, want) =>
  page
    .waitForFunction(([s, pr, w]) => getComputedStyle(document.querySelector(s))[pr] === w, [selector, prop, want], { timeout: 2000 })
    .then(
      () => true,
      async () => style(page, selector, prop)
    );
const style = (page, selector, prop) => page.evaluate(([s, pr]) => getComputedStyle(document.querySelector(s))[pr], [selector, prop]);

test('gallery of the core classes in light, dark, gaming and software painting', async () => {
  const p = await gallery(env);
  const looks = [
    ['light', { 'data-theme': 'light' }],
    ['dark', { 'data-theme': 'dark' }],
    ['gaming', { 'data-theme': 'light', 'data-gaming': '' }],
    ['sw-ui', { 'data-gaming': null, 'data-sw-ui': 'true' }]
  ];
  for (const [name, attrs] of looks) {
    await setRoot(p.page, attrs);
    // let the colour transitions end before the picture
    await p.page.evaluate(() =>
      Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})))
    );
    await p.shot(`design-${name}`);
  }
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('root attributes switch the token sets', async () => {
  const p = await gallery(env);
  const page = p.page;
  assert.equal(await token(page, '--bg'), '#f6f7fb');
  await setRoot(page, { 'data-theme': 'dark' });
  assert.equal(await style(page, 'body', 'color'), 'rgb(232, 241, 243)');
  assert.equal(await style(page, '.content', 'backgroundColor'), 'rgb(6, 21, 36)');
  await setRoot(page, { 'data-theme': 'light', 'data-gaming': '' });
  assert.equal(await token(page, '--accent'), 'oklch(62% .15 215)');
  assert.equal(await style(page, '.qy-link', 'color'), 'oklch(0.5 0.15 215)');
  await setRoot(page, { 'data-theme': 'dark' });
  assert.equal(await token(page, '--accent-text'), 'oklch(82% .11 215)');
  await setRoot(page, { 'data-gaming': null, 'data-theme': 'light' });
  assert.equal(await token(page, '--accent-text'), '#085b68');
  // software painting: flat fills, no soft shadows, dialogs without animation
  assert.notEqual(await style(page, '.card', 'boxShadow'), 'none');
  assert.equal(await style(page, '[data-dialog]', 'animationName'), 'quillory-modal-in');
  await setRoot(page, { 'data-sw-ui': 'false' });
  assert.notEqual(await style(page, '.card', 'boxShadow'), 'none');
  await setRoot(page, { 'data-sw-ui': 'true' });
  assert.equal(await style(page, '.card', 'boxShadow'), 'none');
  assert.equal(await reaches(page, '.btn-primary', 'boxShadow', 'none'), true);
  assert.equal(await style(page, '.btn-primary', 'backgroundImage'), 'none');
  assert.equal(await style(page, '[data-dialog]', 'animationName'), 'none');
  // native video over the page: every animation pauses, and resumes
  assert.equal(await style(page, '[data-spin]', 'animationPlayState'), 'running');
  await setRoot(page, { 'data-occluded': '' });
  assert.equal(await style(page, '[data-spin]', 'animationPlayState'), 'paused');
  await setRoot(page, { 'data-occluded': null });
  assert.equal(await style(page, '[data-spin]', 'animationPlayState'), 'running');
  await p.close();
});

test('reduced motion: transitions last 0.01 ms and dialogs do not animate', async () => {
  const p = await gallery(env);
  assert.equal(await style(p.page, '.btn', 'transitionDuration').then((d) => d.split(',')[0].trim()), '0.14s');
  await p.page.emulateMedia({ reducedMotion: 'reduce' });
  const d = await style(p.page, '.btn', 'transitionDuration');
  for (const part of d.split(',')) assert.equal(part.trim(), '1e-05s');
  assert.equal(await style(p.page, '[data-dialog]', 'animationName'), 'none');
  assert.equal(await style(p.page, '.badge.online .dot', 'animationName'), 'none');
  assert.equal(await style(p.page, '[data-spin]', 'animationName'), 'spin');
  await p.close();
});

test('the font tokens name the three families first', async () => {
  const p = await gallery(env);
  const q = (s) => s.replaceAll("'", '"');
  assert.match(q(await token(p.page, '--font-sans')), /^"Inter Variable", "Inter",/);
  assert.match(q(await token(p.page, '--font-display')), /^"Space Grotesk Variable", "Space Grotesk", "Inter Variable",/);
  assert.match(q(await token(p.page, '--font-mono')), /^"JetBrains Mono Variable", "JetBrains Mono",/);
  assert.match(await style(p.page, 'h1', 'fontFamily'), /Space Grotesk Variable/);
  await p.close();
});

test('a preference saved in one page reaches a second page of the same profile', async () => {
  const main = await openPage(env, '/', { bridge: {} });
  await bootDone(main.page);
  await main.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_controller_order'));
  const other = await main.page.context().newPage();
  await other.goto(env.server.url + '/?session=3');
  await other.evaluate(() =>
    localStorage.setItem('quillory.ui.v1', JSON.stringify({ controllerOrder: ['pad-b', 'pad-a'], statsHud: true }))
  );
  await main.page.waitForFunction(() =>
    window.__fake.calls.some((c) => c.cmd === 'set_controller_order' && JSON.stringify(c.args.order) === '["pad-b","pad-a"]')
  );
  await other.close();
  await main.close();
});
