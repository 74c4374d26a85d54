// Opening and closing the chat panel of a play: one panel per window, named by the registry.

import type { ChatRegistry } from '../state.svelte';

/** Opens the chat panel of `id` (a registered play) and clears its unread count. */
export function openChat(registry: ChatRegistry, id: number): void {
  const entry = registry.entries.get(id);
  if (!entry) return;
  entry.state.unread = 0;
  registry.openId = id;
}

export function closeChat(registry: ChatRegistry): void {
  registry.openId = null;
}

/** The session whose panel is open, or null. */
export function openChatEntry(registry: ChatRegistry) {
  const id = registry.openId;
  if (id === null) return null;
  const entry = registry.entries.get(id);
  return entry ? { id, ...entry } : null;
}

/** Views that may draw the window's one chat panel; the first one alive draws it. */
export class ChatHosts {
  list = $state<symbol[]>([]);
  claim(me: symbol): () => void {
    this.list = [...this.list, me];
    return () => (this.list = this.list.filter((x) => x !== me));
  }
  drawsPanel(me: symbol): boolean {
    return this.list[0] === me;
  }
}
export const chatHosts = new ChatHosts();
