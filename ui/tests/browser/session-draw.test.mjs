// Drawing on the host's screen from a session window: the layer over the in-page video, its
// toolbar and the messages it sends, over the fake shell bridge with a loopback relay double.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TOKEN, openPage, relaySession, withRelayDouble } from './harness.mjs';
import { picture, showKeyFrame } from './picture.mjs';

const PLAY = 31;

const suite = withRelayDouble(TOKEN);

async function openWithVideo() {
  const session = relaySession(suite);
  const p = await openPage(suite.env, `/?session=${PLAY}`, { bridge: { answers: { detached_session: { ok: { session } } } } });
  await showKeyFrame(p.page, suite.relay);
  return { p, ...(await picture(p.page)) };
}

const sentMsgs = async (p) => (await p.calls()).filter((c) => c.cmd === 'annot_send').map((c) => c.args.msg);
const strokeMsgs = async (p) => (await sentMsgs(p)).filter((m) => m.AnnotStroke).map((m) => m.AnnotStroke);

async function waitForMsgs(p, fn) {
  for (;;) {
    const msgs = await sentMsgs(p);
    if (fn(msgs)) return msgs;
    await p.page.waitForTimeout(25);
  }
}

test('drawing: letterbox presses start nothing, a highlighter stroke is sent and painted at 0.38, Escape stops', async () => {
  const { p, pic, at } = await openWithVideo();
  await p.page.locator('[data-bar="draw"]').click();
  await p.page.locator('[data-draw-layer][data-on]').waitFor();
  assert.equal(await p.page.locator('[data-bar="draw"]').getAttribute('aria-pressed'), 'true');
  await waitForMsgs(p, (m) => m.some((x) => x.AnnotFade === false));

  // a press on the letterbox bar beside the picture
  await p.page.mouse.move(pic.x / 2, pic.y + pic.h / 2);
  await p.page.mouse.down();
  await p.page.mouse.move(pic.x / 2, pic.y + pic.h / 3);
  await p.page.mouse.up();

  await p.page.locator('[data-draw-color="#ffcc00"]').click();
  await p.page.locator('[data-draw-width="thick"]').click();
  await p.page.locator('[data-draw-tool="1"]').click();
  const from = at(0.2, 0.5);
  const to = at(0.6, 0.5);
  await p.page.mouse.move(from.x, from.y);
  await p.page.mouse.down();
  await p.page.mouse.move(to.x, to.y, { steps: 12 });
  await p.page.mouse.up();
  const msgs = await waitForMsgs(p, (m) => m.some((x) => x.AnnotStroke?.done));
  const strokes = msgs.filter((m) => m.AnnotStroke).map((m) => m.AnnotStroke);
  assert.ok(strokes.every((s) => s.id === 1), 'the letterbox press started no stroke');
  const final = strokes.find((s) => s.done);
  assert.deepEqual([final.color, final.width, final.tool, final.chunk, final.chunks], [0xffcc00, 21, 1, 0, 1]);
  assert.ok(Math.abs(final.pts[0] - 0.2 * 65535) <= 400 && Math.abs(final.pts[1] - 0.5 * 65535) <= 400, JSON.stringify(final.pts.slice(0, 2)));

  // the layer's own canvas: the yellow stroke at 38 % over nothing
  await p.page.waitForFunction(() => document.querySelector('[data-draw-undo]') && !document.querySelector('[data-draw-undo]').disabled);
  const mid = at(0.4, 0.5);
  const pixel = await p.page.evaluate(([x, y]) => {
    const c = document.querySelector('canvas[data-draw-canvas]');
    const r = c.getBoundingClientRect();
    const k = c.width / r.width;
    return [...c.getContext('2d').getImageData(Math.round((x - r.left) * k), Math.round((y - r.top) * k), 1, 1).data];
  }, [mid.x, mid.y]);
  // premultiplied storage rounds the colour a little
  [255, 204, 0].forEach((v, i) => assert.ok(Math.abs(pixel[i] - v) <= 2, `pixel ${pixel}`));
  assert.ok(Math.abs(pixel[3] - 0.38 * 255) <= 2, `alpha ${pixel[3]}`);
  await p.shot('session-draw');

  // the toolbar from the keyboard: the arrow tool, then undo
  await p.page.locator('[data-draw-tool="2"]').focus();
  await p.page.keyboard.press('Enter');
  assert.equal(await p.page.locator('[data-draw-tool="2"]').getAttribute('aria-pressed'), 'true');
  await p.page.locator('[data-draw-undo]').focus();
  await p.page.keyboard.press('Space');
  await waitForMsgs(p, (m) => m.filter((x) => x.AnnotUndo?.id === 1).length === 2);
  assert.equal(await p.page.locator('[data-draw-undo]').isDisabled(), true);

  await p.page.keyboard.press('Escape');
  await p.page.locator('[data-draw-toolbar]').waitFor({ state: 'detached' });
  assert.equal(await p.page.locator('[data-draw-layer][data-on]').count(), 0);
  assert.equal(await p.page.locator('[data-bar="draw"]').getAttribute('aria-pressed'), 'false');
  assert.ok((await strokeMsgs(p)).length > 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});

/** The alpha of the drawing layer's pixel at a relative point of the fitted 16:9 stage picture. */
function layerPixelAt(page, x, y) {
  return page.evaluate(
    ([rx, ry]) => {
      const c = document.querySelector('canvas[data-draw-canvas]');
      const r = c.getBoundingClientRect();
      const s = Math.min(r.width / 1920, r.height / 1080);
      const left = (r.width - 1920 * s) / 2;
      const top = (r.height - 1080 * s) / 2;
      const k = c.width / r.width;
      return [...c.getContext('2d').getImageData(Math.round((left + rx * 1920 * s) * k), Math.round((top + ry * 1080 * s) * k), 1, 1).data];
    },
    [x, y]
  );
}

test('the draw preview: the sample strokes over the stage, toolbar on red pen thin; draw=off stops after them', async () => {
  const p = await openPage(suite.env, '/?draw');
  const logged = [];
  p.page.on('console', (m) => m.text().startsWith('annot_send') && logged.push(m.text()));
  await p.page.locator('[data-window="draw"][data-drawing="on"] [data-draw-toolbar]').waitFor();
  assert.equal(await p.page.locator('[data-draw-color="#ff3b30"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await p.page.locator('[data-draw-tool="0"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await p.page.locator('[data-draw-width="thin"]').getAttribute('aria-pressed'), 'true');
  await p.page.waitForFunction(() => {
    const c = document.querySelector('canvas[data-draw-canvas]');
    return c && c.width > 1 && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
  });
  // the highlighter line at y 0.62 and the pen circle's left edge at (0.19, 0.36)
  const highlight = await layerPixelAt(p.page, 0.29, 0.62);
  assert.ok(Math.abs(highlight[3] - 0.38 * 255) <= 2, `highlighter ${highlight}`);
  const pen = await layerPixelAt(p.page, 0.19, 0.36);
  assert.deepEqual(pen, [255, 59, 48, 255]);
  assert.deepEqual(await p.page.locator('[data-draw-undo]').isDisabled(), false);
  await p.shot('draw-preview');
  assert.deepEqual(p.problems, []);
  await p.close();

  const off = await openPage(suite.env, '/?draw=off');
  await off.page.waitForFunction(() => {
    const c = document.querySelector('canvas[data-draw-canvas]');
    return c && c.width > 1 && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0);
  });
  assert.equal(await off.page.locator('[data-window="draw"]').getAttribute('data-drawing'), 'off');
  assert.equal(await off.page.locator('[data-draw-toolbar]').count(), 0);
  await off.close();
});
