// The in-page audio player in Chromium: Opus RTP packets from a loopback relay double decode
// with WebCodecs and play through Web Audio; without AudioDecoder the player is inert and the
// video plays on.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { oggPackets, opusRtp } from '../opus-rtp.mjs';
import { accessUnits, annexB, packetizeStream } from '../rtp.mjs';
import { startWsDouble } from '../ws-double.mjs';
import { openPage, setUp } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const OPUS = oggPackets(readFileSync(path.join(here, '../fixtures/sine-440.opus')));
const VIDEO = accessUnits(annexB(readFileSync(path.join(here, '../fixtures/red-320x240.h264'))));
const TOKEN = 'Zm9yLXRoZS10ZXN0LW9ubHk';
const PLAY = 12;

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

/** Counts decoded blocks and resume requests; the context starts suspended. */
function audioHook() {
  const hook = (window.__audioHook = { blocks: 0, resumes: 0, contexts: 0, state: '' });
  if (window.AudioDecoder) {
    const Base = window.AudioDecoder;
    window.AudioDecoder = class extends Base {
      constructor(init) {
        super({ ...init, output: (block) => (hook.blocks++, init.output(block)) });
      }
    };
  }
  const Ctx = window.AudioContext;
  window.AudioContext = class extends Ctx {
    constructor(o) {
      super(o);
      hook.contexts++;
      void this.suspend();
      this.onstatechange = () => (hook.state = this.state);
    }
    resume() {
      hook.resumes++;
      return super.resume();
    }
  };
}

function noAudioDecoder() {
  delete window.AudioDecoder;
}

async function openSession(videoPort, audioPort, init) {
  const p = await openPage(env, `/?session=${PLAY}`, {
    init,
    bridge: {
      answers: {
        detached_session: {
          ok: {
            session: {
              target: { id: '123 456 789', name: 'Office PC' },
              mode: 'remote',
              wsPort: videoPort,
              wsToken: TOKEN,
              audioWsPort: audioPort,
              native: false,
              embedded: false,
              hostFeatures: []
            }
          }
        }
      }
    }
  });
  await p.page.locator('[data-session-view]').waitFor();
  return p;
}

function sendVideo(relay) {
  let seq = 1;
  VIDEO.forEach((au, frame) => {
    const packets = packetizeStream([au], { ssrc: 0x5eed, seq, ts: 3000 * frame, mtu: 100 });
    packets.forEach((x) => relay.send(x.bytes));
    seq += packets.length;
  });
}

test('Opus RTP packets decode and a suspended context resumes', async () => {
  const video = await startWsDouble({ token: TOKEN });
  const audio = await startWsDouble({ token: TOKEN });
  const p = await openSession(video.port, audio.port, audioHook);
  await audio.connected();
  // padded packets: the padding must not reach the decoder
  for (const pkt of opusRtp(OPUS, { pad: 4 })) audio.send(pkt);
  await p.page.waitForFunction((n) => window.__audioHook.blocks >= n, OPUS.length - 2, { timeout: 10_000 });
  const hook = await p.page.evaluate(() => window.__audioHook);
  assert.equal(hook.contexts, 1);
  assert.ok(hook.resumes >= 1, 'the suspended context was asked to resume');
  // more packets after the resume: the context runs
  for (const pkt of opusRtp(OPUS.slice(0, 10), { ts: 960 * OPUS.length, seq: 500 })) audio.send(pkt);
  await p.page.waitForFunction(() => window.__audioHook.state === 'running', null, { timeout: 10_000 });
  assert.deepEqual(p.problems, []);
  await p.close();
  await video.close();
  await audio.close();
});

test('without AudioDecoder the audio player is inert and the video plays on', async () => {
  const video = await startWsDouble({ token: TOKEN });
  const audio = await startWsDouble({ token: TOKEN });
  const p = await openSession(video.port, audio.port, noAudioDecoder);
  await video.connected();
  sendVideo(video);
  await p.page.locator('[data-session-view][data-has-video="true"]').waitFor();
  assert.equal(audio.admitted, 0, 'no audio socket is opened');
  assert.deepEqual(p.problems, []);
  await p.close();
  await video.close();
  await audio.close();
});
