// The host restart flow in the main window over the fake shell bridge, on a paused page clock:
// the dialog from the session menu, its refusals, and the notice that follows the host.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TOKEN, bootDoneOnClock, emit, openPage, withRelayDouble } from './harness.mjs';
import { HOST, PLAY, SIGNED_IN } from './frame-fixtures.mjs';


const suite = withRelayDouble(TOKEN);

const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);

async function sessionWithMenu(answers = {}) {
  const play = { ...PLAY, ws_port: suite.relay.port, ws_token: TOKEN };
  const p = await openPage(suite.env, '/', {
    clock: 'paused',
    bridge: { answers: { account_status: { ok: SIGNED_IN }, ...HOST, start_remote_play: { ok: play }, ...answers } }
  });
  await bootDoneOnClock(p.page);
  await p.page.waitForFunction(() => window.__fake.listeners('open-screen') > 0);
  await emit(p.page, 'open-screen', { id: '123456789', name: 'Office' });
  await p.page.locator('[data-layer="0"] [data-session-bar]').waitFor();
  return p;
}

async function openDialog(p) {
  await p.page.locator('[data-session-gear]').click();
  await p.page.locator('[data-session-menu] [data-menu-item="restartHost"]').click();
  const dialog = p.page.getByRole('dialog', { name: 'Restart the host?' });
  await dialog.waitFor();
  return dialog;
}

test('a host that refuses keeps the dialog open with its text; no answer in 10 s reads restart.noAnswer', async () => {
  const p = await sessionWithMenu();
  const { page } = p;
  const dialog = await openDialog(p);
  assert.match(await dialog.innerText(), /Office restarts in about 5 seconds/);
  await dialog.locator('[data-restart-confirm]').click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'host_restart'));
  assert.equal(await dialog.locator('[data-restart-confirm]').innerText(), 'Asking the host…');
  await page.waitForFunction(() => window.__fake.listeners('play-restart') > 0);
  await emit(page, 'play-restart', [PLAY.id, 'The system refused it (logind).', 0]);
  await dialog.locator('[data-restart-error]', { hasText: 'The system refused it (logind).' }).waitFor();
  assert.equal(await page.locator('[data-restart-notices]').count(), 0);
  await p.shot('restart-dialog-refused');

  await dialog.locator('[data-restart-confirm]').click();
  await page.clock.runFor(10_000);
  await dialog.locator('[data-restart-error]', { hasText: 'The host did not answer. It may run an older version of Quillory.' }).waitFor();
  assert.equal(await page.locator('[data-restart-notices]').count(), 0);
  assert.deepEqual(await callsOf(p, 'host_restart'), [{ id: PLAY.id }, { id: PLAY.id }]);
  await p.close();
});

test('an agreed restart: the notice waits, the host stays, "did not restart." after 3 min, closed by hand', async () => {
  const p = await sessionWithMenu({ account_presence: { ok: ['123456789'] } });
  const { page } = p;
  const dialog = await openDialog(p);
  await dialog.locator('[data-restart-confirm]').click();
  await page.waitForFunction(() => window.__fake.listeners('play-restart') > 0);
  await emit(page, 'play-restart', [PLAY.id, null, 5]);
  await dialog.waitFor({ state: 'detached' });
  const notice = page.locator('[data-restart-notices][role="status"] [data-restart-wait="123456789"]');
  await notice.waitFor();
  assert.equal((await notice.innerText()).replace(/\s+/g, ' ').trim(), 'Office restarts. Quillory connects again when it is online. Cancel');
  await p.shot('restart-notice-waiting');
  await page.clock.runFor(180_000);
  await page.locator('[data-restart-wait][data-phase="failed"]', { hasText: 'Office did not restart.' }).waitFor();
  await p.shot('restart-notice-failed');
  await notice.locator('[data-restart-dismiss]').click();
  await notice.waitFor({ state: 'detached' });
  await p.close();
});
