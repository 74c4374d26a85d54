// The push of the device-local controller preferences to the backend, over latest-value senders
// so that quick changes send only what is still wanted.

import { api } from '../ipc';
import { latestValueSender } from './latest';
import type { UiPrefsRecord } from './prefs.svelte';

export interface ControllerCommands {
  setControllerOrder(order: string[]): Promise<unknown>;
  setControllerEmulation(map: Record<string, string>): Promise<unknown>;
  setControllerRumble(map: Record<string, string>): Promise<unknown>;
  setDisabledControllers(uuids: string[]): Promise<unknown>;
}

export type ControllerPush = (prefs: UiPrefsRecord) => void;

export function controllerPush(commands: ControllerCommands = api): ControllerPush {
  const order = latestValueSender('controllers: send the order', (v: string[]) => commands.setControllerOrder(v));
  const emulation = latestValueSender('controllers: send the emulation', (v: Record<string, string>) => commands.setControllerEmulation(v));
  const rumble = latestValueSender('controllers: send the rumble', (v: Record<string, string>) => commands.setControllerRumble(v));
  const disabled = latestValueSender('controllers: send the disabled controllers', (v: string[]) => commands.setDisabledControllers(v));
  return (prefs) => {
    order([...prefs.controllerOrder]);
    emulation({ ...prefs.controllerEmulation });
    rumble({ ...prefs.controllerRumble });
    disabled(Object.keys(prefs.controllerDisabled));
  };
}
