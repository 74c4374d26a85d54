// Comparing connect targets: device ids are compared without white space, and an address with a
// port matches the same address without it.

/** The target text without any white space. */
export function compactTarget(text: string): string {
  return text.replace(/\s+/g, '');
}

/** The compact target without its last ":" and what follows. */
function withoutPort(compact: string): string {
  const colon = compact.lastIndexOf(':');
  return colon >= 0 ? compact.slice(0, colon) : compact;
}

/**
 * True when the two targets are equal once white space is removed, or when one of them without
 * its trailing ":<port>" equals the other ("192.168.1.5:50311" matches "192.168.1.5").
 */
export function targetsMatch(a: string, b: string): boolean {
  const x = compactTarget(a);
  const y = compactTarget(b);
  if (x === y) return true;
  return withoutPort(x) === y || withoutPort(y) === x;
}
