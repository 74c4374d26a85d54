// The host online state the frame uses (sidebar status, root events, the Connect view).

import { PlainHostOnline, type HostOnlineView } from '../state.svelte';

export function createHostOnline(): HostOnlineView {
  return new PlainHostOnline();
}
