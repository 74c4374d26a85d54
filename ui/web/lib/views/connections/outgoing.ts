// The frame's active sessions as the Connections and Files views list them.

import type { OutgoingSession } from '../../connections/ConnectionsView.svelte';
import type { SessionTab } from '../../sessions/store.svelte';

export function outgoingSessions(sessions: readonly SessionTab[], now: () => number = Date.now): OutgoingSession[] {
  return sessions
    .filter((s) => s.phase === 'active' && s.playId >= 0)
    .map((s) => ({
      tabId: s.tabId,
      playId: s.playId,
      name: s.label ?? s.target.name,
      id: s.target.id,
      mode: s.mode === 'game' ? 'game' : 'remote',
      since: s.since ?? now(),
      kvm: s.hostFeatures.includes('kvm') || s.hostEncoders.some((e) => e.startsWith('NanoKVM'))
    }));
}
