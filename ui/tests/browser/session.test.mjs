// The session window's view with the in-page player, fed by a loopback relay double that sends
// the committed H.264 fixture as RTP packets (packetized here, so that tests can drop some).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { packetizeStream } from '../rtp.mjs';
import { startWsDouble } from '../ws-double.mjs';
import { HOST } from './frame-fixtures.mjs';
import { TOKEN, openPage, setUp, waitForCall } from './harness.mjs';
import { FIXTURE_UNITS as FIXTURE } from './picture.mjs';

const PLAY = 12;

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

/** Sends the fixture through the relay at 30 frames a second, over and over (each round begins
 * with its key frame), with running sequence numbers and timestamps. */
function streamer(relay) {
  let seq = 100;
  let frame = 0;
  let timer = null;
  const sendAu = (au, { drop = -1 } = {}) => {
    const packets = packetizeStream([au], { ssrc: 0x5eed, seq, ts: 3000 * frame, mtu: 100 });
    packets.forEach((p, i) => i !== drop && relay.send(p.bytes));
    seq = (seq + packets.length) & 0xffff;
    frame++;
  };
  let next = 0;
  return {
    sendAu,
    key: () => sendAu(FIXTURE[0]),
    start() {
      if (timer) return;
      timer = setInterval(() => {
        next = (next + 1) % FIXTURE.length;
        sendAu(FIXTURE[next]);
      }, 33);
    },
    stop() {
      clearInterval(timer);
      timer = null;
    },
    /** Loses one packet: the sequence number moves on without it. */
    lose() {
      seq = (seq + 1) & 0xffff;
    }
  };
}

function payload(port, over = {}) {
  return {
    session: {
      target: { id: '123 456 789', name: 'Office PC' },
      mode: 'remote',
      wsPort: port,
      wsToken: TOKEN,
      audioWsPort: 0,
      native: false,
      embedded: false,
      hostFeatures: [],
      ...over
    }
  };
}

async function openSession(relayPort, over = {}, { statsHud = false } = {}) {
  const p = await openPage(env, `/?session=${PLAY}`, {
    bridge: { answers: { detached_session: { ok: payload(relayPort, over) } } }
  });
  if (statsHud) {
    await p.page.evaluate(() => localStorage.setItem('quillory.ui.v1', JSON.stringify({ statsHud: true })));
    await p.page.reload();
  }
  await p.page.locator('[data-session-view]').waitFor();
  return p;
}

const view = (p) => p.page.locator('[data-session-view]');
const attr = (p, name) => view(p).getAttribute(name);

/** A relay double of the test's own and the session open on it, once the page has connected. */
async function connected() {
  const relay = await startWsDouble({ token: TOKEN });
  const p = await openSession(relay.port);
  await relay.connected();
  return { relay, p };
}

/** The same with the fixture streaming from its key frame. */
async function streaming() {
  const { relay, p } = await connected();
  const s = streamer(relay);
  s.key();
  s.start();
  return { relay, p, s };
}

test('the first frame emits play-ready, the canvas shows the fixture, stats read fps, size and bitrate', async () => {
  const relay = await startWsDouble({ token: TOKEN });
  const p = await openSession(relay.port, {}, { statsHud: true });
  await p.page.locator('[data-loading]').waitFor();
  await p.shot('session-loading');
  await relay.connected();
  const s = streamer(relay);
  s.key();
  s.start();
  await p.page.locator('[data-session-view][data-has-video="true"]').waitFor();
  await waitForCall(p, 'plugin:event|emit', (a) => a.event === 'play-ready' && a.payload === 12);
  const pixel = await p.page.evaluate(() => {
    const c = document.querySelector('canvas[data-video]');
    return [c.width, c.height, ...c.getContext('2d').getImageData(160, 120, 1, 1).data];
  });
  assert.deepEqual(pixel.slice(0, 2), [320, 240]);
  const [r, g, b] = pixel.slice(2);
  assert.ok(r > 200 && g < 60 && b < 60, `red expected, got ${r},${g},${b}`);
  await p.page.waitForFunction(
    () => /^[1-9][0-9]* fps · 320×240 · [0-9]+\.[0-9] Mbps$/.test(document.querySelector('[data-stats]')?.textContent ?? ''),
    null,
    { timeout: 5000 }
  );
  const readies = (await p.calls()).filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'play-ready');
  assert.equal(readies.length, 1, 'play-ready once per start');

  // a lost packet: the decoder waits for a key frame and asks for one
  s.stop();
  s.sendAu(FIXTURE[1], { drop: 0 });
  s.lose();
  s.start();
  await waitForCall(p, 'request_play_keyframe', (a) => a.id === 12);
  s.key();

  // the relay closes after video: stalled at once, with the closed text
  s.stop();
  relay.dropClients();
  await p.page.locator('[data-session-view][data-stalled="true"]').waitFor();
  assert.equal(await attr(p, 'data-video-error'), 'The video connection closed.');
  assert.equal(await attr(p, 'data-stage'), 'stalled');
  await p.shot('session-stalled');
  assert.deepEqual(await p.violations(), []);
  assert.deepEqual(p.problems, []);
  await p.close();
  await relay.close();
});

test('a wrong token is refused by the relay and the view says the connection closed', async () => {
  const relay = await startWsDouble({ token: TOKEN });
  const p = await openSession(relay.port, { wsToken: 'not-the-token' });
  await p.page.waitForFunction(() => document.querySelector('[data-session-view]')?.dataset.videoError === 'The video connection closed.');
  assert.equal(relay.admitted, 0);
  assert.ok(relay.refused >= 1);
  assert.equal(await attr(p, 'data-stage'), 'error');
  await p.close();
  await relay.close();
});

test('real mouse and keys on the canvas give the expected commands', async () => {
  const { relay, p, s } = await streaming();
  await p.page.locator('[data-session-view][data-has-video="true"]').waitFor();
  const box = await p.page.locator('canvas[data-video]').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const input = async () =>
    (await p.calls())
      .filter((c) => /^(input_|kbd_capture_st|confine_pointer)/.test(c.cmd))
      .map((c) => [c.cmd, c.args]);
  await p.page.mouse.click(cx, cy);
  await p.page.locator('[data-session-view][data-controlling="true"]').waitFor();
  await p.shot('session-in-control');
  await waitForCall(p, 'input_pointer');
  let log = await input();
  assert.deepEqual(log.slice(0, 2), [
    ['confine_pointer', { on: true }],
    ['kbd_capture_start', { id: 12, mouse: false }]
  ]);
  assert.ok(!log.some(([c]) => c === 'input_button'), 'the first click only takes control');
  const [, first] = log.find(([c]) => c === 'input_pointer');
  assert.ok(Math.abs(first.x - 0.5) < 0.01 && Math.abs(first.y - 0.5) < 0.01, JSON.stringify(first));

  const before = log.length;
  // the 4:3 picture is letterboxed in the canvas: a quarter of its width from its left edge
  const picW = (box.height * 320) / 240;
  await p.page.mouse.click(box.x + (box.width - picW) / 2 + picW * 0.25, cy);
  await p.page.keyboard.press('a');
  await p.page.keyboard.press('Shift+A');
  await p.page.keyboard.press('Enter');
  await p.page.mouse.wheel(0, 120);
  await waitForCall(p, 'input_scroll');
  await p.page.keyboard.press('Control+Shift+F12');
  await waitForCall(p, 'kbd_capture_stop');
  log = (await input()).slice(before);
  const shown = log.map(([c, a]) => {
    if (c === 'input_pointer') return [c, Math.round(a.x * 100) / 100, Math.round(a.y * 100) / 100];
    if (c === 'input_button') return [c, a.button, a.down];
    if (c === 'input_key') return [c, a.code, a.down];
    if (c === 'input_char') return [c, a.ch];
    if (c === 'input_scroll') return [c, a.dx, a.dy];
    return [c, a.id ?? a.on];
  });
  const expected = [
    ['input_pointer', 0.25, 0.5],
    ['input_button', 0, true],
    ['input_button', 0, false],
    ['input_char', 'a'],
    ['input_key', 42, true],
    ['input_char', 'A'],
    ['input_key', 42, false],
    ['input_key', 28, true],
    ['input_key', 28, false],
    ['input_scroll', 0, 120]
  ];
  // pointer motion beyond the click's own position is left out
  const firstPointer = shown.findIndex(([c]) => c === 'input_pointer');
  const kept = shown.filter(([c], i) => c !== 'input_pointer' || i === firstPointer);
  const scroll = kept.findIndex(([c]) => c === 'input_scroll');
  assert.deepEqual(kept.slice(0, scroll + 1), expected, JSON.stringify(shown));
  // the exit chord: nothing of F12, then capture and confinement end and Ctrl and Shift go up
  assert.deepEqual(kept.slice(scroll + 1), [
    ['input_key', 29, true],
    ['input_key', 42, true],
    ['confine_pointer', false],
    ['kbd_capture_stop', 12],
    ['input_key', 29, false],
    ['input_key', 42, false]
  ]);
  assert.equal(await attr(p, 'data-controlling'), 'false');
  s.stop();
  assert.deepEqual(p.problems, []);
  await p.close();
  await relay.close();
});

test('the take-control button starts control and keeps it', async () => {
  const { relay, p, s } = await streaming();
  await p.page.locator('[data-take-control]').click();
  await p.page.locator('[data-session-view][data-controlling="true"]').waitFor();
  await waitForCall(p, 'kbd_capture_start', (a) => a.id === 12);
  await p.page.keyboard.press('b');
  await waitForCall(p, 'input_char', (a) => a.ch === 'b');
  assert.equal(await attr(p, 'data-controlling'), 'true');
  assert.ok(!(await p.calls()).some((c) => c.cmd === 'kbd_capture_stop'));
  s.stop();
  await p.close();
  await relay.close();
});

test('view-only: the hint shows and a click does not take control', async () => {
  const { relay, p, s } = await streaming();
  await p.page.locator('[data-session-view][data-has-video="true"]').waitFor();
  await p.page.waitForFunction(() => window.__fake.listeners('play-policy') > 0);
  await p.page.evaluate(() => window.__fake.emit('play-policy', [12, true]));
  await p.page.locator('[data-view-only]').waitFor();
  const box = await p.page.locator('canvas[data-video]').boundingBox();
  await p.page.mouse.click(box.x + 50, box.y + 50);
  assert.equal(await attr(p, 'data-controlling'), 'false');
  assert.ok(!(await p.calls()).some((c) => c.cmd === 'kbd_capture_start'));
  await p.shot('session-view-only');
  s.stop();
  await p.close();
  await relay.close();
});

test('no video for twelve seconds shows the no-video text', async () => {
  const { relay, p } = await connected();
  await p.page.locator('[data-video-error]').waitFor();
  await p.page.waitForFunction(
    () => (document.querySelector('[data-session-view]')?.dataset.videoError ?? '').startsWith('No video yet'),
    null,
    { timeout: 20_000 }
  );
  assert.equal(await attr(p, 'data-stage'), 'error');
  await p.shot('session-no-video');
  await p.close();
  await relay.close();
});

test("the host's report of why there is no picture takes the place of the viewer's own advice", async () => {
  const { relay, p } = await connected();
  await p.page.locator('[data-loading]').waitFor();
  await p.page.waitForFunction(() => window.__fake.listeners('host-stats') > 0);
  const report = 'The host cannot capture its screen (no DRM device for the KMS capture: there is no /dev/dri/card0).';
  await p.page.evaluate((label) => window.__fake.emit('host-stats', { id: 12, label }), '!' + report);
  await p.page.waitForFunction((r) => document.querySelector('[data-session-view]')?.dataset.videoError === r, report);
  assert.equal(await attr(p, 'data-stage'), 'error');
  assert.equal((await p.page.locator('[data-video-error] [role="alert"]').textContent()).trim(), report);
  const shown = await p.page.locator('[data-session-view]').innerText();
  assert.ok(!shown.includes('approve the screen-share permission'), shown);
  assert.ok(!shown.includes('Encoder: Software'), shown);
  await p.close();
  await relay.close();
});

test('native path: the screen rectangle goes to the backend, and the grab to this window', async () => {
  const p = await openSession(0, { native: true });
  await waitForCall(p, 'native_view_rect', (a) => a.w > 0);
  const rects = (await p.calls()).filter((c) => c.cmd === 'native_view_rect').map((c) => c.args);
  // below the session window's 40 px header
  assert.deepEqual(rects[0], { id: 12, x: 0, y: 40, w: 1200, h: 740 });
  await waitForCall(p, 'kbd_capture_start', (a) => a.id === 12 && a.mouse === true);
  assert.equal(await p.page.locator('canvas[data-video]').count(), 0);
  await p.page.setViewportSize({ width: 1000, height: 700 });
  await waitForCall(p, 'native_view_rect', (a) => a.w === 1000 && a.h === 660);
  await p.close();
});

test('native path: a click and keys over the video go to the host, placed in the letterboxed picture', async () => {
  const p = await openSession(0, { native: true });
  await waitForCall(p, 'native_view_rect', (a) => a.w > 0);
  // a 4:3 stream: the video window letterboxes it, centred
  await p.page.evaluate(() => window.__fake.emit('play-dims', [12, 640, 480]));
  await p.page.evaluate(() => window.__fake.emit('play-vstats', { id: 12, fps: 30, drops: 0, mbps: 1, decodeMs: 1 }));
  await p.page.locator('[data-session-view][data-has-video="true"]').waitFor();
  const box = await p.page.locator('[data-native-input]').boundingBox();
  const picW = (box.height * 640) / 480;
  const at = (fx, fy) => [box.x + (box.width - picW) / 2 + picW * fx, box.y + box.height * fy];
  await p.page.mouse.click(...at(0.5, 0.5));
  await p.page.locator('[data-session-view][data-controlling="true"]').waitFor();
  const input = async () =>
    (await p.calls()).filter((c) => /^(input_|kbd_engage)/.test(c.cmd)).map((c) => [c.cmd, c.args]);
  await waitForCall(p, 'kbd_engage');
  await waitForCall(p, 'input_pointer');
  const before = (await input()).length;
  await p.page.mouse.click(...at(0.25, 0.75));
  await p.page.keyboard.press('q');
  await waitForCall(p, 'input_char');
  const log = (await input()).slice(before).map(([c, a]) => {
    if (c === 'input_pointer') return [c, Math.round(a.x * 100) / 100, Math.round(a.y * 100) / 100];
    if (c === 'input_button') return [c, a.button, a.down];
    if (c === 'input_char') return [c, a.ch];
    return [c];
  });
  // pointer motion to the click's own position before the press is left out
  const kept = log.filter(([c], i) => c !== 'input_pointer' || i === log.findIndex(([d]) => d === 'input_pointer'));
  assert.deepEqual(kept.slice(0, 4), [
    ['input_pointer', 0.25, 0.75],
    ['input_button', 0, true],
    ['input_button', 0, false],
    ['input_char', 'q']
  ], JSON.stringify(log));
  await p.close();
});

test('main window, native path: a session layer places the surface; a dialog over it hides it and stops the grab', async () => {
  const info = {
    id: 5, transport: 'direct', ws_port: 0, audio_ws_port: 0, ws_token: '', local: false, native: true, embedded: false,
    mac_layer: false, host_codecs: ['h264'], host_encoders: ['x264'], host_displays: [], host_features: [], client_codecs: ['h264']
  };
  const p = await openPage(env, '/', {
    bridge: {
      answers: {
        ...HOST,
        auto_connect_target: { ok: { id: '123456789', nofullscreen: true } },
        start_remote_play: { ok: info },
        account_status: { ok: { signed_in: true, guest: false, server: '', user: null, device: null, allow_agent: false, allow_shell: false, unlock_supported: false, unlock_password: false, link: '', guest_agent: null, vault: '' } }
      }
    }
  });
  await waitForCall(p, 'start_remote_play', () => true, 10_000);
  await p.page.waitForFunction(() => window.__fake.listeners('play-ready') > 0);
  // the backend's renderer shows its first frame
  await p.page.waitForFunction(() => window.__fake.emit('play-ready', 5));
  await p.page.locator('[data-session-view][data-play-id="5"][data-path="native"]').waitFor();
  await waitForCall(p, 'native_view_rect', (a) => a.id === 5 && a.w > 0 && a.h > 0);
  await waitForCall(p, 'kbd_capture_start', (a) => a.id === 5 && a.mouse === true);
  const count = async (cmd, match) => (await p.calls()).filter((c) => c.cmd === cmd && match(c.args)).length;
  const starts = await count('kbd_capture_start', (a) => a.id === 5);
  // a password prompt covers the page
  await p.page.waitForFunction(() => window.__fake.emit('auth-prompt', { req: 9, peer: '987654321' }));
  await p.page.locator('[data-password-prompt]').waitFor();
  await waitForCall(p, 'native_view_rect', (a) => a.id === 5 && a.w === 0 && a.h === 0 && a.x === 0 && a.y === 0);
  await waitForCall(p, 'kbd_capture_stop', (a) => a.id === 5);
  await p.shot('session-native-occluded');
  // closing it brings both back
  await p.page.locator('[data-password-prompt] button', { hasText: 'Cancel' }).click();
  await p.page.waitForFunction(() => !document.querySelector('[data-password-prompt]'));
  const rects = async () => (await p.calls()).filter((c) => c.cmd === 'native_view_rect').map((c) => c.args);
  await p.page.waitForFunction(() => {
    const r = window.__fake.calls.filter((c) => c.cmd === 'native_view_rect');
    return r.length > 0 && r[r.length - 1].args.w > 0;
  });
  assert.ok((await rects()).at(-1).h > 0);
  await waitForCall(p, 'kbd_capture_start', () => true);
  assert.ok((await count('kbd_capture_start', (a) => a.id === 5)) > starts);
  assert.deepEqual(p.problems, []);
  await p.close();
});
