import { describe, expect, it, vi } from 'vitest';
import type { AccountStatus } from '../../ipc/types';
import { PeersList } from '../../stores/peers.svelte';
import { MemoryStorage } from '../../stores/test-storage';
import type { AccountDevice } from './rules';
import { accountKey, DevicesState, type DevicesApi } from './state.svelte';

const SIGNED_IN = { signed_in: true, server: 'https://a.test', user: { id: 'u1' } } as unknown as AccountStatus;

/** A promise the test settles. */
function gate<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const device = (over: Partial<AccountDevice>): AccountDevice => ({ id: 'd', name: 'Dev', platform: 'linux', relay_id: null, online: true, current: false, ...over });

function setUp(over: Partial<DevicesApi> = {}) {
  let status: AccountStatus | null = SIGNED_IN;
  const api: DevicesApi = {
    accountDevices: vi.fn(async () => []),
    sharedDevices: vi.fn(async () => []),
    accountGuestMachines: vi.fn(async () => []),
    accountPresence: vi.fn(async () => []),
    accountAlerts: vi.fn(async () => []),
    accountWakeDevice: vi.fn(async () => ({ helpers: 1 })),
    accountLinkGuest: vi.fn(async () => ({ linked: true })),
    accountUnlinkGuest: vi.fn(async () => null),
    accountRenameDevice: vi.fn(async () => null),
    accountKvmAllowAgent: vi.fn(async () => null),
    accountDeviceAlerts: vi.fn(async () => null),
    peerPasswordIds: vi.fn(async () => []),
    peerPasswordSet: vi.fn(async () => null),
    peerPasswordRemove: vi.fn(async () => null),
    peerPasswordMove: vi.fn(async () => null),
    ...over
  };
  const peers = new PeersList(() => new MemoryStorage());
  const view = new DevicesState({ api, peers, status: () => status });
  return { api, peers, view, signOut: () => (status = { ...SIGNED_IN, signed_in: false }) };
}

describe('DevicesState', () => {
  it("shows a guest link's own texts as they come and the account server's by the account rule", async () => {
    const cases: [unknown, string][] = [
      [{ status: null, detail: 'AI agent control is off on this computer.' }, 'AI agent control is off on this computer.'],
      [{ status: 0, detail: 'Save the password of this device first.' }, 'Save the password of this device first.'],
      [{ status: 404, detail: 'No such guest machine.' }, 'No such guest machine.'],
      [{ status: null, detail: '' }, 'Cannot connect to the account server. Make sure that you are online and that the server address is correct.']
    ];
    for (const [error, text] of cases) {
      const { view } = setUp({ accountLinkGuest: vi.fn(async () => Promise.reject(error)) });
      await view.linkGuest('123456789');
      expect(view.guestLink['123456789']).toBe(text);
    }
  });

  it('keys the account by server and user, and signed out by nothing', () => {
    expect(accountKey(SIGNED_IN)).toBe('["https://a.test","u1"]');
    expect(accountKey({ ...SIGNED_IN, signed_in: false })).toBe('');
    expect(accountKey(null)).toBe('');
  });

  it('shares a reload that runs for the same account', async () => {
    const answer = gate<unknown>();
    const { api, view } = setUp({ accountDevices: vi.fn(() => answer.promise) });
    const first = view.reload();
    expect(view.reload()).toBe(first);
    answer.resolve([device({ id: 'a' })]);
    await first;
    expect(api.accountDevices).toHaveBeenCalledTimes(1);
    expect(view.devices.map((d) => d.id)).toEqual(['a']);
  });

  it('drops the devices of a reload that ends after the sign-out', async () => {
    const answer = gate<unknown>();
    const { view, signOut } = setUp({ accountDevices: vi.fn(() => answer.promise) });
    const running = view.reload();
    signOut();
    await view.reload();
    answer.resolve([device({ id: 'late' })]);
    await running;
    expect(view.devices).toEqual([]);
  });

  it('keeps the list and shows the error of a failed load', async () => {
    let fail = false;
    const { view } = setUp({
      accountDevices: vi.fn(async () => {
        if (fail) throw { status: 500, detail: 'Server trouble.' };
        return [device({ id: 'a' })];
      })
    });
    await view.reload();
    fail = true;
    await view.reload();
    expect(view.devices.map((d) => d.id)).toEqual(['a']);
    expect(view.loadError).toBe('Server trouble.');
  });

  it('a failed device save repeats every earlier call on the next save', async () => {
    let fail = true;
    const { api, view } = setUp({
      accountDeviceAlerts: vi.fn(async () => {
        if (fail) throw { status: 500, detail: 'No.' };
        return null;
      })
    });
    view.openEdit(device({ id: 'k', name: 'Old', platform: 'nanokvm', allow_agent: false }));
    const form = { name: 'New', agent: true, offline: true, disk: true, password: '', removePassword: false };
    await view.saveDevice(form);
    expect(view.loadError).toBe('No.');
    expect(view.editing).not.toBeNull();
    fail = false;
    await view.saveDevice(form);
    expect(api.accountRenameDevice).toHaveBeenCalledTimes(2);
    expect(api.accountKvmAllowAgent).toHaveBeenCalledTimes(2);
    expect(api.accountDeviceAlerts).toHaveBeenLastCalledWith('k', { offline: true });
    expect(view.editing).toBeNull();
  });

  it('ignores a second wake while one runs', async () => {
    const answer = gate<unknown>();
    const { api, view } = setUp({ accountWakeDevice: vi.fn(() => answer.promise) });
    const d = device({ id: 'w', online: false, can_wake: true });
    const first = view.wakeDevice(d);
    await view.wakeDevice(d);
    answer.resolve({ helpers: 2 });
    await first;
    expect(api.accountWakeDevice).toHaveBeenCalledTimes(1);
    expect(view.wake.w).toEqual({ busy: false, text: 'Wake request sent. The computer shows as online when it is up.', bad: false });
  });
});
