// The player slot order of the controllers page: appending new controllers, the display order
// and the moves.

export interface ControllerRow {
  index: number;
  uuid: string;
  name: string;
  kind: string;
  label: string;
  connected: boolean;
}

/** `order` with every listed uuid it lacks appended in the list's order; null when none lacked. */
export function withListed(order: readonly string[], rows: readonly ControllerRow[]): string[] | null {
  const missing = rows.map((r) => r.uuid).filter((u, i, all) => !order.includes(u) && all.indexOf(u) === i);
  return missing.length ? [...order, ...missing] : null;
}

/** The slot of `uuid`: its first position in the order, the order's length when absent. */
export function slotOf(order: readonly string[], uuid: string): number {
  const i = order.indexOf(uuid);
  return i < 0 ? order.length : i;
}

/** The rows by rising slot, equal slots in the backend's order. */
export function displayRows(order: readonly string[], rows: readonly ControllerRow[]): ControllerRow[] {
  return rows
    .map((row, i) => ({ row, i, slot: slotOf(order, row.uuid) }))
    .sort((a, b) => a.slot - b.slot || a.i - b.i)
    .map((x) => x.row);
}

/** `order` (missing uuids appended) with `uuid` swapped with its neighbour; null when nothing changed. */
export function moved(order: readonly string[], rows: readonly ControllerRow[], uuid: string, step: -1 | 1): string[] | null {
  const appended = withListed(order, rows);
  const next = [...(appended ?? order)];
  const i = next.indexOf(uuid);
  const j = i + step;
  if (i < 0 || j < 0 || j >= next.length) return appended;
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}
