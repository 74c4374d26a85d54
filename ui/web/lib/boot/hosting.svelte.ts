// The main window's host online state with what keeps it going: the account status, automatic
// retries, the settings-saved counter, and the start-up hooks (going online before the rest of
// the start-up, and the host events).
//
//   const hosting = startHosting({ account, settings });
//   startup({ hooks: { ...hosting.hooks, … } });
//   hosting.host.online                  // what the Connect view and the sidebar show
//   onDestroy(() => hosting.stop());

import type { AccountStatusHolder } from '../stores/account.svelte';
import { HostOnline, hostOnlineDeps, type HostOnlineDeps } from '../stores/hostonline.svelte';
import type { SettingsStore } from '../stores/settings.svelte';
import { mayGoOnline, StayOnline, type Timers } from './online';
import type { StartupHooks } from './startup';

export interface Hosting {
  host: HostOnline;
  /** `goOnline` and the handlers of `session-password`, `node-id` and `node-version-error`. */
  hooks: Pick<StartupHooks, 'goOnline'> & { handlers: NonNullable<StartupHooks['handlers']> };
  stop(): void;
}

export function startHosting(o: {
  account: AccountStatusHolder;
  settings: SettingsStore;
  deps?: (allowed: () => boolean) => HostOnlineDeps;
  timers?: Timers;
}): Hosting {
  const allowed = () => mayGoOnline(true, o.account.status);
  const host = new HostOnline((o.deps ?? hostOnlineDeps)(allowed));
  const keeper = new StayOnline(host, { mainWindow: true, timers: o.timers });
  const stops = [
    host.onChange(() => keeper.hostChanged()),
    o.account.onApply((status) => keeper.accountChanged(status)),
    $effect.root(() => {
      $effect(() => keeper.settingsSaved(o.settings.configCounter));
    })
  ];
  return {
    host,
    hooks: {
      goOnline: () => host.goOnline(),
      handlers: {
        'session-password': (pw) => host.passwordChanged(String(pw ?? '')),
        'node-id': (id) => host.idChanged(String(id ?? '')),
        'node-version-error': () => host.incompatible()
      }
    },
    stop() {
      for (const stop of stops.splice(0)) stop();
      keeper.dispose();
      host.dispose();
    }
  };
}
