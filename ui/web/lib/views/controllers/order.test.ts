import { describe, expect, test } from 'vitest';
import { displayRows, moved, slotOf, withListed, type ControllerRow } from './order';

const row = (uuid: string, index = 0, connected = true): ControllerRow => ({ index, uuid, name: uuid, kind: 'Xbox', label: 'Xbox', connected });

describe('controller order', () => {
  test('listed uuids missing from the order are appended in the list order, once', () => {
    expect(withListed(['b'], [row('a'), row('b'), row('c'), row('a')])).toEqual(['b', 'a', 'c']);
    expect(withListed(['a', 'b'], [row('a'), row('b')])).toBeNull();
  });

  test('slots and display order: absent uuids take the order length, ties keep the backend order', () => {
    expect(slotOf(['a', 'b', 'c'], 'c')).toBe(2);
    expect(slotOf(['a'], 'z')).toBe(1);
    const rows = [row('y', 0), row('c', 1), row('x', 2)];
    expect(displayRows(['c'], rows).map((r) => r.uuid)).toEqual(['c', 'y', 'x']);
  });

  test.each([
    [['a', 'b', 'c'], 'c', -1, ['a', 'c', 'b']],
    [['a', 'b', 'c'], 'a', -1, null],
    [['a', 'b', 'c'], 'c', 1, null],
    [['a', 'b', 'c'], 'a', 1, ['b', 'a', 'c']]
  ] as const)('order %j: move %s by %d', (order, uuid, step, want) => {
    expect(moved(order, [row('c')], uuid, step)).toEqual(want);
  });

  test('a move at the end still appends missing uuids', () => {
    expect(moved(['a'], [row('a'), row('n')], 'n', 1)).toEqual(['a', 'n']);
  });
});
