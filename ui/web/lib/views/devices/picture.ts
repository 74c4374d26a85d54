// A chosen picture as the address book keeps it: drawn into a 96 × 96 square, scaled to cover it
// and centred (the overflow is cut), as a JPEG data address.

import { logFailure } from '../../ipc/log';

export const PICTURE_SIZE = 96;
/** JPEG quality: small enough for the synced peers list, sharp enough for a tile. */
export const PICTURE_QUALITY = 0.82;

/** Where the image goes in the square: its size after scaling and its offset. */
export function coverRect(width: number, height: number, size = PICTURE_SIZE): { x: number; y: number; w: number; h: number } {
  const scale = Math.max(size / width, size / height);
  const w = width * scale;
  const h = height * scale;
  return { x: (size - w) / 2, y: (size - h) / 2, w, h };
}

/** The picture of `file`, or null when it does not decode, is empty or cannot be drawn. */
export async function pictureFrom(file: Blob): Promise<string | null> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch (e) {
    logFailure('devices: decode a picture', e, 'debug');
    return null;
  }
  try {
    if (!bitmap.width || !bitmap.height) return null;
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = PICTURE_SIZE;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    const r = coverRect(bitmap.width, bitmap.height);
    ctx.drawImage(bitmap, r.x, r.y, r.w, r.h);
    return canvas.toDataURL('image/jpeg', PICTURE_QUALITY);
  } finally {
    bitmap.close();
  }
}
