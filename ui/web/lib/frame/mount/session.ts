// The component each session layer shows once its session is no longer connecting.

import type { Component } from 'svelte';
import SessionLayer from '../../session/SessionLayer.svelte';
import type { SessionViewProps } from './types';

export const SessionView: Component<SessionViewProps> = SessionLayer;
