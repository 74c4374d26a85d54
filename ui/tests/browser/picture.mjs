// The in-page video of a session window in browser tests: one key frame of the committed 320 × 240
// H.264 fixture through the relay double, and where that picture lies in the letterboxed canvas.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { accessUnits, annexB, packetizeStream } from '../rtp.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
/** The access units of the committed 320 × 240 H.264 fixture, its key frame first. */
export const FIXTURE_UNITS = accessUnits(annexB(readFileSync(path.join(here, '../fixtures/red-320x240.h264'))));
const KEY_FRAME = FIXTURE_UNITS[0];

/** Sends the key frame once the page is admitted and waits until the view shows video. */
export async function showKeyFrame(page, relay) {
  await relay.connected();
  for (const packet of packetizeStream([KEY_FRAME], { ssrc: 0x5eed, seq: 100, ts: 0, mtu: 100 })) relay.send(packet.bytes);
  await page.locator('[data-session-view][data-has-video="true"]').waitFor();
}

/** The fitted picture in page pixels, and `at(x, y)` for a relative point of it. */
export async function picture(page) {
  const box = await page.locator('canvas[data-video]').boundingBox();
  const scale = Math.min(box.width / 320, box.height / 240);
  const pic = { x: box.x + (box.width - 320 * scale) / 2, y: box.y + (box.height - 240 * scale) / 2, w: 320 * scale, h: 240 * scale };
  return { pic, at: (x, y) => ({ x: pic.x + x * pic.w, y: pic.y + y * pic.h }) };
}
