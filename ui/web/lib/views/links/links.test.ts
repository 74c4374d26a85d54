// The session-link panel's state against scripted commands, and the time-left texts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { COPY_MARK_MS } from '../connect/copy.svelte';
import { SessionLinks, timeLeftText, type LinkView, type SessionLinksDeps } from './links.svelte';

const NOW = 1_800_000_000_000;
const MIN = 60_000;
const HOUR = 60 * MIN;

const link = (id: string, url: string | null = `https://links.test/j/${id}#secret`): LinkView => ({
  id,
  url,
  expires_at: NOW + HOUR,
  created_at: NOW,
  ask: true
});

describe('time left', () => {
  it.each<[number, string]>([
    [0, '0 min left'],
    [-5 * MIN, '0 min left'],
    [30 * 1000, '1 min left'],
    [59 * MIN, '59 min left'],
    [59.5 * MIN, '1 h left'],
    [47.4 * HOUR, '47 h left'],
    [47.6 * HOUR, '2 days left'],
    [7 * 24 * HOUR, '7 days left']
  ])('%d ms before the end reads %j', (left, text) => {
    expect(timeLeftText(NOW + left, NOW)).toBe(text);
  });
});

describe('session links', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(overrides: Partial<SessionLinksDeps> = {}) {
    const deps: SessionLinksDeps = {
      list: vi.fn(async () => [link('a')]),
      create: vi.fn(async () => link('new')),
      revoke: vi.fn(async () => null),
      copy: vi.fn(async () => true),
      now: () => NOW,
      ...overrides
    };
    return { deps, links: new SessionLinks(deps) };
  }

  it('a new link goes first, replaces a listed one of the same id and is copied at once', async () => {
    const { deps, links } = setup({ list: async () => [link('x'), link('new', null)] });
    await links.load();
    links.openForm();
    links.expiresIn = 3_600;
    links.ask = false;
    await links.make();
    expect(deps.create).toHaveBeenCalledWith(3_600, false);
    expect(links.links.map((l) => [l.id, l.url !== null])).toEqual([
      ['new', true],
      ['x', true]
    ]);
    expect(links.formOpen).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(deps.copy).toHaveBeenCalledWith('https://links.test/j/new#secret');
    expect(links.marks.shown.new).toBe(true);
    await vi.advanceTimersByTimeAsync(COPY_MARK_MS);
    expect(links.marks.shown.new).toBe(false);
  });

  it('a link without an address is not copied', async () => {
    const { deps, links } = setup({ create: async () => link('bare', null) });
    await links.make();
    links.copy(links.links[0]);
    await vi.advanceTimersByTimeAsync(0);
    expect(deps.copy).not.toHaveBeenCalled();
  });

  it('a refused make shows the account error text and keeps the form', async () => {
    const { links } = setup({ create: () => Promise.reject({ status: 401, detail: 'Sign in first.' }) });
    links.openForm();
    await links.make();
    expect(links.error).toBe('Sign in first.');
    expect(links.formOpen).toBe(true);
    expect(links.busy).toBe(false);
    links.cancelForm();
    expect(links.error).toBe('');
  });

  it('a failed revoke shows its error, and the reload brings the link back', async () => {
    const { deps, links } = setup({ revoke: () => Promise.reject({ status: null, detail: 'offline' }) });
    await links.load();
    const revoking = links.revoke('a');
    expect(links.links).toEqual([]);
    await revoking;
    expect(links.error).toBe('Cannot connect to the account server. Make sure that you are online and that the server address is correct.');
    expect(deps.list).toHaveBeenCalledTimes(2);
    expect(links.links.map((l) => l.id)).toEqual(['a']);
  });

  it('a load that started before a make does not drop the new link', async () => {
    let answer: (v: unknown) => void = () => {};
    const { links } = setup({ list: () => new Promise((r) => (answer = r)) });
    const loading = links.load();
    await links.make();
    answer([link('a')]);
    await loading;
    expect(links.links.map((l) => l.id)).toEqual(['new']);
  });

  it('a failed load keeps the list', async () => {
    const list = vi.fn<() => Promise<unknown>>().mockResolvedValueOnce([link('a')]).mockRejectedValueOnce('down');
    const { links } = setup({ list });
    await links.load();
    await links.load();
    expect(links.links.map((l) => l.id)).toEqual(['a']);
  });
});
