// The main window's host online state wired to the account status and the settings counter.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startHosting } from './hosting.svelte';
import { AccountStatusHolder } from '../stores/account.svelte';
import { SettingsStore } from '../stores/settings.svelte';
import type { AccountStatus } from '../ipc/types';
import type { HostOnlineDeps } from '../stores/hostonline.svelte';
import { onlineFailure } from './online';

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

function wiring() {
  const calls: string[] = [];
  const account = new AccountStatusHolder();
  const settings = new SettingsStore(() => null);
  const deps = (allowed: () => boolean): HostOnlineDeps => ({
    allowed,
    config: async () => (calls.push('config'), { unattended_access: true }),
    register: async () => (calls.push('register'), '418 270 936'),
    password: async () => 'k7Qm-x2',
    newPassword: async () => 'p4Zr-8w',
    failure: (e) => onlineFailure(e, true)
  });
  const host = startHosting({ account, settings, deps });
  return { host, account, settings, calls };
}

describe('hosting', () => {
  it('follows the account: offline in gate mode, online again on signing in', async () => {
    const w = wiring();
    await w.host.goOnline();
    expect([w.host.online, w.host.id, w.host.config]).toEqual([true, '418 270 936', { unattended_access: true }]);
    w.account.apply({ signed_in: false, guest: false } as AccountStatus);
    expect([w.host.online, w.host.error, w.host.id]).toEqual([false, '', '—']);
    w.account.apply({ signed_in: true, guest: false } as AccountStatus);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.host.online).toBe(true);
    w.host.takePassword('from-event');
    w.host.takeId('111 222 333');
    expect([w.host.password, w.host.id]).toEqual(['from-event', '111 222 333']);
    w.host.markIncompatible('too old');
    expect([w.host.online, w.host.versionBlocked, w.host.error]).toEqual([false, true, 'too old']);
    w.host.dispose();
  });

  it('reads the configuration again once per settings save', async () => {
    const w = wiring();
    w.settings.configSaved();
    await vi.advanceTimersByTimeAsync(0);
    w.settings.configSaved();
    w.settings.configSaved();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.calls).toEqual(['config', 'config', 'config']);
    w.host.dispose();
    w.settings.configSaved();
    expect(w.calls).toEqual(['config', 'config', 'config']);
  });
});
