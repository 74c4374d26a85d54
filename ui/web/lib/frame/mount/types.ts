// What the frame hands to the components it mounts. Every component can also reach the frame
// state with `getFrame()`; these props are what changes per mount.

import type { SessionTab, SessionsStore } from '../../sessions/store.svelte';
import type { FrameState, ViewId } from '../state.svelte';

/** A view of the Home tab (`frame.view`). */
export interface ViewProps {
  frame: FrameState;
  view: ViewId;
}

/** The session view of one session layer. */
export interface SessionViewProps {
  frame: FrameState;
  store: SessionsStore;
  session: SessionTab;
  /** Saved view state when the session comes back from its session window, else null. */
  savedState: unknown;
  /** Split off: it is the active tab; split on: its pane is focused. */
  active: boolean;
  split: boolean;
  fullscreen: boolean;
  toggleFullscreen: () => void;
  focusPane: () => void;
  /** True while a dialog, the split picker or the password prompt must not be covered. */
  occludeNative: boolean;
  /** Called with the mounted view (null when it goes) so the frame can move it to another window. */
  register?: (view: { transferState(): Promise<unknown> } | null) => void;
  /** Opens the restart dialog for this session (the session menu's restart item). */
  restartHost?: () => void;
}

/** The connect-only form of an empty split pane. */
export interface ConnectPaneProps {
  frame: FrameState;
  pane: number;
}
