// The onboarding wizard's view of the page: the permission commands, the auto-connect target, the
// account's agent switches, the window, the shell's restart and the page's local storage.

import { api, inShell, invoke, logged } from '../ipc';
import { showAndFocus } from '../ipc/system';
import { previewQuery } from '../preview/params';
import { account } from '../stores';
import { pageStorage, readText, writeText } from '../stores/storage';
import { shellUpdater } from '../update/updater';
import type { OnboardingDeps } from './state.svelte';

export function pageOnboardingDeps(): OnboardingDeps {
  return {
    inShell,
    previewKind: () => previewQuery().get('onboarding'),
    permissionsStatus: () => invoke('permissions_status'),
    requestPermission: (kind) => invoke('request_permission', { kind }),
    openPermissionSettings: (kind) => invoke('open_permission_settings', { kind }),
    autoConnectTarget: () => api.autoConnectTarget(),
    agentsAllowed: () => {
      const s = account.status;
      return !!s?.signed_in && s.allow_agent === true && s.allow_shell === true;
    },
    bringToFront: () => void showAndFocus().catch(logged('onboarding: bring the window to the front')),
    restart: () => void shellUpdater.restart().catch(logged('onboarding: restart the app')),
    readStore: (key) => readText(pageStorage(), key),
    writeStore: (key, value) => writeText(pageStorage(), key, value),
    every: (ms, fn) => {
      const timer = setInterval(fn, ms);
      return () => clearInterval(timer);
    }
  };
}
