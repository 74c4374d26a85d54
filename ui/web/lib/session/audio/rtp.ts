// RTP messages of the audio media socket: the payload and the timestamp of one message.

export interface AudioPacket {
  timestamp: number;
  payload: Uint8Array;
}

/**
 * The payload (without RTP padding) and timestamp of one packet, or null when the message is too
 * short or its header reaches its end.
 */
export function parseAudioRtp(data: Uint8Array): AudioPacket | null {
  if (data.length < 12) return null;
  const b0 = data[0];
  let header = 12 + 4 * (b0 & 0x0f);
  if (b0 & 0x10) {
    if (header + 4 > data.length) return null;
    const words = (data[header + 2] << 8) | data[header + 3];
    header += 4 + 4 * words;
  }
  let end = data.length;
  // padding: the last byte counts the padding bytes, itself included
  if (b0 & 0x20) {
    const pad = data[end - 1];
    if (pad === 0 || end - pad < header) return null;
    end -= pad;
  }
  if (header >= end) return null;
  const timestamp = ((data[4] << 24) | (data[5] << 16) | (data[6] << 8) | data[7]) >>> 0;
  return { timestamp, payload: data.subarray(header, end) };
}
