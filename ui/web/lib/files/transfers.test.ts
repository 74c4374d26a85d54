import { describe, expect, it } from 'vitest';
import { KEEP_ENDED, leftText, lineText, rateText, Transfers } from './transfers.svelte';

const MB = 1024 * 1024;

/** A list on a clock the test moves. */
function clocked() {
  let at = 0;
  const list = new Transfers(() => at);
  return { list, at: (ms: number) => (at = ms), text: () => list.list.map(lineText) };
}

describe('transfer lines', () => {
  it('show the bytes, then the rate and the time left once two events are in', () => {
    const c = clocked();
    const key = c.list.add('send', 'big.iso', 'big.iso');
    expect(c.text()).toEqual(['Sending big.iso…']);
    c.list.progress(key, 0, 200 * MB);
    expect(c.text()).toEqual(['Sending big.iso… 0 B of 200.0 MB']);
    c.at(1_000);
    c.list.progress(key, 20 * MB, 200 * MB);
    expect(c.text()).toEqual(['Sending big.iso… 20.0 MB of 200.0 MB · 20.0 MB/s · 9 s left']);
    c.at(2_000);
    c.list.progress(key, 40 * MB, 0); // a size of 0 keeps the one known
    expect(c.list.get(key)).toMatchObject({ bytes: 40 * MB, total: 200 * MB, rate: 20 * MB, left: 8 });
  });

  it('measure the rate over the last few seconds, so it follows a link that slows down', () => {
    const c = clocked();
    const key = c.list.add('download', 'disk.img', 'disk.img');
    // 10 MB/s for 5 s, then 1 MB/s
    for (let s = 0; s <= 5; s++) {
      c.at(s * 1_000);
      c.list.progress(key, s * 10 * MB, 1_000 * MB);
    }
    expect(c.list.get(key)!.rate).toBe(10 * MB);
    const cases: [number, number][] = [
      [6, (51 - 30) / 3], // from the sample 3 s back
      [7, (52 - 40) / 3],
      [8, (53 - 50) / 3],
      [9, (54 - 51) / 3]
    ];
    for (const [s, mbPerSec] of cases) {
      c.at(s * 1_000);
      c.list.progress(key, (50 + s - 5) * MB, 1_000 * MB);
      expect(c.list.get(key)!.rate / MB, `${s} s`).toBeCloseTo(mbPerSec, 6);
    }
    expect(c.text()).toEqual(['Downloading disk.img… 54.0 MB of 1000.0 MB · 1.0 MB/s · 16 min left']);
  });

  it('end in a line that stays: done, or failed with the reason; later events change nothing', () => {
    const c = clocked();
    const sent = c.list.add('send', 'a.bin', 'a.bin');
    const lost = c.list.add('send', 'b.bin', 'b.bin');
    const got = c.list.add('download', 'c.txt', 'c.txt');
    const broken = c.list.add('download', 'd.txt', 'd.txt');
    c.list.progress(sent, 5, 10);
    c.list.finish(sent);
    c.list.fail(lost, "couldn't send the file");
    c.list.finish(got, 'c (1).txt');
    c.list.fail(broken, 'it did not arrive whole');
    const ended = [
      'a.bin sent',
      "Could not send b.bin: couldn't send the file",
      'c (1).txt downloaded to “Quillory Received”',
      'Could not download d.txt: it did not arrive whole'
    ];
    expect(c.text()).toEqual(ended);
    c.at(3_600_000);
    c.list.progress(sent, 7, 10);
    c.list.progress(lost, 7, 10);
    c.list.fail(sent, 'late');
    expect(c.text()).toEqual(ended);
    expect(c.list.get(sent)).toMatchObject({ state: 'done', bytes: 10 });
    // a file that arrives after its download failed is downloaded all the same
    c.list.finish(broken);
    expect(c.text().at(-1)).toBe('d.txt downloaded to “Quillory Received”');
  });

  it('keep the newest ended lines and every running one', () => {
    const c = clocked();
    const running = c.list.add('send', 'still.bin', 'still.bin');
    for (let i = 1; i <= KEEP_ENDED + 1; i++) c.list.finish(c.list.add('download', `f${i}`, `f${i}`));
    expect(c.list.list.map((l) => l.name)).toEqual(['still.bin', ...Array.from({ length: KEEP_ENDED }, (_, i) => `f${i + 2}`)]);
    expect(c.list.get(running)!.state).toBe('running');
  });

  it('bind transfer ids to the oldest running line of the name, and find a running line first', () => {
    const c = clocked();
    const first = c.list.add('download', 'a.txt', 'a.txt');
    const second = c.list.add('download', 'a.txt', 'a.txt');
    c.list.add('send', 'a.txt', 'a.txt');
    expect(c.list.bind('download', 'a.txt', 4)?.key).toBe(first);
    expect(c.list.bind('download', 'a.txt', 5)?.key).toBe(second);
    expect(c.list.bind('download', 'a.txt', 6)).toBeUndefined();
    expect(c.list.bound('send', 4)).toBeUndefined();
    c.list.fail(first, 'x');
    expect(c.list.bound('download', 4)?.key).toBe(first);
    const again = c.list.add('download', 'a.txt', 'a.txt');
    c.list.bind('download', 'a.txt', 4);
    expect(c.list.bound('download', 4)?.key).toBe(again);
  });

  it('write rates and times left', () => {
    const rates: [number, string][] = [
      [512, '512 B/s'],
      [2048, '2.0 KB/s'],
      [18.2 * MB, '18.2 MB/s']
    ];
    for (const [n, text] of rates) expect(rateText(n)).toBe(text);
    const left: [number, string][] = [
      [0, '0 s left'],
      [0.2, '1 s left'],
      [59, '59 s left'],
      [60, '1 min left'],
      [61, '2 min left'],
      [3_600, '60 min left']
    ];
    for (const [s, text] of left) expect(leftText(s), String(s)).toBe(text);
  });
});
