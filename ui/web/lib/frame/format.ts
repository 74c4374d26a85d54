// Texts of the title bar.

const MIB = 1024 * 1024;

/** Memory in bytes: whole mebibytes below 1,024 MB ("1024 MB" for 1,023.6), else "<n.n> GB"; 0 → "". */
export function memoryText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '';
  const mb = bytes / MIB;
  if (mb < 1024) return `${Math.round(mb)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}
