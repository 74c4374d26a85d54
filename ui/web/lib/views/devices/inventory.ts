// What a device reports of its system, as the Devices view shows it: the decimal size, memory and
// uptime formats, the rows of the inventory block, the low-disk rule and the tile summary.
//
//   decimalSize(6_442_450_944)          // "6.4 GB"
//   inventoryRows(device.inventory, true).map((r) => r.label)

import { t, type MessageKey } from '../../i18n';

export interface Disk {
  mount?: string;
  total_bytes?: number;
  free_bytes?: number;
  removable?: boolean;
}

export interface Inventory {
  os?: string;
  os_version?: string;
  kernel?: string;
  arch?: string;
  cpu?: string;
  cores?: number;
  threads?: number;
  memory_bytes?: number;
  hostname?: string;
  /** Unix time in seconds. */
  booted_at?: number;
  disks?: Disk[];
}

/** A disk is low below both 10 % of its size and this many bytes: a big disk with less than 10 %
 *  free still holds plenty. */
export const LOW_DISK_BYTES = 10_000_000_000;
const LOW_DISK_FRACTION = 0.1;

const oneDecimal = (v: number) => (v >= 10 ? String(Math.round(v)) : v.toFixed(1));

/** Bytes in powers of 1000: "184 MB", "6.4 GB", "511 GB", "1.2 TB"; "–" for no number. */
export function decimalSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '–';
  if (bytes < 1e9) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes < 1e12) return `${oneDecimal(bytes / 1e9)} GB`;
  return `${oneDecimal(bytes / 1e12)} TB`;
}

/** Memory in units of 2^30: "8 GB", "16 GB", "1.5 GB". */
export function memoryText(bytes: number): string {
  const gib = bytes / 2 ** 30;
  return `${gib >= 10 ? Math.round(gib) : String(Math.round(gib * 10) / 10)} GB`;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

/** The time since `bootedAt` (seconds) as "3 days", "1 hour", "5 minutes"; null when unknown or
 *  in the future. */
export function uptimeText(bootedAt: unknown, nowMs: number = Date.now()): string | null {
  if (typeof bootedAt !== 'number') return null;
  const seconds = Math.floor(nowMs / 1000) - bootedAt;
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  if (seconds >= 86_400) return plural(Math.floor(seconds / 86_400), 'day', 'days');
  if (seconds >= 3_600) return plural(Math.floor(seconds / 3_600), 'hour', 'hours');
  return plural(Math.max(1, Math.floor(seconds / 60)), 'minute', 'minutes');
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

/** The used part of a disk, 0 to 1; 0 for a disk of no size. */
export function diskUsed(d: Disk): number {
  const total = num(d.total_bytes) ?? 0;
  if (total <= 0) return 0;
  return Math.min(1, Math.max(0, 1 - (num(d.free_bytes) ?? 0) / total));
}

export function diskLow(d: Disk): boolean {
  const total = num(d.total_bytes) ?? 0;
  const free = num(d.free_bytes) ?? 0;
  return total > 0 && free < Math.min(total * LOW_DISK_FRACTION, LOW_DISK_BYTES);
}

/** False for nothing at all, or a report holding only an empty disk list. */
export function inventoryPresent(inv: unknown): inv is Inventory {
  if (!inv || typeof inv !== 'object') return false;
  const rec = inv as Record<string, unknown>;
  return Object.keys(rec).some((k) => (k === 'disks' ? Array.isArray(rec.disks) && rec.disks.length > 0 : rec[k] !== undefined && rec[k] !== null));
}

export function osText(inv: Inventory): string {
  const os = text(inv.os);
  const kernel = text(inv.kernel);
  if (!os) return kernel;
  return kernel && !os.includes(kernel) ? `${os} (kernel ${kernel})` : os;
}

export function processorText(inv: Inventory): string {
  const cpu = text(inv.cpu);
  const cores = num(inv.cores);
  const threads = num(inv.threads);
  let part = '';
  if (cores !== null && threads !== null && cores !== threads) part = `${cores} cores, ${threads} threads`;
  else if (cores !== null) part = plural(cores, 'core', 'cores');
  if (cpu && part) return `${cpu} (${part})`;
  return cpu || part;
}

export interface InventoryRow {
  key: string;
  label: string;
  value: string;
}

/** The rows of the inventory block, each only when it has a value; "On for" only while online. */
export function inventoryRows(inv: Inventory, online: boolean, nowMs: number = Date.now()): InventoryRow[] {
  const memory = num(inv.memory_bytes);
  const values: [string, MessageKey, string | null][] = [
    ['os', 'inventory.os', osText(inv)],
    ['cpu', 'inventory.cpu', processorText(inv)],
    ['memory', 'inventory.memory', memory !== null ? memoryText(memory) : null],
    ['arch', 'inventory.arch', text(inv.arch)],
    ['hostname', 'inventory.hostname', text(inv.hostname)],
    ['uptime', 'inventory.uptime', online ? uptimeText(inv.booted_at, nowMs) : null]
  ];
  return values.filter(([, , v]) => v).map(([key, label, value]) => ({ key, label: t(label), value: value as string }));
}

/** The device tile's line: processor, memory and the first disk's free space. */
export function tileSummary(inv: unknown): string {
  if (!inv || typeof inv !== 'object') return '';
  const i = inv as Inventory;
  const memory = num(i.memory_bytes);
  const disk = Array.isArray(i.disks) ? i.disks[0] : undefined;
  const parts = [text(i.cpu), memory !== null ? memoryText(memory) : '', disk ? `${decimalSize(disk.free_bytes)} free` : ''];
  return parts.filter(Boolean).join(' · ');
}
