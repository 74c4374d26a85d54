import { describe, expect, it, vi } from 'vitest';
import { AccountPageModel, passwordProblem, profilePageAddress, type AccountPageApi } from './profile.svelte';

describe('passwordProblem', () => {
  it.each([
    ['', 'short', 'other', 'Type your current password.'],
    ['old password', '123456789', '123456789', 'The new password must have 10 characters or more.'],
    ['old password', '1234567890', '1234567899', 'The two new passwords are not the same.'],
    ['old password', 'old password', 'old password', 'The new password is the same as the current password.'],
    ['old password', 'new password', 'new password', '']
  ])('current %j, new %j, repeat %j: %j', (current, next, repeat, want) => expect(passwordProblem(current, next, repeat)).toBe(want));
});

it('puts the profile page behind the account server address', () => {
  expect(profilePageAddress('https://account.example.net/')).toBe('https://account.example.net/#/profile');
});

function model(devices = [{ id: 'd1', name: 'Office', platform: 'linux', online: true, current: false, relay_id: null }]) {
  const api = {
    accountDevices: vi.fn(async () => devices),
    accountRenameDevice: vi.fn(async () => null),
    accountLogout: vi.fn(),
    accountSetName: vi.fn(async (name: string) => ({ signed_in: true, user: { name } }) as never),
    accountChangePassword: vi.fn(async () => null)
  } satisfies AccountPageApi;
  return { api, page: new AccountPageModel({ api, apply: () => {} }) };
}

describe('AccountPageModel', () => {
  it.each([['   '], ['Office'], [' Office ']])('a rename to %j sends nothing and leaves edit mode', async (text) => {
    const { api, page } = model();
    await page.loadDevices();
    page.startRename(page.devices[0]);
    page.renameText = text;
    await page.commitRename();
    expect(api.accountRenameDevice).not.toHaveBeenCalled();
    expect(page.renaming).toBeNull();
  });

  it('a password problem sends nothing', async () => {
    const { api, page } = model();
    page.openPassword();
    page.pwCurrent = 'old password';
    page.pwNew = '123456789';
    page.pwRepeat = '123456789';
    await page.changePassword();
    expect(page.pwError).toBe('The new password must have 10 characters or more.');
    expect(api.accountChangePassword).not.toHaveBeenCalled();
  });

  it('the saved notice goes as soon as the field differs', async () => {
    const { page } = model();
    page.name = ' Ann ';
    await page.saveName();
    expect(page.nameSavedShown).toBe(true);
    page.name = 'Ann B';
    expect(page.nameSavedShown).toBe(false);
  });
});
