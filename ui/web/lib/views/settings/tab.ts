// The requested settings tab: a one-shot page name another view sets just before it opens the
// Settings view, taken (and cleared) when the view opens.

export const SETTINGS_TABS = ['display', 'network', 'security', 'controllers', 'account', 'general'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

let requested: SettingsTab | null = null;

export function requestSettingsTab(tab: SettingsTab): void {
  requested = tab;
}

export function takeSettingsTab(): SettingsTab {
  const tab = requested ?? 'display';
  requested = null;
  return tab;
}
