// The component an empty split pane shows: the connect-only form.

import type { Component } from 'svelte';
import PanePlaceholder from './PanePlaceholder.svelte';
import type { ConnectPaneProps } from './types';

export const ConnectPane: Component<ConnectPaneProps> = PanePlaceholder;
