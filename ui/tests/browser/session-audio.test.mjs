// The in-page audio player in Chromium: the sound the app decoded, from a loopback relay double,
// plays through Web Audio with both channels in place; without Web Audio the player is inert and
// the video plays on.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { pcmRtp } from '../pcm-rtp.mjs';
import { packetizeStream } from '../rtp.mjs';
import { startWsDouble } from '../ws-double.mjs';
import { TOKEN, openPage, setUp } from './harness.mjs';
import { FIXTURE_UNITS as VIDEO } from './picture.mjs';

const PLAY = 12;

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

/** Counts the blocks put into audio buffers (with the peaks of both channels) and the resume
 * requests; the context starts suspended. */
function audioHook() {
  const hook = (window.__audioHook = { blocks: 0, left: 0, right: 0, resumes: 0, contexts: 0, state: '' });
  const copy = AudioBuffer.prototype.copyToChannel;
  AudioBuffer.prototype.copyToChannel = function (samples, channel, ...rest) {
    if (channel === 0) {
      hook.blocks++;
      hook.left = Math.max(hook.left, ...samples);
    } else hook.right = Math.max(hook.right, ...samples.map((v) => -v));
    return copy.call(this, samples, channel, ...rest);
  };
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

function noWebAudio() {
  delete window.AudioContext;
  delete window.webkitAudioContext;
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

test('the decoded sound plays in buffers of both channels and a suspended context resumes', async () => {
  const video = await startWsDouble({ token: TOKEN });
  const audio = await startWsDouble({ token: TOKEN });
  const p = await openSession(video.port, audio.port, audioHook);
  await audio.connected();
  const blocks = pcmRtp(50);
  for (const msg of blocks) audio.send(msg);
  await p.page.waitForFunction((n) => window.__audioHook.blocks >= n, blocks.length, { timeout: 10_000 });
  const hook = await p.page.evaluate(() => window.__audioHook);
  assert.equal(hook.contexts, 1);
  assert.equal(hook.blocks, blocks.length);
  // the tone in the first channel, and inverted in the second
  assert.ok(hook.left > 0.39 && hook.left < 0.401, `left peak ${hook.left}`);
  assert.ok(hook.right > 0.39 && hook.right < 0.401, `right peak ${hook.right}`);
  assert.ok(hook.resumes >= 1, 'the suspended context was asked to resume');
  // more blocks after the resume: the context runs
  for (const msg of pcmRtp(10, { ts: 960 * blocks.length, seq: 500 })) audio.send(msg);
  await p.page.waitForFunction(() => window.__audioHook.state === 'running', null, { timeout: 10_000 });
  assert.deepEqual(p.problems, []);
  await p.close();
  await video.close();
  await audio.close();
});

test('without Web Audio the audio player is inert and the video plays on', async () => {
  const video = await startWsDouble({ token: TOKEN });
  const audio = await startWsDouble({ token: TOKEN });
  const p = await openSession(video.port, audio.port, noWebAudio);
  await video.connected();
  sendVideo(video);
  await p.page.locator('[data-session-view][data-has-video="true"]').waitFor();
  assert.equal(audio.admitted, 0, 'no audio socket is opened');
  assert.deepEqual(p.problems, []);
  await p.close();
  await video.close();
  await audio.close();
});
