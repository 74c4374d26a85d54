// The page outside the shell: commands answered by the preview mock, no events.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AccountStatus } from '../ipc/types';

async function load(search: string) {
  vi.resetModules();
  vi.stubGlobal('location', { search });
  return import('../ipc/index');
}

afterEach(() => vi.unstubAllGlobals());

describe('outside the shell', () => {
  it('is not in the shell and subscriptions resolve to a no-op', async () => {
    const ipc = await load('');
    expect(ipc.inShell).toBe(false);
    const handler = vi.fn();
    const off = await ipc.events.onPlayReady(handler);
    expect(typeof off).toBe('function');
    off();
    expect(handler).not.toHaveBeenCalled();
  });

  it('rejects an unanswered command with an Error naming it', async () => {
    const ipc = await load('');
    const err = (await ipc.invoke('no_such_command').catch((e) => e)) as Error;
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe('unknown command: no_such_command');
  });

  it.each([
    ['?orgs', ['Ana’s laptop', 'Build server', 'Front desk PC']],
    ['?shared', ['Design PC', 'Reception Mac']],
    ['', []]
  ])('lists the shared devices of %j', async (search, names) => {
    const ipc = await load(search);
    if (!(await ipc.api.accountStatus()).signed_in) await ipc.api.accountLogin('', 'ann@example.com', 'pw');
    const devices = (await ipc.invoke('account_shared_devices')) as { name: string }[];
    expect(devices.map((d) => d.name)).toEqual(names);
  });

  it('gives a requested permission 2.5 s later, the screen as "restart"', async () => {
    vi.useFakeTimers();
    const ipc = await load('?onboarding');
    const status = () => ipc.invoke('permissions_status') as Promise<Record<string, string>>;
    await ipc.invoke('request_permission', { kind: 'screen' });
    await ipc.invoke('request_permission', { kind: 'microphone' });
    await vi.advanceTimersByTimeAsync(2_499);
    expect([(await status()).screen, (await status()).microphone]).toEqual(['missing', 'unknown']);
    await vi.advanceTimersByTimeAsync(1);
    expect([(await status()).screen, (await status()).microphone, (await status()).appPath]).toEqual(['restart', 'granted', '/Applications/Quillory.app']);
    vi.useRealTimers();
  });

  it.each([
    ['123456', true],
    ['123 - 456', true],
    ['abcdefgh23', true],
    ['ABCD EFGH 27', true],
    ['000000', false],
    ['00 00 00', false],
    ['12345', false],
    ['1234567', false],
    ['ABCDEFGH18', false],
    ['ABCDEFGHIJK', false]
  ])('takes the sign-in code %j: %s', async (code, ok) => {
    const ipc = await load('');
    const signing = ipc.api.accountLoginCode('', 't', code, 'pw');
    if (ok) expect(((await signing) as AccountStatus).signed_in).toBe(true);
    else await expect(signing).rejects.toEqual({ status: 401, detail: 'The code is not correct.', error: 'mfa_code' });
  });

  it('refuses the guest start while signed in', async () => {
    const ipc = await load('?orgs');
    await expect(ipc.invoke('account_guest_start', {})).rejects.toEqual({ status: 0, detail: 'You are signed in. Sign out first.' });
  });

  it('answers the deep link on the first take only', async () => {
    const ipc = await load('?deeplink=' + encodeURIComponent('quillory://connect/123456789'));
    expect(await ipc.api.deepLinkTake()).toEqual({ kind: 'connect', id: '123456789' });
    expect(await ipc.api.deepLinkTake()).toBeNull();
  });

  it('answers an invalid deep link as none', async () => {
    const ipc = await load('?deeplink=' + encodeURIComponent('quillory://connect/12345678'));
    expect(await ipc.api.deepLinkTake()).toBeNull();
  });

  it('keeps the guest default password by the length rule, only in guest mode', async () => {
    const off = await load('');
    await expect(off.api.accountGuestSetPassword('long enough')).rejects.toEqual({ status: null, detail: 'Guest mode is off.' });
    const ipc = await load('?guest');
    await expect(ipc.api.accountGuestSetPassword('1234567')).rejects.toEqual({
      status: null,
      detail: 'The default password must have 8 characters or more.'
    });
    await ipc.api.accountGuestSetPassword('12345678');
    expect((await ipc.api.getConfig()).connect_password).toBe('12345678');
  });

  it.each<[string, unknown]>([
    ['ann', { status: 401, detail: 'Wrong email or password.' }],
    ['ann@sso.test', { status: 403, error: 'sso_required' }],
    ['ann@mfa.test', { status: 403, error: 'mfa_required', mfa_token: 'mock-mfa-token-0001' }]
  ])('refuses the password sign-in of %j', async (email, refusal) => {
    const ipc = await load('');
    await expect(ipc.api.accountLogin('', email, 'pw')).rejects.toMatchObject(refusal as object);
  });

  it('signs in by password, code and single sign-on', async () => {
    const ipc = await load('?vault=locked');
    const byPassword: AccountStatus = await ipc.api.accountLogin('', 'ann@example.com', 'pw');
    expect(byPassword).toMatchObject({ signed_in: true, vault: 'locked', user: { email: 'ann@example.com', name: 'ann', password: true } });
    await expect(ipc.api.accountLoginCode('', 't', '000 000', 'pw')).rejects.toMatchObject({ error: 'mfa_code' });
    const byCode: AccountStatus = await ipc.api.accountLoginCode('', 't', '123-456', 'pw');
    expect(byCode.signed_in).toBe(true);
    const discovered: unknown = await ipc.api.accountSsoDiscover('', 'bo@sso.test');
    expect(discovered).toMatchObject({ sso: true });
    const bySso: AccountStatus = await ipc.api.accountSsoLogin('', 'bo@sso.test');
    expect(bySso).toMatchObject({ vault: 'off', user: { password: false } });
  });

  it('turns guest agents off with their commands and linked accounts', async () => {
    const ipc = await load('?guest&ai');
    const shell: AccountStatus = await ipc.api.accountSetAllowShell(true);
    expect(shell.allow_shell).toBe(true);
    const off = await ipc.api.accountSetAllowAgent(false);
    expect(off).toMatchObject({ allow_agent: false, allow_shell: false, guest_agent: { accounts: [] } });
  });

  it('refuses to connect in guest mode', async () => {
    const ipc = await load('?guest');
    await expect(ipc.api.startRemotePlay('1', 0, 'h264', 'auto', false)).rejects.toBe('Sign in to connect to other computers.');
    await expect(ipc.invoke('account_org_call', { method: 'GET', path: '/v1/orgs', body: null })).rejects.toEqual({
      status: null,
      detail: 'Sign in to connect to other computers.'
    });
  });

  it('refuses a stale base version with the stored entry as conflict', async () => {
    const ipc = await load('?orgs');
    await ipc.api.accountDataPut('ui', 'a');
    const second = (await ipc.api.accountDataPut('ui', 'b')) as { version: number };
    expect(second.version).toBe(2);
    const err = await ipc.api.accountDataPut('ui', 'c', 1).catch((e) => e);
    expect(err).toMatchObject({ status: 409, detail: 'The value changed on another device.', conflict: { key: 'ui', value: 'b', version: 2 } });
  });

  it('makes session links that expire after 24 hours by default', async () => {
    const ipc = await load('');
    // @ts-expect-error the app requires an expiry; the preview falls back to a day without one
    const link = (await ipc.api.sessionLinkCreate(undefined, false)) as { id: string; expires_at: number; created_at: number };
    expect(link.id).toMatch(/^Mock\d{18}$/);
    expect(link.expires_at - link.created_at).toBe(86_400_000);
  });

  it('reports no port mapping once the network mode is relay-only', async () => {
    const ipc = await load('');
    expect(await ipc.api.portMappingStatus()).not.toBeNull();
    const cfg = await ipc.api.getConfig();
    await ipc.api.setConfig({ ...cfg, network_mode: 'relay-only' });
    expect(await ipc.api.portMappingStatus()).toBeNull();
  });

  it('answers the boot commands', async () => {
    const ipc = await load('?platform=linux');
    const caps = await ipc.api.localCaps();
    expect(caps?.platform).toBe('linux');
    expect(caps?.encoders?.map((e) => e.id)).toEqual(['vaapi', 'software']);
    expect(await ipc.api.autoConnectTarget()).toBeNull();
    expect(await ipc.api.setTray(true)).toBe(false);
    expect((await ipc.api.accountStatus()).signed_in).toBe(false);
  });
});

describe('the devices of the preview account', () => {
  afterEach(() => vi.useRealTimers());

  it('lists four devices and three alerts, newest first', async () => {
    const ipc = await load('?devices');
    const devices = (await ipc.api.accountDevices()) as { platform: string; current: boolean }[];
    expect(devices.map((d) => d.platform)).toEqual(['macos', 'windows', 'linux', 'nanokvm']);
    expect(devices.filter((d) => d.current)).toHaveLength(1);
    const alerts = (await ipc.api.accountAlerts()) as { id: number; kind: string }[];
    expect(alerts.map((a) => a.kind)).toEqual(['disk_low', 'online', 'offline']);
  });

  it('wakes the board, which shows online 6 s later; an online device is refused', async () => {
    vi.useFakeTimers();
    const ipc = await load('?devices');
    expect(await ipc.api.accountWakeDevice('dev-3')).toEqual({ helpers: 1, sent: 4 });
    const online = async () => ((await ipc.api.accountDevices()) as { id: string; online: boolean }[]).find((d) => d.id === 'dev-3')?.online;
    await vi.advanceTimersByTimeAsync(5_999);
    expect(await online()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await online()).toBe(true);
    await expect(ipc.api.accountWakeDevice('dev-2')).rejects.toEqual({ status: 409, detail: 'This device is online already.' });
    await expect(ipc.api.accountWakeDevice('nope')).rejects.toEqual({ status: 404, detail: 'Unknown device.' });
  });

  it('adds a KVM after 2.5 s, and refuses its sample wrong password at once', async () => {
    vi.useFakeTimers();
    const ipc = await load('?devices');
    await expect(ipc.api.kvmAdd('192.168.1.20', 'admin', 'wrong', '', false)).rejects.toEqual({
      status: 0,
      detail: 'The NanoKVM refused the user name or the password.'
    });
    let result: unknown = null;
    void ipc.api.kvmAdd('192.168.1.20', 'admin', 'pw', ' Rack ', false).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(2_499);
    expect(result).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual({ name: 'Rack', device_id: 'kvm-1', check: { screen: [1920, 1080], fps: 59.3, error: null } });
  });

  it('opens a locked vault with the right password; the older one answers 409 and starts again', async () => {
    const ipc = await load('?devices&vault=locked');
    expect(((await ipc.api.accountStatus()) as AccountStatus).vault).toBe('locked');
    await expect(ipc.api.accountVaultUnlock('guess')).rejects.toMatchObject({ status: 403 });
    await expect(ipc.api.accountVaultUnlock('older password')).rejects.toMatchObject({ status: 409 });
    expect(((await ipc.api.accountVaultReset('older password')) as AccountStatus).vault).toBe('open');
  });

  it('links a guest machine once, refuses ids without nine digits and answers 404 for one beginning with 9', async () => {
    const ipc = await load('?devices');
    await expect(ipc.api.accountLinkGuest('12345')).rejects.toMatchObject({ status: 0 });
    await expect(ipc.api.accountLinkGuest('923 456 789')).rejects.toMatchObject({ status: 404 });
    expect(await ipc.api.accountLinkGuest('123 456 789')).toEqual({ linked: true, already: false });
    expect(await ipc.api.accountLinkGuest('123456789')).toEqual({ linked: true, already: true });
    expect(await ipc.api.accountGuestMachines()).toHaveLength(1);
    await ipc.api.accountUnlinkGuest('123456789');
    expect(await ipc.api.accountGuestMachines()).toHaveLength(0);
  });
});
