// Messages of the audio media socket as the app sends them: an RTP header, then one 20 ms block
// of a stereo tone as 32-bit little-endian floats, planar (the first channel, then the second).

export const FRAMES = 960;

/** `count` messages of a 440 Hz tone at `level`, 960 ticks apart. */
export function pcmRtp(count, { ssrc = 0x0a0d10, seq = 1, ts = 0, level = 0.4 } = {}) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const msg = Buffer.alloc(12 + 2 * FRAMES * 4);
    msg[0] = 0x80;
    msg[1] = 111;
    msg.writeUInt16BE((seq + i) & 0xffff, 2);
    msg.writeUInt32BE((ts + FRAMES * i) >>> 0, 4);
    msg.writeUInt32BE(ssrc, 8);
    for (let f = 0; f < FRAMES; f++) {
      const v = level * Math.sin((2 * Math.PI * 440 * (i * FRAMES + f)) / 48000);
      msg.writeFloatLE(v, 12 + f * 4);
      msg.writeFloatLE(-v, 12 + (FRAMES + f) * 4);
    }
    out.push(msg);
  }
  return out;
}
