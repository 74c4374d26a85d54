// The controllers page of the Settings view over the fake shell bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, openSettingsTab, setUp } from './harness.mjs';
import { SIGNED_IN } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const pad = (uuid, index, connected = true) => ({ index, uuid, name: `Pad ${uuid}`, kind: 'Xbox', label: 'Xbox', connected });

async function openControllers({ list = [], prefs = null, extra = {} } = {}) {
  const p = await openPage(env, '/', {
    bridge: {
      answers: {
        account_status: { ok: SIGNED_IN },
        get_config: { ok: {} },
        go_online: { ok: '418 270 936' },
        auto_connect_target: { ok: null },
        controllers: { ok: list },
        ...extra
      }
    }
  });
  if (prefs) {
    await p.page.evaluate((v) => localStorage.setItem('quillory.ui.v1', JSON.stringify(v)), prefs);
    await p.page.reload();
  }
  await bootDone(p.page);
  await openSettingsTab(p.page, 'controllers');
  await p.page.locator('[data-controllers]').waitFor();
  return p;
}

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);
const storedPrefs = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('quillory.ui.v1') ?? '{}'));

test('none attached: 0/0 and "No controllers detected."; a new one comes within 2 s, last, saved and pushed', async () => {
  const p = await openControllers({ prefs: { controllerOrder: ['old'] } });
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'controllers'));
  assert.equal(await p.page.locator('[data-count]').innerText(), '0/0');
  assert.equal(await p.page.locator('[data-none]').innerText(), 'No controllers detected.');
  await p.page.evaluate((l) => window.__fake.answer('controllers', { ok: l }), [pad('n1', 0)]);
  const t0 = Date.now();
  await p.page.locator('[data-pad="n1"]').waitFor();
  assert.ok(Date.now() - t0 < 2_500);
  assert.equal(await p.page.locator('[data-count]').innerText(), '1/1');
  assert.equal(await p.page.locator('[data-pad="n1"] [data-slot]').innerText(), 'Player 2');
  assert.deepEqual((await storedPrefs(p)).controllerOrder, ['old', 'n1']);
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_controller_order' && c.args.order.length === 2));
  assert.deepEqual((await callsOf(p, 'set_controller_order')).at(-1).args, { order: ['old', 'n1'] });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('A, B, C with only C attached: Player 3, ▲ makes it Player 2; first ▲ and last ▼ do nothing', async () => {
  const p = await openControllers({ list: [pad('c', 0)], prefs: { controllerOrder: ['a', 'b', 'c'] } });
  const slot = p.page.locator('[data-pad="c"] [data-slot]');
  await p.page.locator('[data-pad="c"]').waitFor();
  assert.equal(await slot.innerText(), 'Player 3');
  await p.page.locator('[data-pad="c"] [data-down]').click();
  assert.equal(await slot.innerText(), 'Player 3');
  assert.deepEqual((await storedPrefs(p)).controllerOrder, ['a', 'b', 'c']);
  await p.page.locator('[data-pad="c"] [data-up]').click();
  assert.equal(await slot.innerText(), 'Player 2');
  assert.deepEqual((await storedPrefs(p)).controllerOrder, ['a', 'c', 'b']);
  await p.page.locator('[data-pad="c"] [data-up]').click();
  await p.page.locator('[data-pad="c"] [data-up]').click();
  assert.equal(await slot.innerText(), 'Player 1');
  assert.deepEqual((await storedPrefs(p)).controllerOrder, ['c', 'a', 'b']);
  await p.close();
});

test('"off" disables Test; three quick emulation changes send the first and third; the stored value sends nothing', async () => {
  const p = await openControllers({ list: [pad('u1', 0)], extra: { set_controller_emulation: { defer: true } } });
  await p.page.locator('[data-pad="u1"]').waitFor();
  const test_ = p.page.locator('[data-pad="u1"] [data-test]');
  assert.equal(await test_.isDisabled(), false);
  await p.page.locator('[data-pad="u1"] [data-rumble] [data-value="off"]').click();
  assert.equal(await test_.isDisabled(), true);
  await p.page.locator('[data-pad="u1"] [data-rumble] [data-value="weak"]').click();
  assert.equal(await test_.isDisabled(), false);
  await test_.click();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'test_controller_rumble'));

  // the start-up push of the empty map is in flight: let it end first
  await p.page.waitForFunction(() => window.__fake.waiting('set_controller_emulation') >= 1);
  while (await p.page.evaluate(() => window.__fake.settle('set_controller_emulation', { ok: null })));
  await p.page.waitForTimeout(100);
  const before = (await callsOf(p, 'set_controller_emulation')).length;
  for (const v of ['xbox', 'ds4', 'auto']) await p.page.locator(`[data-pad="u1"] [data-emulation] [data-value="${v}"]`).click();
  await p.page.waitForFunction(() => window.__fake.waiting('set_controller_emulation') === 1);
  await p.page.evaluate(() => window.__fake.settle('set_controller_emulation', { ok: null }));
  await p.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'set_controller_emulation').length === n + 2, before);
  await p.page.evaluate(() => window.__fake.settle('set_controller_emulation', { ok: null }));
  const sent = (await callsOf(p, 'set_controller_emulation')).slice(before).map((c) => c.args.map);
  assert.deepEqual(sent, [{ u1: 'xbox' }, { u1: 'auto' }]);
  await p.page.locator('[data-pad="u1"] [data-emulation] [data-value="auto"]').click();
  await p.page.waitForTimeout(200);
  assert.equal((await callsOf(p, 'set_controller_emulation')).length, before + 2);
  await p.close();
});
