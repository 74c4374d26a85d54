import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mayGoOnline, onlineFailureText, StayOnline, type HostOnlineState } from './online';
import type { AccountStatus } from '../ipc/types';

const signedIn = { signed_in: true, guest: false } as AccountStatus;
const gate = { signed_in: false, guest: false } as AccountStatus;

function host() {
  const attempts: number[] = [];
  const h = {
    online: false,
    connecting: false,
    versionBlocked: false,
    offlines: 0,
    reloads: 0,
    goOnline: vi.fn(async () => void attempts.push(Date.now())),
    offline() {
      this.offlines++;
    },
    refreshConfig() {
      this.reloads++;
    }
  };
  return { h: h as HostOnlineState & typeof h, attempts };
}

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe('staying online', () => {
  it('retries after 3, 6, 12 and 12 s while going online fails', async () => {
    const { h, attempts } = host();
    const keeper = new StayOnline(h, { mainWindow: true });
    keeper.hostChanged();
    await vi.advanceTimersByTimeAsync(33_000);
    expect(attempts).toEqual([3_000, 9_000, 21_000, 33_000]);
    keeper.dispose();
  });

  it('starts again from 3 s once it was online', async () => {
    const { h, attempts } = host();
    const keeper = new StayOnline(h, { mainWindow: true });
    keeper.hostChanged();
    await vi.advanceTimersByTimeAsync(9_000);
    h.online = true;
    keeper.hostChanged();
    h.online = false;
    keeper.hostChanged();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(attempts).toEqual([3_000, 9_000, 12_000]);
    keeper.dispose();
  });

  it('does not retry while connecting, blocked by the version or not allowed', async () => {
    const { h, attempts } = host();
    h.versionBlocked = true;
    const keeper = new StayOnline(h, { mainWindow: true });
    keeper.hostChanged();
    h.versionBlocked = false;
    keeper.accountChanged(gate);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(attempts).toEqual([]);
    expect(h.offlines).toBe(1);
    keeper.dispose();
  });

  it('goes online when the account newly allows it', async () => {
    const { h } = host();
    const keeper = new StayOnline(h, { mainWindow: true });
    keeper.accountChanged(gate);
    keeper.accountChanged(signedIn);
    keeper.accountChanged(signedIn);
    expect(h.goOnline).toHaveBeenCalledTimes(1);
    keeper.dispose();
  });

  it('reloads the configuration when the settings-saved counter moves', () => {
    const { h } = host();
    const keeper = new StayOnline(h, { mainWindow: true });
    keeper.settingsSaved(0);
    keeper.settingsSaved(0);
    keeper.settingsSaved(1);
    expect(h.reloads).toBe(1);
  });

  it('allows going online only in the main window, before a status or when signed in or guest', () => {
    expect(mayGoOnline(true, null)).toBe(true);
    expect(mayGoOnline(true, signedIn)).toBe(true);
    expect(mayGoOnline(true, { signed_in: false, guest: true } as AccountStatus)).toBe(true);
    expect(mayGoOnline(true, gate)).toBe(false);
    expect(mayGoOnline(false, signedIn)).toBe(false);
  });

  it('words the failure', () => {
    expect(onlineFailureText('relay: incompatible protocol version 3')).toBe('Relay requires a newer version — please update Quillory.');
    expect(onlineFailureText('connection refused')).toBe('connection refused — will retry automatically');
  });
});
