// Formatting and matching functions shared by the views.

const relative = new Intl.RelativeTimeFormat('en', { numeric: 'always' });

/** "just now", "5 minutes ago", "3 hours ago", "2 days ago" for a time in ms since the epoch. */
export function relativeTime(time: number, now: number = Date.now()): string {
  const n = Math.max(0, Math.round((now - time) / 1000));
  if (n < 60) return 'just now';
  if (n < 3_600) return relative.format(-Math.round(n / 60), 'minute');
  if (n < 86_400) return relative.format(-Math.round(n / 3_600), 'hour');
  return relative.format(-Math.round(n / 86_400), 'day');
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** "1023 B", "2 KB", "1.5 MB", "240 GB". */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let v = bytes / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  const text = v >= 100 || unit === 0 ? String(Math.round(v)) : String(Math.round(v * 10) / 10);
  return `${text} ${UNITS[unit]}`;
}

/** A device id as stored: white space removed when that leaves nine digits, else trimmed. */
export function normaliseId(id: string): string {
  const compact = id.replace(/\s+/g, '');
  return /^\d{9}$/.test(compact) ? compact : id.trim();
}

/** A nine-digit id in three groups of three ("123 456 789"); any other id as it is. */
export function displayId(id: string): string {
  const n = normaliseId(id);
  return /^\d{9}$/.test(n) ? `${n.slice(0, 3)} ${n.slice(3, 6)} ${n.slice(6)}` : n;
}

function splitName(name: string): [string, string] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
}

/**
 * True when `name` is the file name of `path`, or that name de-duplicated as
 * "stem (n).ext".
 */
export function fileNameMatches(path: string, name: string): boolean {
  const last = path.split(/[/\\]/).pop() ?? '';
  // eslint-disable-next-line no-control-regex
  const base = last.trim().replace(/[\u0000-\u001f\u007f]/g, '');
  if (base === name) return true;
  const [stem, ext] = splitName(base);
  if (!name.startsWith(`${stem} (`) || !name.endsWith(`)${ext}`)) return false;
  return name.length >= stem.length + 2 + 1 + ext.length;
}

/** The items of `now` whose `id` is not in `before`. */
export function newItems<T extends { id: unknown }>(before: readonly T[], now: readonly T[]): T[] {
  const old = new Set(before.map((i) => i.id));
  return now.filter((i) => !old.has(i.id));
}
