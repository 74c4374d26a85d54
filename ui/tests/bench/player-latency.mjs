// Benchmark of the in-page player in Chromium: from the arrival of an access unit's marker
// packet at the page's media socket to the frame being drawn on the canvas, against the frame
// interval of the stream (30 fps). Prints p50 and p99 and one line per ratio,
// "ratio <name> <value>" = frame interval / latency (higher is better, 1.0 = one frame).
//
//   npx vite build && unshare --net sh -c 'ip link set lo up && node tests/bench/player-latency.mjs'

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { accessUnits, annexB, packetizeStream } from '../rtp.mjs';
import { startWsDouble } from '../ws-double.mjs';
import { openPage, setUp } from '../browser/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FIXTURE = accessUnits(annexB(readFileSync(path.join(here, '../fixtures/red-320x240.h264'))));
const TOKEN = 'YmVuY2htYXJrLXRva2Vu';
const FPS = 30;
const FRAMES = 300;
const INTERVAL_MS = 1000 / FPS;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const env = await setUp();
const relay = await startWsDouble({ token: TOKEN });
const payload = {
  session: { target: { id: '123 456 789', name: 'Bench' }, mode: 'remote', wsPort: relay.port, wsToken: TOKEN, native: false, embedded: false }
};
const p = await openPage(env, '/?session=1', { bridge: { answers: { detached_session: { ok: payload } } } });
await p.page.addInitScript({ path: path.join(here, 'player-latency-instrument.js') });
await p.page.reload();
await relay.connected();

let seq = 0;
for (let i = 0; i < FRAMES; i++) {
  // the whole fixture over and over: each round begins with its key frame
  const au = FIXTURE[i % FIXTURE.length];
  const packets = packetizeStream([au], { seq, ts: i * 3000, mtu: 1200 });
  for (const packet of packets) relay.send(packet.bytes);
  seq = (seq + packets.length) & 0xffff;
  await new Promise((resolve) => setTimeout(resolve, INTERVAL_MS));
}
await p.page.waitForFunction((n) => window.__lat.drawn >= n, FRAMES - FIXTURE.length, { timeout: 10_000 }).catch(() => {});
const { samples, markers, drawn } = await p.page.evaluate(() => ({ samples: window.__lat.samples, markers: window.__lat.markers, drawn: window.__lat.drawn }));
if (process.env.BENCH_DEBUG) {
  console.log('first samples', samples.slice(0, 15).map((t) => t.toFixed(1)).join(' '));
  console.log('calls', JSON.stringify((await p.calls()).filter((c) => c.cmd === 'request_play_keyframe').length));
}
const latencies = [...samples].sort((a, b) => a - b);
const p50 = quantile(latencies, 0.5);
const p99 = quantile(latencies, 0.99);
console.log(`frames sent ${FRAMES}, markers seen ${markers}, frames drawn ${drawn}, measured ${latencies.length}`);
console.log(`marker to drawn frame: p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms (frame interval ${INTERVAL_MS.toFixed(2)} ms)`);
console.log(`ratio chromium_marker_to_draw_p50 ${(INTERVAL_MS / p50).toFixed(3)}`);
console.log(`ratio chromium_marker_to_draw_p99 ${(INTERVAL_MS / p99).toFixed(3)}`);
await p.close();
await relay.close();
await env.tearDown();
