// The link grammar against the shared table of cases, the store's take and the dialog's steps.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import grammar from '../../../tests/fixtures/deep-link-grammar.json';
import { checkDeepLink, parseDeepLink, type DeepLinkRecord } from './grammar';
import { ARM_DELAY_MS, DeepLinkDialog, DeepLinkStore, type DeepLinkDialogDeps } from './store.svelte';

const LINK_ID = 'AbCdEfGhIjKlMnOpQr_-12';
const SECRET = '0123456789abcdef';
const JOIN: DeepLinkRecord = { kind: 'join', id: LINK_ID, secret: SECRET };
const CONNECT: DeepLinkRecord = { kind: 'connect', id: '123456789' };

describe('link grammar', () => {
  it.each(grammar.cases.map((c) => [c.why, c.link, c.expect] as const))('%s', (_why, link, expected) => {
    expect(parseDeepLink(link)).toEqual(expected);
  });

  it('the table holds the length boundary', () => {
    expect(grammar.cases.map((c) => c.link.length)).toEqual(expect.arrayContaining([256, 257]));
  });

  it.each<[unknown, DeepLinkRecord | null]>([
    [CONNECT, CONNECT],
    [{ kind: 'connect', id: '12345678' }, null],
    [{ kind: 'connect', id: 123456789 }, null],
    [JOIN, JOIN],
    [{ ...JOIN, secret: 'short' }, null],
    [{ ...JOIN, secret: null }, null],
    [{ ...JOIN, id: LINK_ID.slice(1) }, null],
    [{ kind: 'open', id: '123456789' }, null],
    [{ raw: 'quillory://connect/123456789' }, null],
    [null, null],
    ['quillory://connect/123456789', null]
  ])('the shell record %j is taken as %j', (value, expected) => {
    expect(checkDeepLink(value)).toEqual(expected);
  });
});

describe('deep-link store', () => {
  it('keeps a valid answer; an invalid answer or a failure leaves the pending link', async () => {
    const take = vi.fn<() => Promise<unknown>>();
    const store = new DeepLinkStore({ take });
    take.mockResolvedValueOnce(CONNECT);
    await store.take();
    expect(store.pending).toEqual(CONNECT);
    take.mockResolvedValueOnce({ kind: 'connect', id: 'x' });
    await store.take();
    take.mockResolvedValueOnce(null);
    await store.take();
    take.mockRejectedValueOnce('no shell');
    await store.take();
    expect(store.pending).toEqual(CONNECT);
    take.mockResolvedValueOnce(JOIN);
    await store.take();
    expect(store.pending).toEqual(JOIN);
    store.clear();
    expect(store.pending).toBeNull();
  });

  it('takes once the subscription is in place, and again on each signal', async () => {
    const take = vi.fn(async () => null);
    const store = new DeepLinkStore({ take });
    let signal: () => void = () => {};
    const release = vi.fn();
    store.start(async (h) => ((signal = h), release));
    await vi.waitFor(() => expect(take).toHaveBeenCalledTimes(1));
    signal();
    expect(take).toHaveBeenCalledTimes(2);
    store.dispose();
    expect(release).toHaveBeenCalled();
  });

  it('takes at start when the subscription fails', async () => {
    const take = vi.fn(async () => CONNECT);
    const store = new DeepLinkStore({ take });
    store.start(() => Promise.reject(new Error('no events')));
    await vi.waitFor(() => expect(store.pending).toEqual(CONNECT));
  });
});

describe('deep-link dialog', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(overrides: Partial<DeepLinkDialogDeps> = {}) {
    const deps: DeepLinkDialogDeps = {
      resolve: vi.fn(async () => ({ state: 'live', relay_id: '731604295', host_name: 'Studio' })),
      prefill: vi.fn(),
      clearPrefill: vi.fn(),
      connect: vi.fn(),
      peerName: vi.fn(() => undefined),
      clear: vi.fn(),
      ...overrides
    };
    return { deps, dialog: new DeepLinkDialog(deps) };
  }

  it('a device link prefills at once and arms after a second', () => {
    const { deps, dialog } = setup();
    dialog.begin(CONNECT);
    expect(deps.prefill).toHaveBeenCalledWith('123456789');
    expect(dialog.name).toBe('123 456 789');
    expect(dialog.shownId).toBe('123 456 789');
    dialog.connect();
    expect(deps.connect).not.toHaveBeenCalled();
    vi.advanceTimersByTime(ARM_DELAY_MS - 1);
    expect(dialog.connectEnabled).toBe(false);
    vi.advanceTimersByTime(1);
    expect(dialog.connectEnabled).toBe(true);
    dialog.connect();
    expect(deps.clear).toHaveBeenCalled();
    expect(deps.clearPrefill).toHaveBeenCalled();
    expect(deps.connect).toHaveBeenCalledWith({ name: '123 456 789', id: '123 456 789' });
  });

  it('a device link takes the name of its peers list entry', () => {
    const { dialog } = setup({ peerName: (id) => (id === '123456789' ? 'Office PC' : undefined) });
    dialog.begin(CONNECT);
    expect(dialog.name).toBe('Office PC');
  });

  it('a session link joins its host with the secret and the link id', async () => {
    const { deps, dialog } = setup();
    dialog.begin(JOIN);
    expect(dialog.reading).toBe(true);
    expect(dialog.shownId).toBe('');
    await vi.advanceTimersByTimeAsync(ARM_DELAY_MS);
    expect(deps.resolve).toHaveBeenCalledWith(LINK_ID);
    expect(dialog.reading).toBe(false);
    expect(dialog.name).toBe('Studio');
    expect(dialog.shownId).toBe('731 604 295');
    dialog.connect();
    expect(deps.connect).toHaveBeenCalledWith({ name: 'Studio', id: '731 604 295' }, 'remote', { password: SECRET, linkId: LINK_ID });
    expect(deps.prefill).not.toHaveBeenCalled();
  });

  it.each<[string, unknown, string]>([
    ['an expired link', { state: 'expired', relay_id: '731604295' }, 'This link expired. Ask for a new link.'],
    ['a used link', { state: 'used', relay_id: '731604295' }, 'This link was used. Ask for a new link.'],
    ['a revoked link', { state: 'revoked' }, 'The host revoked this link. Ask for a new link.'],
    ['a link without a device', { state: 'live', host_name: 'Studio' }, 'This link has no device.']
  ])('%s shows its text and keeps Connect disabled', async (_name, record, text) => {
    const { deps, dialog } = setup({ resolve: async () => record });
    dialog.begin(JOIN);
    await vi.advanceTimersByTimeAsync(ARM_DELAY_MS);
    expect(dialog.error).toBe(text);
    expect(dialog.connectEnabled).toBe(false);
    dialog.connect();
    expect(deps.connect).not.toHaveBeenCalled();
  });

  it.each<[unknown, string]>([
    [{ status: null, detail: 'down' }, 'Cannot connect to the account server. Make sure that you are online and that the server address is correct.'],
    [{ status: 429, detail: 'slow' }, 'Too many attempts. Wait a moment, then try again.'],
    [{ status: 422, detail: 'bad id' }, 'The server did not accept the data: bad id'],
    [{ status: 404, detail: 'No such link.' }, 'No such link.']
  ])('a failed resolve %j reads %j', async (failure, text) => {
    const { dialog } = setup({ resolve: () => Promise.reject(failure) });
    dialog.begin(JOIN);
    await vi.advanceTimersByTimeAsync(ARM_DELAY_MS);
    expect(dialog.error).toBe(text);
    expect(dialog.connectEnabled).toBe(false);
  });

  it('a newer link drops the older resolve and its timer', async () => {
    let answerOld: (v: unknown) => void = () => {};
    const resolve = vi.fn((id: string) =>
      id === LINK_ID ? new Promise((r) => (answerOld = r)) : Promise.resolve({ state: 'live', relay_id: '555666777', host_name: 'New' })
    );
    const { dialog } = setup({ resolve });
    dialog.begin(JOIN);
    await vi.advanceTimersByTimeAsync(ARM_DELAY_MS / 2);
    const newer: DeepLinkRecord = { kind: 'join', id: 'ZZZZZZZZZZZZZZZZZZZZZZ', secret: SECRET };
    dialog.begin(newer);
    answerOld({ state: 'expired', relay_id: '111222333', host_name: 'Old' });
    await vi.advanceTimersByTimeAsync(ARM_DELAY_MS / 2);
    expect(dialog.armed).toBe(false);
    expect(dialog.name).toBe('New');
    expect(dialog.error).toBe('');
    await vi.advanceTimersByTimeAsync(ARM_DELAY_MS / 2);
    expect(dialog.connectEnabled).toBe(true);
  });

  it('cancel ends the link and leaves the prefill', () => {
    const { deps, dialog } = setup();
    dialog.begin(CONNECT);
    dialog.cancel();
    expect(deps.clear).toHaveBeenCalled();
    expect(deps.clearPrefill).not.toHaveBeenCalled();
  });
});
