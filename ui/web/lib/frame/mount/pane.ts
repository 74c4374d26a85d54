// The component an empty split pane shows: the connect-only form.

import type { Component } from 'svelte';
import type { ConnectPaneProps } from './types';
import ConnectPaneView from '../../views/connect/ConnectPane.svelte';

export const ConnectPane: Component<ConnectPaneProps> = ConnectPaneView;
