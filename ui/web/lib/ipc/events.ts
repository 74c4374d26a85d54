// Event subscriptions: `subscribe` for any event name, one `on…` function per backend event,
// and the subscription group that views use to drop their subscriptions when they go away.
//
//   const group = new SubscriptionGroup();
//   group.add(events.onPlayReady((id) => …), events.onPeerName(({ peer, name }) => …));
//   onDestroy(() => group.dispose());
//
// Outside the shell every subscription resolves at once to a function that does nothing, and
// no handler is ever called.

import { inShell } from './env';
import { shellApi } from './invoke';
import type { AccountStatus, LocalCaps } from './types';

export type Unsubscribe = () => void | Promise<void>;
export type Handler<T> = (payload: T) => void;

/** Subscribes `handler` to event `name`; resolves to the function that unsubscribes it. */
export async function subscribe<T = unknown>(name: string, handler: Handler<T>): Promise<Unsubscribe> {
  if (!inShell) return () => {};
  const shell = await shellApi();
  return shell.listen(name, handler as Handler<unknown>);
}

type Shape = 'payload' | 'signal' | readonly string[];

interface EventDef<T> {
  readonly event: string;
  readonly shape: Shape;
  readonly _type?: (payload: T) => void;
}

const payload = <T = unknown>(event: string): EventDef<T> => ({ event, shape: 'payload' });
const signal = (event: string): EventDef<void> => ({ event, shape: 'signal' });
const fields = <T>(event: string, names: readonly string[]): EventDef<T> => ({ event, shape: names });

type TextRecord = { text: string; peer: string };
type SessionEvent = { kind: string; peer: string; sid: number; detail: string };

/** Every backend event the page listens to, and what its handler receives. */
export const EVENTS = {
  onLocalCaps: payload<LocalCaps>('local-caps'),
  onNodePort: payload<number>('node-port'),
  onNodeId: payload<string>('node-id'),
  onNodeVersionError: signal('node-version-error'),
  onSessionPassword: payload<string>('session-password'),
  onSessionLinks: signal('session-links'),
  onDeepLink: signal('deep-link'),
  onControllerConnected: payload<{ name: string; battery?: number | null }>('controller-connected'),
  onSession: payload<SessionEvent>('session'),
  onAuthPrompt: payload<{ peer: string; req: number }>('auth-prompt'),
  onReverseRequest: payload<{ id: string; peer: string }>('reverse-request'),
  onChatMsg: payload<TextRecord>('chat-msg'),
  onHostChat: payload<TextRecord>('host-chat'),
  onClipboard: payload<TextRecord>('clipboard'),
  onDataClip: payload<TextRecord>('data-clip'),
  onFileBegin: payload('file-begin'),
  onFileProgress: payload('file-progress'),
  onFileRecv: payload('file-recv'),
  onFsEntries: payload('fs-entries'),
  onFsAccess: payload<{ sid: number; kind: string; peer: string; path?: string }>('fs-access'),
  onTerminalAccess: payload<{ kind: string; peer: string; reason?: string }>('terminal-access'),
  onShareBox: payload('share-box'),
  onPeerAvatar: payload<{ peer: string; dataUrl: string }>('peer-avatar'),
  onPeerName: fields<{ peer: string; name: string }>('peer-name', ['peer', 'name']),
  onPeerId: fields<{ peer: string; id: string }>('peer-id', ['peer', 'id']),
  onKbdEngaged: signal('kbd-engaged'),
  onKbdReleased: signal('kbd-released'),
  onKbdLeave: signal('kbd-leave'),
  onFullscreenToggle: signal('fullscreen-toggle'),
  onConnPhase: payload<{ transport: string; target: string }>('conn-phase'),
  onPlayReady: payload<number>('play-ready'),
  onPlayEnded: payload<number>('play-ended'),
  onPlayRtt: payload('play-rtt'),
  onPlayVstats: payload('play-vstats'),
  onHostStats: payload('host-stats'),
  onPlayDecoder: fields<{ id: number; name: string; hw: boolean }>('play-decoder', ['id', 'name', 'hw']),
  onPlayDims: fields<{ id: number; w: number; h: number }>('play-dims', ['id', 'w', 'h']),
  onPlayMicWanted: fields<{ id: number; wanted: boolean }>('play-mic-wanted', ['id', 'wanted']),
  onPlayCameraWanted: fields<{ id: number; wanted: boolean }>('play-camera-wanted', ['id', 'wanted']),
  onPlayPrivacy: fields<{ id: number; on: boolean }>('play-privacy', ['id', 'on']),
  onPlayPolicy: fields<{ id: number; viewOnly: boolean }>('play-policy', ['id', 'viewOnly']),
  onPlayRestart: fields<{ id: number; error: string; delaySec: number }>('play-restart', ['id', 'error', 'delaySec']),
  onClipOffer: payload('clip-offer'),
  onClipProgress: payload('clip-progress'),
  onClipDone: payload('clip-done'),
  onDragOutStarted: payload('drag-out-started'),
  onDragOutEnded: payload('drag-out-ended'),
  onAnnotSessions: payload('annot-sessions'),
  onAnnotInk: payload('annot-ink'),
  onAgentBadge: payload('agent-badge'),
  onOpenScreen: payload<{ id: string; name?: string }>('open-screen'),
  onAccount: payload<AccountStatus>('account'),
  onAccountAlert: payload('account-alert'),
  onAccountDataChanged: payload<{ key: string; version: number }>('account-data-changed'),
  onKvmProgress: payload('kvm-progress'),
  onDeviceName: payload<string>('device-name')
} as const;

/** Hands an array payload over as a record with the given field names, in order. */
export function recordOf(names: readonly string[], value: unknown): Record<string, unknown> {
  const items = Array.isArray(value) ? value : [];
  const record: Record<string, unknown> = {};
  names.forEach((name, i) => (record[name] = items[i]));
  return record;
}

function adapt(shape: Shape, handler: (value?: unknown) => void): Handler<unknown> {
  if (shape === 'signal') return () => handler();
  if (shape === 'payload') return (value) => handler(value);
  return (value) => handler(recordOf(shape, value));
}

type EventTable = typeof EVENTS;
type PayloadOf<D> = D extends EventDef<infer T> ? T : never;

export type EventFunctions = {
  readonly [K in keyof EventTable]: (handler: (payload: PayloadOf<EventTable[K]>) => void) => Promise<Unsubscribe>;
};

function buildEvents(): EventFunctions {
  const out: Record<string, (handler: (value?: unknown) => void) => Promise<Unsubscribe>> = {};
  for (const [fn, row] of Object.entries(EVENTS) as [string, EventDef<unknown>][]) {
    out[fn] = (handler) => subscribe(row.event, adapt(row.shape, handler));
  }
  return Object.freeze(out) as unknown as EventFunctions;
}

/** One subscription function per backend event. */
export const events: EventFunctions = buildEvents();

const SHAPES = new Map<string, Shape>(Object.values(EVENTS).map((row) => [row.event, row.shape]));

/** Subscribes by event name, handing the payload over as the table says (as sent otherwise). */
export function subscribeEvent(name: string, handler: (payload?: unknown) => void): Promise<Unsubscribe> {
  return subscribe(name, adapt(SHAPES.get(name) ?? 'payload', handler));
}

/**
 * Holds a view's subscriptions. A subscription that resolves after `dispose` is released at
 * once; failures are only reported to the console.
 */
export class SubscriptionGroup {
  private kept: Unsubscribe[] = [];
  private disposedFlag = false;

  get disposed(): boolean {
    return this.disposedFlag;
  }

  add(...subscriptions: Promise<Unsubscribe>[]): void {
    for (const subscription of subscriptions) {
      subscription.then(
        (unsubscribe) => {
          if (this.disposedFlag) release(unsubscribe);
          else this.kept.push(unsubscribe);
        },
        (e) => console.warn('[events] subscription failed:', e)
      );
    }
  }

  dispose(): void {
    this.disposedFlag = true;
    const kept = this.kept;
    this.kept = [];
    for (const unsubscribe of kept) release(unsubscribe);
  }
}

function release(unsubscribe: Unsubscribe): void {
  try {
    const result = unsubscribe();
    if (result && typeof (result as Promise<void>).catch === 'function') {
      (result as Promise<void>).catch((e) => console.warn('[events] unsubscribe failed:', e));
    }
  } catch (e) {
    console.warn('[events] unsubscribe failed:', e);
  }
}
