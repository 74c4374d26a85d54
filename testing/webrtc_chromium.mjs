// A real browser's WebRTC end for the host's browser-path tests: Debian's
// Chromium, headless through playwright-core. It exchanges files with the
// test in the folder given as its first argument (a second argument "mdns"
// leaves Chromium's multicast-DNS candidate names on):
//   writes "caps" (the video codecs it can receive, one a line),
//   writes "offer.sdp" (recvonly H.264 video and Opus audio, a data channel,
//     its candidates gathered),
//   waits for "answer.sdp", then writes "frames" with the decoded count as it grows,
//   and once the data channel is open, sends each line of "send" as one message.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from '../ui/node_modules/playwright-core/index.mjs';

const dir = process.argv[2];
const hideAddresses = process.argv[3] === 'mdns';  // as Chromium does by default
const put = (name, text) => {
  fs.writeFileSync(path.join(dir, name + '.tmp'), text);
  fs.renameSync(path.join(dir, name + '.tmp'), path.join(dir, name));
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', ...(hideAddresses ? [] : ['--disable-features=WebRtcHideLocalIpsWithMdns'])],
});
process.on('SIGTERM', () => browser.close().finally(() => process.exit(0)));
const page = await browser.newPage();
const caps = await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs.map((c) => c.mimeType));
put('caps', caps.join('\n'));
if (!caps.includes('video/H264')) {
  await browser.close();
  process.exit(0);
}
const offer = await page.evaluate(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  window.dc = pc.createDataChannel('input');
  window.dcOpen = false;
  window.dc.onopen = () => { window.dcOpen = true; };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
  });
  return pc.localDescription.sdp;
});
put('offer.sdp', offer);
const answerPath = path.join(dir, 'answer.sdp');
while (!fs.existsSync(answerPath)) await sleep(20);
await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), fs.readFileSync(answerPath, 'utf8'));
let sent = 0;
for (;;) {
  const state = await page.evaluate(async () => {
    let frames = 0;
    (await window.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') frames = s.framesDecoded || 0;
    });
    return { frames, open: window.dcOpen };
  });
  put('frames', String(state.frames));
  const sendPath = path.join(dir, 'send');
  if (state.open && fs.existsSync(sendPath)) {
    const lines = fs.readFileSync(sendPath, 'utf8').split('\n').filter((l) => l.length > 0);
    for (; sent < lines.length; sent++) await page.evaluate((t) => window.dc.send(t), lines[sent]);
  }
  await sleep(50);
}
