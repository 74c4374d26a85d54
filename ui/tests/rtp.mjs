// RTP packets of H.264 for the tests: Annex B split into NAL units and access units, and
// packetization (single NAL units, FU-A fragments, STAP-A aggregates) with chosen sequence
// numbers, timestamps and SSRC, so that tests can reorder, drop, duplicate or corrupt them.
//
//   const aus = accessUnits(annexB(readFileSync('tests/fixtures/red-320x240.h264')));
//   const packets = packetizeStream(aus, { ssrc: 7, seq: 100, fps: 30 });

/** The NAL units of an Annex B byte stream (start codes of 3 or 4 bytes). */
export function annexB(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const starts = [];
  for (let i = 0; i + 2 < b.length; i++) {
    if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  const nals = [];
  for (let k = 0; k < starts.length; k++) {
    let end = k + 1 < starts.length ? starts[k + 1] - 3 : b.length;
    while (end > starts[k] && b[end - 1] === 0) end--;
    nals.push(b.slice(starts[k], end));
  }
  return nals;
}

const nalType = (n) => n[0] & 0x1f;

/** Groups NAL units into access units: a new one begins at a parameter set or AUD after a
 * slice, or at a slice whose first_mb_in_slice is 0 (first byte after the header has its top bit set). */
export function accessUnits(nals) {
  const aus = [];
  let cur = [];
  let hasSlice = false;
  for (const n of nals) {
    const type = nalType(n);
    const isSlice = type === 1 || type === 5;
    const startsNew = (isSlice && hasSlice && (n[1] & 0x80) !== 0) || ((type === 7 || type === 8 || type === 9 || type === 6) && hasSlice);
    if (startsNew) {
      aus.push(cur);
      cur = [];
      hasSlice = false;
    }
    cur.push(n);
    if (isSlice) hasSlice = true;
  }
  if (cur.length) aus.push(cur);
  return aus;
}

/** One RTP packet. */
export function rtpPacket({ seq, ts, ssrc, marker = false, payload, pt = 96 }) {
  const p = new Uint8Array(12 + payload.length);
  p[0] = 0x80;
  p[1] = (marker ? 0x80 : 0) | (pt & 0x7f);
  p[2] = (seq >> 8) & 0xff;
  p[3] = seq & 0xff;
  new DataView(p.buffer).setUint32(4, ts >>> 0);
  new DataView(p.buffer).setUint32(8, ssrc >>> 0);
  p.set(payload, 12);
  return p;
}

/** STAP-A payload of the NAL units. */
export function stapA(nals) {
  let length = 1;
  for (const n of nals) length += 2 + n.length;
  const out = new Uint8Array(length);
  out[0] = (nals[0][0] & 0xe0) | 24;
  let at = 1;
  for (const n of nals) {
    out[at] = n.length >> 8;
    out[at + 1] = n.length & 0xff;
    out.set(n, at + 2);
    at += 2 + n.length;
  }
  return out;
}

/** FU-A payloads of one NAL unit, each at most `mtu` bytes. */
export function fuA(nal, mtu) {
  const indicator = (nal[0] & 0xe0) | 28;
  const type = nal[0] & 0x1f;
  const body = nal.subarray(1);
  const step = Math.max(1, mtu - 2);
  const out = [];
  for (let at = 0; at < body.length; at += step) {
    const part = body.subarray(at, at + step);
    const start = at === 0 ? 0x80 : 0;
    const end = at + step >= body.length ? 0x40 : 0;
    const payload = new Uint8Array(2 + part.length);
    payload[0] = indicator;
    payload[1] = start | end | type;
    payload.set(part, 2);
    out.push(payload);
  }
  return out;
}

/** Payloads of one access unit: parameter sets aggregated in one STAP-A when `stap`, NAL units
 * larger than `mtu` fragmented. */
export function payloadsOf(au, { mtu = 1200, stap = true } = {}) {
  const out = [];
  const params = au.filter((n) => nalType(n) === 7 || nalType(n) === 8);
  const rest = stap && params.length > 1 ? au.filter((n) => !params.includes(n)) : au;
  if (stap && params.length > 1) out.push(stapA(params));
  for (const n of rest) {
    if (n.length <= mtu) out.push(n);
    else out.push(...fuA(n, mtu));
  }
  return out;
}

/**
 * Packets of a sequence of access units: consecutive sequence numbers from `seq` (modulo
 * 65536), timestamps 90000 / fps apart from `ts`, the marker on each unit's last packet.
 * Each packet carries `au` (its access unit's index).
 */
export function packetizeStream(aus, { ssrc = 0x1234, seq = 0, ts = 1000, fps = 30, mtu = 1200, stap = true } = {}) {
  const packets = [];
  let s = seq;
  aus.forEach((au, index) => {
    const payloads = payloadsOf(au, { mtu, stap });
    const time = (ts + Math.round((index * 90000) / fps)) >>> 0;
    payloads.forEach((payload, k) => {
      const bytes = rtpPacket({ seq: s & 0xffff, ts: time, ssrc, marker: k === payloads.length - 1, payload });
      packets.push({ bytes, au: index, seq: s & 0xffff });
      s++;
    });
  });
  return packets;
}
