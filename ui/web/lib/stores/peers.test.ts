import { describe, expect, it, vi } from 'vitest';
import { KEYS } from './storage';
import { imageAllowed, mergePeers, parsePeers, PeersList, pictureAllowed, pruneTombstones, TOMBSTONE_MS, type PeerEntry } from './peers.svelte';
import { MemoryStorage } from './test-storage';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

function list(stored?: unknown, start = 1_000_000) {
  const storage = new MemoryStorage();
  if (stored !== undefined) storage.setItem(KEYS.peers, JSON.stringify(stored));
  let now = start;
  const clock = { tick: (ms = 1000) => (now += ms), get now() { return now; } };
  const peers = new PeersList(() => storage, () => now);
  return { storage, peers, clock, stored: () => JSON.parse(storage.getItem(KEYS.peers) ?? 'null') as PeerEntry[] };
}

const live = (id: string, more: Partial<PeerEntry> = {}): PeerEntry => ({
  id, name: '', cat: 'pc', fav: false, saved: false, lastConnected: null, gameConnected: null, ...more
});

describe('peers list: load', () => {
  it('infers saved, normalises ids and merges duplicates into the first', () => {
    const loaded = parsePeers(JSON.stringify([
      { id: '123 456 789', name: 'Old', lastConnected: 10 },
      { id: '987654321' },
      { id: '123456789', name: 'New', lastConnected: 20, fav: true, gameConnected: 5 },
      { id: '123456789', name: '', lastConnected: 30 },
      { id: '  ' },
      'junk'
    ]));
    expect(loaded.map((e) => [e.id, e.name, e.saved, e.fav, e.lastConnected, e.gameConnected])).toEqual([
      ['123456789', 'New', false, true, 30, 5],
      ['987654321', '', true, false, null, null]
    ]);
    expect(parsePeers('{')).toEqual([]);
    expect(parsePeers('{"a":1}')).toEqual([]);
  });

  it('drops stored pictures that are not small PNG, JPEG or WebP data addresses', () => {
    const loaded = parsePeers(JSON.stringify([
      { id: '111111111', image: PNG, avatar: 'https://example.invalid/a.png' },
      { id: '222222222', image: 'data:image/svg+xml;base64,PHN2Zz4=' }
    ]));
    expect(loaded[0].image).toBe(PNG);
    expect(loaded[0]).not.toHaveProperty('avatar');
    expect(loaded[1]).not.toHaveProperty('image');
  });
});

describe('pictures', () => {
  it.each([
    [PNG, true],
    ['data:image/jpeg;base64,/9j/4AAQ', true],
    ['data:image/webp;base64,UklGR', true],
    ['data:image/gif;base64,R0lGOD', false],
    ['data:image/png;base64,<script>', false],
    ['javascript:alert(1)', false],
    ['data:image/png;base64,' + 'A'.repeat(256 * 1024), false]
  ])('%s', (v, ok) => expect(pictureAllowed(v)).toBe(ok));

  it.each([
    ['icon:monitor', true],
    ['icon:keyboard', true],
    ['icon:rocket', false],
    ['icon:', false],
    [PNG, true]
  ])('a saved device image %s is allowed: %s', (v, ok) => expect(imageAllowed(v)).toBe(ok));

  it('keep a chosen device icon across a reload, never as an avatar', () => {
    const { peers, storage } = list();
    peers.saveDevice('Pad', '123456789', 'pc', 'icon:gaming');
    peers.notePeer('123456789', { avatar: 'icon:gaming' });
    const again = new PeersList(() => storage);
    expect(again.find('123456789')).toMatchObject({ image: 'icon:gaming' });
    expect(again.find('123456789')).not.toHaveProperty('avatar');
  });

  it('are not stored when refused', () => {
    const { peers, stored } = list();
    peers.saveDevice('PC', '111111111', 'pc', 'data:text/html;base64,PGI+');
    peers.notePeer('111111111', { avatar: 'data:image/png;base64,' + 'A'.repeat(300_000) });
    peers.edit('111111111', { image: 'http://x.invalid/p.png' });
    expect(stored()[0]).not.toHaveProperty('image');
    expect(stored()[0]).not.toHaveProperty('avatar');
    peers.notePeer('111111111', { avatar: PNG });
    expect(peers.avatar('111 111 111')).toBe(PNG);
  });
});

describe('peers list: operations', () => {
  it('the 21st recent device pushes out the oldest, which leaves without a tombstone', () => {
    const { peers, clock, stored } = list();
    for (let i = 0; i < 21; i++) {
      clock.tick();
      peers.recordConnection(String(100000000 + i));
    }
    const ids = stored().map((e) => e.id);
    expect(ids).toHaveLength(20);
    expect(ids).not.toContain('100000000');
    expect(stored().some((e) => e.removed !== undefined)).toBe(false);
    expect(peers.recent(3).map((e) => e.id)).toEqual(['100000020', '100000019', '100000018']);
  });

  it('a saved or game-mode device keeps its entry when pushed out of the recent list', () => {
    const { peers, clock } = list();
    peers.saveDevice('Kept', '999000000');
    peers.recordConnection('999000000');
    peers.recordConnection('999000001', undefined, 'pc', 'game');
    peers.recordConnection('999000001');
    for (let i = 0; i < 20; i++) {
      clock.tick();
      peers.recordConnection(String(100000000 + i));
    }
    expect(peers.find('999000000')).toMatchObject({ saved: true, lastConnected: null });
    expect(peers.find('999000001')).toMatchObject({ lastConnected: null });
  });

  it('records names, clears recents, saves, edits, notes, removes and toggles', () => {
    const { peers, clock } = list();
    const heard = vi.fn();
    peers.onChange(heard);
    peers.recordConnection('123 456 789');
    expect(peers.find('123456789')!.name).toBe('123 456 789');
    peers.recordConnection('123456789', 'Office');
    expect(peers.find('123456789')!.name).toBe('Office');
    peers.recordConnection('123456789', 'Other');
    expect(peers.find('123456789')!.name).toBe('Office');
    peers.clearRecent('123456789');
    expect(peers.find('123456789')!.removed).toBe(clock.now);
    expect(peers.saveDevice('', '123456789')).toBe(true);
    expect(peers.find('123456789')).toMatchObject({ saved: true, name: '123456789' });
    expect(peers.find('123456789')).not.toHaveProperty('removed');
    expect(peers.saveDevice('Again', '123456789')).toBe(false);
    expect(peers.isSaved('123 456 789')).toBe(true);
    peers.recordConnection('123456789');
    clock.tick();
    peers.clearRecent('123456789');
    expect(peers.find('123456789')).toMatchObject({ lastConnected: null, lastCleared: clock.now, saved: true });
    expect(peers.edit('555555555', { name: 'x' })).toBe(false);
    expect(peers.edit('123456789', { name: '  Desk  ' })).toBe(true);
    expect(peers.find('123456789')!.name).toBe('Desk');
    peers.recordConnection('222222222');
    peers.toggleFavourite('222222222');
    expect(peers.edit('123456789', { newId: '222 222 222' })).toBe(true);
    expect(peers.find('123456789')).toBeUndefined();
    expect(peers.find('222222222')).toMatchObject({ saved: true, fav: true, name: 'Desk' });
    peers.remove('222222222');
    expect(peers.find('222222222')).toMatchObject({ name: '', saved: false, fav: false, removed: clock.now, lastConnected: null });
    expect(peers.saved()).toEqual([]);
    expect(heard.mock.calls.length).toBeGreaterThan(5);
  });

  it('keeps at most 19 other transient peers noted from events', () => {
    const { peers, clock } = list();
    peers.saveDevice('S', '999999999');
    for (let i = 0; i < 25; i++) {
      clock.tick();
      peers.notePeer(String(100000000 + i), { name: `P${i}` });
    }
    const transient = peers.all().filter((e) => !e.saved);
    expect(transient).toHaveLength(20);
    expect(transient[0].id).toBe('100000005');
    expect(peers.find('999999999')).toBeDefined();
  });

  it('exports saved, recent and removed entries without avatars, and replace stays quiet', () => {
    const { peers } = list();
    peers.notePeer('100000001', { avatar: PNG });
    peers.recordConnection('100000001');
    peers.notePeer('100000002', {});
    peers.saveDevice('B', '100000003');
    peers.remove('100000003');
    const out = peers.syncableExport();
    expect(out.map((e) => e.id)).toEqual(['100000001', '100000003']);
    expect(out[0]).not.toHaveProperty('avatar');
    const heard = vi.fn();
    peers.onChange(heard);
    peers.replace([]);
    expect(heard).not.toHaveBeenCalled();
  });
});

describe('peers list: merge', () => {
  const now = 10_000;
  const cases: [string, PeerEntry[], unknown, (out: PeerEntry[]) => void][] = [
    ['takes a new remote entry', [], [{ id: '111 111 111', name: 'R' }], (o) => expect(o).toEqual([live('111111111', { name: 'R' })])],
    ['ignores a remote value that is not a list', [live('1', { saved: true })], { id: 'x' }, (o) => expect(o.map((e) => e.id)).toEqual(['1'])],
    ['a newer remote tombstone wins', [live('1', { saved: true, added: 100, lastConnected: 200 })], [{ id: '1', removed: 300 }],
      (o) => expect(o[0]).toMatchObject({ removed: 300, saved: false, lastConnected: null })],
    ['later local activity revives the entry', [live('1', { lastConnected: 400 })], [{ id: '1', removed: 300 }],
      (o) => { expect(o[0].lastConnected).toBe(400); expect(o[0]).not.toHaveProperty('removed'); }],
    ['a later remote save revives a local tombstone', [{ ...live('1'), removed: 300 }], [{ id: '1', saved: true, added: 500, name: 'S' }],
      (o) => expect(o[0]).toMatchObject({ saved: true, name: 'S', added: 500 })],
    ['live sides: either flag, newer name, later time, clears respected', [live('1', { name: 'L', fav: true, lastConnected: 100, gameConnected: 50, avatar: PNG })],
      [{ id: '1', name: 'R', saved: true, lastConnected: 200, gameConnected: 40, gameCleared: 60 }],
      (o) => expect(o[0]).toEqual({ ...live('1'), name: 'R', fav: true, saved: true, lastConnected: 200, gameConnected: null, gameCleared: 60, avatar: PNG })],
    ['a clear later than the connection drops the recent time', [live('1', { saved: true, lastConnected: 100, lastCleared: 150 })], [{ id: '1', saved: true, lastConnected: 120 }],
      (o) => expect(o[0].lastConnected).toBeNull()]
  ];
  it.each(cases)('%s', (_, local, remote, check) => check(mergePeers(local, remote, now)));

  it('is idempotent and leaves its inputs alone', () => {
    const local = [live('1', { saved: true, lastConnected: 5 }), { ...live('2'), removed: now - 10 }];
    const remote = [{ id: '3', saved: true }, { id: '1', lastConnected: 9, name: 'N' }];
    const copy = structuredClone(local);
    const once = mergePeers(local, remote, now);
    expect(local).toEqual(copy);
    expect(mergePeers(once, remote, now)).toEqual(once);
    expect(mergePeers(once, once, now)).toEqual(once);
  });

  it('prunes tombstones after 90 days and beyond the 200 newest', () => {
    const old = { ...live('old'), removed: now - TOMBSTONE_MS };
    const young = { ...live('young'), removed: now - TOMBSTONE_MS + 1 };
    expect(pruneTombstones([old, young, live('a')], now).map((e) => e.id)).toEqual(['young', 'a']);
    const many = Array.from({ length: 205 }, (_, i) => ({ ...live(`t${i}`), removed: now - 1000 + i }));
    const kept = pruneTombstones(many, now).map((e) => e.id);
    expect(kept).toHaveLength(200);
    expect(kept).not.toContain('t4');
    expect(kept).toContain('t5');
  });
});
