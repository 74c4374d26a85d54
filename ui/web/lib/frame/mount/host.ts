// The host online state the frame uses (sidebar status, root events, the Connect view).

import { startHosting, type Hosting } from '../../boot/hosting.svelte';
import { account, settings } from '../../stores';

export function createHostOnline(): Hosting {
  return startHosting({ account, settings });
}
