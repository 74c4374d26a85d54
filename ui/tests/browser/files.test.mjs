// The share box, the files window and the Files view over the fake shell bridge and the preview:
// new-file notices, picking, downloads and their progress, drops through the shell's
// drag-and-drop notices, the view-only gate, the browser's listing and its queue of six, its
// transfer lines with their progress, the received list with its time texts and the preview's
// own entries, and screenshots light and dark.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';
import { HOST } from './frame-fixtures.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const item = (id, name, size = 48_213) => ({ id, name, size });
const view = (theirs = [], mine = []) => ({ host: false, id: 2, mine, theirs });
const callsOf = async (p, cmd) => (await p.calls()).filter((c) => c.cmd === cmd);
const listening = (p, event) => p.page.waitForFunction((e) => window.__fake.listeners(e) > 0, event);
const emit = (p, event, payload) => p.page.evaluate(([e, x]) => window.__fake.emit(e, x), [event, payload]);
const oneTurn = (p) => p.page.waitForFunction(() => new Promise((resolve) => setTimeout(() => resolve(true), 0)));

async function openFilesWindow(answers = {}) {
  const p = await openPage(env, '/', {
    bridge: {
      globals: { __FILES__: { id: 2, peer: 'Desk' } },
      answers: { play_view_only: { ok: false }, box_state: { ok: view() }, ...answers }
    }
  });
  await p.page.locator('[data-share-box="c:2"]').waitFor();
  await listening(p, 'share-box');
  return p;
}

test('files window: an empty pick makes no call; a new peer item counts on the tab once', async () => {
  const p = await openFilesWindow({ pick_files: { ok: [] } });
  await p.page.locator('[data-box-drop-add]').click();
  await p.page.locator('[data-box-add]').click();
  await oneTurn(p);
  assert.equal((await callsOf(p, 'pick_files')).length, 2);
  assert.deepEqual(await callsOf(p, 'box_add'), []);

  await emit(p, 'share-box', view([item(1, 'report.pdf')]));
  await p.page.locator('[data-tab="box"] [data-count]').waitFor();
  assert.equal(await p.page.locator('[data-tab="box"] [data-count]').innerText(), '1');
  assert.deepEqual(await p.page.locator('[data-box-theirs] [data-tile]').allInnerTexts(), ['PDF']);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('files window: a download shows its progress and ends by the numbered name; screenshots', async () => {
  const p = await openFilesWindow({ box_state: { ok: view([item(1, 'report.pdf', 200_000), item(2, 'Makefile', 900), item(3, 'db.backup1', 4_000)], [item(9, 'plan.pdf', 5_000)]) } });
  const row = (id) => p.page.locator(`[data-box-theirs] [data-box-item="${id}"]`);
  await row(1).waitFor();
  assert.deepEqual(await p.page.locator('[data-box-theirs] [data-tile]').allInnerTexts(), ['PDF', '·', '·']);
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`box-filled-${theme}`);
  }
  await p.page.evaluate(() => (document.documentElement.dataset.theme = 'light'));

  await row(1).locator('[data-box-download]').click();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'box_get'));
  assert.deepEqual((await callsOf(p, 'box_get'))[0].args, { host: false, id: 2, item: 1 });
  await emit(p, 'file-progress', { peer: '2', name: 'report.pdf', received: 50_000, total: 200_000, xferId: 4 });
  await p.page.locator('[data-box-item="1"] [data-pct]').filter({ hasText: '25%' }).waitFor();
  assert.equal(await row(1).locator('[role="progressbar"]').getAttribute('aria-valuenow'), '25');
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`box-downloading-${theme}`);
  }

  // another spelling is not this file; the numbered form is
  await emit(p, 'file-recv', { peer: '2', name: 'report-1.pdf', bytes: 200_000, ok: true, xferId: 4 });
  await oneTurn(p);
  assert.equal(await row(1).getAttribute('data-state'), 'downloading');
  await emit(p, 'file-recv', { peer: '2', name: 'report (1).pdf', bytes: 200_000, ok: true, xferId: 4 });
  await p.page.locator('[data-box-item="1"][data-state="done"] [data-box-open]').waitFor();
  assert.match(await row(1).innerText(), /195 KB · saved/);
  await row(1).locator('[data-box-open]').click();
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'open_received_dir'));
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('files window: Download all goes one by one and skips done items; a failed get offers Retry', async () => {
  const p = await openFilesWindow({ box_state: { ok: view([item(1, 'a.txt'), item(2, 'b.txt'), item(3, 'c.txt')]) } });
  await p.page.locator('[data-box-download-all]').click();
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'box_get').length === 1);
  assert.equal(await p.page.locator('[data-box-download-all]').isDisabled(), true);
  await emit(p, 'file-recv', { peer: '2', name: 'a.txt', bytes: 1, ok: true, xferId: 1 });
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'box_get').length === 2);
  await emit(p, 'file-recv', { peer: '2', name: 'b.txt', bytes: 1, ok: false, xferId: 2 });
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'box_get').length === 3);
  await emit(p, 'file-recv', { peer: '2', name: 'c.txt', bytes: 1, ok: true, xferId: 3 });
  await p.page.locator('[data-box-item="2"][data-state="failed"] [data-box-retry]').waitFor();
  assert.deepEqual((await callsOf(p, 'box_get')).map((c) => c.args.item), [1, 2, 3]);
  // one item left: no "Download all"; a second round would skip the done ones
  assert.equal(await p.page.locator('[data-box-download-all]').count(), 0);
  await p.page.evaluate(() => window.__fake.answer('box_get', { err: 'the item is gone' }));
  await p.page.locator('[data-box-item="2"] [data-box-retry]').click();
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'box_get').length === 4);
  await p.page.locator('[data-box-item="2"][data-state="failed"]').waitFor();
  await p.close();
});

test('files window: files dropped onto the panel are added, outside it they are not', async () => {
  const p = await openFilesWindow({ box_add: { ok: { box: view([], [item(5, 'x.png', 10)]), skipped: 1 } } });
  await listening(p, 'drag-drop');
  const box = await p.page.locator('[data-share-box]').boundingBox();
  const inside = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const outside = { x: box.x + box.width / 2, y: box.y + box.height + 30 };
  await p.page.setViewportSize({ width: 1200, height: Math.ceil(outside.y) + 40 });

  await emit(p, 'drag-drop', { type: 'enter', paths: ['/home/u/x.png'], position: inside });
  await p.page.locator('[data-box-veil]').waitFor();
  assert.equal(await p.page.locator('[data-box-veil]').innerText(), 'Drop to share with Desk');
  await emit(p, 'drag-drop', { type: 'over', paths: ['/home/u/x.png'], position: outside });
  await p.page.locator('[data-box-veil]').waitFor({ state: 'detached' });
  await emit(p, 'drag-drop', { type: 'drop', paths: ['/home/u/x.png'], position: outside });
  await oneTurn(p);
  assert.deepEqual(await callsOf(p, 'box_add'), []);

  await emit(p, 'drag-drop', { type: 'over', paths: ['/home/u/x.png', '/home/u/y.png'], position: inside });
  await p.page.locator('[data-box-veil]').waitFor();
  await emit(p, 'drag-drop', { type: 'drop', paths: ['/home/u/x.png', '/home/u/y.png'], position: inside });
  await p.page.locator('[data-box-mine] [data-box-item="5"]').waitFor();
  assert.equal(await p.page.locator('[data-box-veil]').count(), 0);
  assert.deepEqual((await callsOf(p, 'box_add'))[0].args, { host: false, id: 2, paths: ['/home/u/x.png', '/home/u/y.png'] });
  assert.equal(await p.page.locator('[data-box-status]').innerText(), '1 item(s) were not added: a folder, or the box is full.');
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('files window: a view-only session shows only its text', async () => {
  const p = await openPage(env, '/', {
    bridge: { globals: { __FILES__: { id: 2, peer: 'Desk' } }, answers: { play_view_only: { ok: true } } }
  });
  await p.page.locator('[data-view-only]').waitFor();
  assert.equal(await p.page.locator('[data-view-only]').innerText(), 'The host allows viewing only. File access is unavailable.');
  await p.page.locator('[data-tab="browse"]').click();
  assert.equal(await p.page.locator('[data-share-box], [data-file-browser]').count(), 0);
  assert.deepEqual((await callsOf(p, 'play_view_only'))[0].args, { id: 2 });
  await p.close();
});

test('file browser: the host listing, 2.0 KB, and of seven downloads six run until one ends', async () => {
  const p = await openFilesWindow({ local_ls: { ok: [{ name: 'notes.txt', dir: false, size: 2048 }] } });
  await p.page.locator('[data-tab="browse"]').click();
  await p.page.locator('[data-pane="local"] [data-file="notes.txt"]').waitFor();
  assert.equal(await p.page.locator('[data-pane="local"] [data-size]').innerText(), '2.0 KB');
  await listening(p, 'fs-entries');
  assert.deepEqual((await callsOf(p, 'fs_list'))[0].args, { id: 2, path: '' });
  const files = Array.from({ length: 7 }, (_, i) => ({ name: `f${i + 1}.bin`, dir: false, size: 10 }));
  await emit(p, 'fs-entries', { id: 2, path: '', entries: [{ name: 'Documents', dir: true, size: 0 }, ...files, { name: '… 300 more', dir: false, size: 0, sentinel: true }] });
  await p.page.locator('[data-pane="remote"] [data-file="f7.bin"]').waitFor();
  assert.equal(await p.page.locator('[data-pane="remote"] [data-sentinel]').innerText(), '… 300 more');
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`files-browser-${theme}`);
  }
  for (const f of files) await p.page.locator(`[data-pane="remote"] [data-file="${f.name}"] [data-act]`).click();
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'fs_get').length === 6);
  await oneTurn(p);
  assert.equal((await callsOf(p, 'fs_get')).length, 6);
  await emit(p, 'file-begin', { peer: '2', name: 'f1.bin', xferId: 11 });
  await emit(p, 'file-recv', { peer: '2', name: 'f1.bin', bytes: 10, ok: true, xferId: 11 });
  await p.page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'fs_get').length === 7);
  assert.equal((await callsOf(p, 'fs_get')).at(-1).args.path, 'f7.bin');
  assert.equal(await p.page.locator('[data-transfer="f1.bin"][data-state="done"] [data-line]').innerText(), 'f1.bin downloaded to “Quillory Received”');

  // a listing of a folder no longer shown is ignored
  await p.page.locator('[data-pane="remote"] [data-dir="Documents"]').click();
  await p.page.locator('[data-pane="remote"] [data-loading]').waitFor();
  await emit(p, 'fs-entries', { id: 2, path: '', entries: [{ name: 'stale.txt', dir: false, size: 1 }] });
  await oneTurn(p);
  assert.equal(await p.page.locator('[data-pane="remote"] [data-loading]').count(), 1);
  await emit(p, 'fs-entries', { id: 2, path: 'Documents', entries: [] });
  await p.page.locator('[data-pane="remote"] [data-empty]').waitFor();
  assert.deepEqual(await p.page.locator('[data-pane="remote"] [data-crumbs] button').allInnerTexts(), ['Home', 'Documents']);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('file browser: a send shows its bar, bytes, rate and time left, and its last line stays', async () => {
  const MB = 1024 * 1024;
  const p = await openFilesWindow({
    local_ls: { ok: [{ name: 'big.iso', dir: false, size: 200 * MB }, { name: 'small.txt', dir: false, size: 10 }] },
    send_file_path: { defer: true }
  });
  await p.page.locator('[data-tab="browse"]').click();
  await p.page.locator('[data-pane="local"] [data-file="big.iso"]').waitFor();
  assert.equal(await p.page.locator('[data-pane="remote"] [data-sent-to]').innerText(), 'Sent files go to Quillory Received on Desk');
  await listening(p, 'file-send-progress');
  await p.page.locator('[data-pane="local"] [data-file="big.iso"] [data-act]').click();
  await p.page.waitForFunction(() => window.__fake.waiting('send_file_path') === 1);
  assert.deepEqual((await callsOf(p, 'send_file_path'))[0].args, { id: 2, path: 'big.iso' });
  const line = p.page.locator('[data-transfer="big.iso"] [data-line]');
  const bar = p.page.locator('[data-transfer="big.iso"] [role="progressbar"]');
  assert.equal(await line.innerText(), 'Sending big.iso…');

  await emit(p, 'file-send-progress', { peer: '2', name: 'big.iso', received: 0, total: 200 * MB, xferId: 5 });
  await line.filter({ hasText: '0 B of 200.0 MB' }).waitFor();
  await p.page.waitForFunction(() => new Promise((resolve) => setTimeout(() => resolve(true), 20)));
  await emit(p, 'file-send-progress', { peer: '2', name: 'big.iso', received: 20 * MB, total: 200 * MB, xferId: 5 });
  await line.filter({ hasText: '20.0 MB of 200.0 MB' }).waitFor();
  assert.match(await line.innerText(), /^Sending big\.iso… 20\.0 MB of 200\.0 MB · [\d.]+ (B|KB|MB|GB)\/s · \d+ (s|min) left$/);
  assert.equal(await bar.getAttribute('aria-valuenow'), '10');
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`files-sending-${theme}`);
  }
  await p.page.evaluate(() => (document.documentElement.dataset.theme = 'light'));

  // done: the line stays and the host's pane is listed again; a failure says why
  const listed = (await callsOf(p, 'fs_list')).length;
  await p.page.evaluate(() => window.__fake.settle('send_file_path', { ok: null }));
  await p.page.locator('[data-transfer="big.iso"][data-state="done"]').waitFor();
  assert.equal(await line.innerText(), 'big.iso sent');
  assert.equal(await bar.count(), 0);
  await p.page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'fs_list').length === n + 1, listed);
  await p.page.locator('[data-pane="local"] [data-file="small.txt"] [data-act]').click();
  await p.page.waitForFunction(() => window.__fake.waiting('send_file_path') === 1);
  await p.page.evaluate(() => window.__fake.settle('send_file_path', { err: "couldn't send the file" }));
  await p.page.locator('[data-transfer="small.txt"][data-state="failed"]').waitFor();
  assert.deepEqual(await p.page.locator('[data-transfers] [data-line]').allInnerTexts(), ['big.iso sent', "Could not send small.txt: couldn't send the file"]);
  assert.deepEqual(p.problems, []);
  await p.close();
});

const CONNECTIONS = [
  { sid: 1, peer: '482913775', kind: 'remote', view_only: false, since_ms: Date.now() - 60_000, name: 'Office PC' },
  { sid: 2, peer: '192.168.1.42', kind: 'remote', view_only: true, since_ms: Date.now() - 60_000, name: 'Lab laptop' }
];

test('Files view: computers, the view-only note, the received list with its times on a fake clock', async () => {
  const p = await openPage(env, '/', {
    clock: true,
    bridge: {
      answers: {
        ...HOST,
        list_connections: { ok: CONNECTIONS },
        box_state: { ok: { host: true, id: 1, mine: [], theirs: [item(1, 'invoice.pdf', 2_048)] } }
      }
    }
  });
  await bootDone(p.page);
  // a new file in a box of an incoming session raises a toast whose Show opens that box
  await listening(p, 'share-box');
  await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'list_connections'));
  await p.page.locator('[data-nav="files"]').first().waitFor();
  await emit(p, 'share-box', { host: true, id: 2, mine: [], theirs: [item(4, 'notes.txt', 10)] });
  await p.page.locator('[data-toast="box"]').waitFor();
  assert.equal(await p.page.locator('[data-toast="box"] [data-toast-title]').innerText(), 'Lab laptop shared 1 file(s) in the shared box');
  await p.page.locator('[data-toast="box"] [data-toast-act]').click();
  await p.page.locator('[data-files-view] [data-computer="h:2"][aria-selected="true"]').waitFor();
  await p.page.locator('[data-computer="h:1"]').click();
  await p.page.locator('[data-files-view]').waitFor();
  await p.page.locator('[data-computer="h:2"]').waitFor();
  assert.equal(await p.page.locator('[data-kicker]').innerText(), 'FILES · 2 CONNECTED');
  await p.page.locator('[data-share-box="h:1"] [data-box-item="1"]').waitFor();
  await p.page.locator('[data-computer="h:1"] [data-waiting]').waitFor();
  // one file waits in each incoming session's box
  assert.equal(await p.page.locator('[data-nav="files"] [data-count]').first().innerText(), '2');

  await listening(p, 'file-recv');
  await emit(p, 'file-recv', { peer: '482913775', name: 'invoice.pdf', bytes: 2_048, ok: true, xferId: 1 });
  await emit(p, 'file-recv', { peer: '192.168.1.42', name: 'broken.zip', bytes: 0, ok: false, xferId: 2 });
  await p.page.locator('[data-received-file="broken.zip"]').waitFor();
  const line = (name) => p.page.locator(`[data-received-file="${name}"] [data-when]`).innerText();
  assert.equal(await line('invoice.pdf'), 'just now');
  const flat = (name) => p.page.locator(`[data-received-file="${name}"]`).innerText().then((s) => s.replace(/\s+/g, ' ').trim());
  assert.equal(await flat('invoice.pdf'), 'invoice.pdf Office PC · 2 KB · just now');
  assert.equal(await flat('broken.zip'), 'broken.zip Lab laptop · failed · just now');
  await p.page.clock.fastForward(150_000);
  await p.page.waitForFunction(() => document.querySelector('[data-received-file="invoice.pdf"] [data-when]')?.textContent === '2 min ago');
  await p.page.clock.fastForward(3_600_000);
  await p.page.waitForFunction(() => /^\d\d:\d\d$/.test(document.querySelector('[data-received-file="invoice.pdf"] [data-when]')?.textContent ?? ''));

  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`files-view-${theme}`);
  }
  await p.page.locator('[data-computer="h:2"]').click();
  await p.page.locator('[data-files-view] [data-view-only]').waitFor();
  assert.equal(await p.page.locator('[data-files-view] [data-share-box]').count(), 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('the empty Files view, and the preview’s empty box, light and dark', async () => {
  const p = await openPage(env, '/', { bridge: { answers: { ...HOST, list_connections: { ok: [] } } } });
  await bootDone(p.page);
  await p.page.locator('[data-nav="files"]').first().click();
  await p.page.locator('[data-files-view] [data-empty]').waitFor();
  assert.equal(await p.page.locator('[data-kicker]').innerText(), 'FILES');
  assert.equal(await p.page.locator('[data-received-empty]').count(), 1);
  for (const theme of ['light', 'dark']) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.shot(`files-view-empty-${theme}`);
  }
  assert.deepEqual(p.problems, []);
  await p.close();

  const w = await openPage(env, '/?files=3');
  await w.page.locator('[data-share-box="c:3"] [data-box-drop-add]').waitFor();
  for (const theme of ['light', 'dark']) {
    await w.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await w.shot(`box-empty-${theme}`);
  }
  assert.deepEqual(w.problems, []);
  await w.close();
});

test('Files view of the preview: its received list shows the three demonstration entries, newest first', async () => {
  const p = await openPage(env, '/?filesPage');
  await p.page.locator('[data-files-view] [data-received-file="quarterly-report.pdf"]').waitFor();
  const rows = await p.page.locator('[data-files-view] [data-received-file]').evaluateAll((els) =>
    els.map((e) => [e.dataset.receivedFile, e.textContent.replace(/\s+/g, ' ').trim()])
  );
  assert.deepEqual(rows, [
    ['backup.tar', 'backup.tar 552 918 604 · failed · just now'],
    ['site-photo.jpg', 'site-photo.jpg 552 918 604 · 393 KB · 2 min ago'],
    ['quarterly-report.pdf', 'quarterly-report.pdf 552 918 604 · 1.8 MB · 5 min ago']
  ]);
  assert.equal(await p.page.locator('[data-received-empty]').count(), 0);
  assert.deepEqual(p.problems, []);
  await p.close();
});
