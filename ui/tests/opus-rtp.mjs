// Opus packets of an Ogg Opus file (the audio fixture) and their RTP packets, one per 20 ms.

/** The audio packets of an Ogg stream, without the OpusHead and OpusTags headers. */
export function oggPackets(bytes) {
  const packets = [];
  let pending = [];
  let at = 0;
  while (at + 27 <= bytes.length) {
    if (bytes.toString('latin1', at, at + 4) !== 'OggS') throw new Error('not an Ogg page');
    const segments = bytes[at + 26];
    const table = bytes.subarray(at + 27, at + 27 + segments);
    let body = at + 27 + segments;
    for (const len of table) {
      pending.push(bytes.subarray(body, body + len));
      body += len;
      if (len < 255) {
        packets.push(Buffer.concat(pending));
        pending = [];
      }
    }
    at = body;
  }
  return packets.filter((p) => !p.subarray(0, 8).toString('latin1').startsWith('Opus'));
}

/** RTP packets (payload type 111) of `packets`, 960 ticks apart, optionally padded. */
export function opusRtp(packets, { ssrc = 0x0a0d10, seq = 1, ts = 0, pad = 0 } = {}) {
  return packets.map((p, i) => {
    const head = Buffer.alloc(12);
    head[0] = pad > 0 ? 0xa0 : 0x80;
    head[1] = 111;
    head.writeUInt16BE((seq + i) & 0xffff, 2);
    head.writeUInt32BE((ts + 960 * i) >>> 0, 4);
    head.writeUInt32BE(ssrc, 8);
    const padding = pad > 0 ? Buffer.concat([Buffer.alloc(pad - 1), Buffer.from([pad])]) : Buffer.alloc(0);
    return Buffer.concat([head, p, padding]);
  });
}
