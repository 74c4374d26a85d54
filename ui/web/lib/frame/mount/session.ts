// The component each session layer shows once its session is no longer connecting.

import type { Component } from 'svelte';
import SessionPlaceholder from './SessionPlaceholder.svelte';
import type { SessionViewProps } from './types';

export const SessionView: Component<SessionViewProps> = SessionPlaceholder;
