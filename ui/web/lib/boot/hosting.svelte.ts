// The main window's host online state with what keeps it going: the account status, automatic
// retries and the settings-saved counter. The frame shows it (sidebar, Connect view), hands it
// the host events and awaits its `goOnline` in the start-up.
//
//   const host = startHosting({ account, settings });
//   host.online; host.goOnline(); host.takePassword(pw);
//   onDestroy(() => host.dispose());

import type { HostOnlineView } from '../frame/state.svelte';
import type { AccountStatusHolder } from '../stores/account.svelte';
import { HostOnline, hostOnlineDeps, type Config, type HostOnlineDeps } from '../stores/hostonline.svelte';
import type { SettingsStore } from '../stores/settings.svelte';
import type { Timers } from '../timers';
import { mayGoOnline, StayOnline } from './online';

/** The host online state as the frame sees it. */
export interface Hosting extends HostOnlineView {
  readonly config: Config | null;
  readonly state: HostOnline;
  refreshPassword(): Promise<void>;
  takePassword(password: string): void;
  takeId(id: string): void;
  markIncompatible(text: string): void;
  dispose(): void;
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
  keeper.settingsSaved(o.settings.configCounter);
  const stops = [
    host.onChange(() => keeper.hostChanged()),
    o.account.onApply((status) => keeper.accountChanged(status)),
    o.settings.onConfigSaved((counter) => keeper.settingsSaved(counter))
  ];
  // As a watch of the state would: offline and allowed at the start plans the first retry (the
  // start-up goes online sooner once it knows an account status that allows it).
  keeper.hostChanged();
  return {
    state: host,
    get id() {
      return host.id;
    },
    get password() {
      return host.password;
    },
    get online() {
      return host.online;
    },
    get connecting() {
      return host.connecting;
    },
    get error() {
      return host.error;
    },
    get versionBlocked() {
      return host.versionBlocked;
    },
    get config() {
      return host.config;
    },
    goOnline: () => host.goOnline(),
    refreshPassword: () => host.refreshPassword(),
    takePassword: (password) => host.passwordChanged(password),
    takeId: (id) => host.idChanged(id),
    markIncompatible: (text) => host.incompatible(text),
    dispose() {
      for (const stop of stops.splice(0)) stop();
      keeper.dispose();
      host.dispose();
    }
  };
}
