import { describe, expect, it } from 'vitest';
import ids from '../../../../proto/testdata/device_ids.json';
import { displayId, fileNameMatches, newItems, normaliseId, relativeTime, sizeText } from './format';

describe('relativeTime', () => {
  const now = 1_700_000_000_000;
  it.each([
    [0, 'just now'],
    [59_000, 'just now'],
    [-5_000, 'just now'],
    [90_000, '2 minutes ago'],
    [5 * 60_000, '5 minutes ago'],
    [3 * 3_600_000, '3 hours ago'],
    [36 * 3_600_000, '2 days ago']
  ])('%i ms ago gives %s', (ago, want) => expect(relativeTime(now - ago, now)).toBe(want));
});

describe('sizeText', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1_572_864, '1.5 MB'],
    [2 * 1024 ** 2, '2 MB'],
    [240 * 1024 ** 3, '240 GB'],
    [5 * 1024 ** 5, '5120 TB']
  ])('%i bytes give %s', (bytes, want) => expect(sizeText(bytes)).toBe(want));
});

describe('device ids', () => {
  it.each(ids.cases.map((c) => [c.text, c.id, c.display] as const))('%j is %j, shown %j', (text, id, display) => {
    expect(normaliseId(text)).toBe(id);
    expect(displayId(text)).toBe(display);
  });
});

describe('fileNameMatches', () => {
  it.each([
    ['/home/a/report.pdf', 'report.pdf', true],
    ['C:\\Users\\a\\report.pdf', 'report (2).pdf', true],
    ['/x/ report.pdf\u0007 ', 'report.pdf', true],
    ['/x/archive.tar.gz', 'archive.tar (1).gz', true],
    ['/x/.bashrc', '.bashrc (1)', true],
    ['/x/report.pdf', 'report (2).txt', false],
    ['/x/report.pdf', 'other.pdf', false]
  ])('%s ~ %s: %s', (path, name, want) => expect(fileNameMatches(path, name)).toBe(want));

  it('finds new items by id', () => {
    expect(newItems([{ id: 1 }, { id: 2 }], [{ id: 2 }, { id: 3 }])).toEqual([{ id: 3 }]);
  });
});
