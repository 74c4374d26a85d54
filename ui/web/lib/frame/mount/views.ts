// The Home tab's views by id. A view not listed here shows its placeholder.

import type { Component } from 'svelte';
import type { ViewId } from '../state.svelte';
import type { ViewProps } from './types';
import ConnectHome from '../../views/connect/ConnectHome.svelte';
import SettingsView from '../../views/settings/SettingsView.svelte';
import ConnectionsHome from '../../views/connections/ConnectionsHome.svelte';
import DevicesHome from '../../views/devices/DevicesHome.svelte';
import FilesHome from '../../views/connections/FilesHome.svelte';
import TunnelsHome from '../../views/tunnels/TunnelsHome.svelte';
import AgentHome from '../../views/agent/AgentHome.svelte';
import ScriptsHome from '../../views/scripts/ScriptsHome.svelte';
import OrgHome from '../../views/org/OrgHome.svelte';

export const VIEWS: Partial<Record<ViewId, Component<ViewProps>>> = { home: ConnectHome, settings: SettingsView, connections: ConnectionsHome, devices: DevicesHome, files: FilesHome, tunnels: TunnelsHome, agent: AgentHome, scripts: ScriptsHome, org: OrgHome };
