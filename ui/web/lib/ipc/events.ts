// Event subscriptions: `subscribe` for any event name, one `on…` function per backend event,
// and the subscription group that views use to drop their subscriptions when they go away.
// Each row of the table gives the JSON type of the payload as the app sends it (wire.ts);
// tables.test.ts checks the rows against the app's event table.
//
//   const group = new SubscriptionGroup();
//   group.add(events.onPlayReady((id) => …), events.onPeerName(({ peer, name }) => …));
//   onDestroy(() => group.dispose());
//
// Outside the shell every subscription resolves at once to a function that does nothing, and
// no handler is ever called.

import { inShell } from './env';
import { shellApi } from './invoke';
import { ACCOUNT_STATUS, BOX_VIEW, DONE_EVENT, LOCAL_CAPS, OFFER_EVENT, PROGRESS_EVENT, type FsEntry, type RecState } from './types';
import { t, type TypeOf, type Wire } from './wire';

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
  /** The JSON type of the payload as the app sends it. */
  readonly payload: string;
  readonly _type?: (payload: T) => void;
}

/** The payload handed over as sent. */
const payload = <T>(event: string, w: Wire<T>): EventDef<T> => ({ event, shape: 'payload', payload: w.text });
/** No payload (the app sends null). */
const signal = (event: string): EventDef<void> => ({ event, shape: 'signal', payload: t.null.text });
/** An array payload, handed over as a record with these members in order. */
const fields = <const M extends Record<string, Wire<unknown>>>(
  event: string,
  members: M
): EventDef<{ -readonly [K in keyof M]: TypeOf<M[K]> }> => ({
  event,
  shape: Object.keys(members),
  payload: t.tuple(...Object.values(members)).text
});

const TEXT_RECORD = t.record({ peer: t.string, text: t.string });

/** Every backend event the page listens to, and what its handler receives. */
export const EVENTS = {
  onLocalCaps: payload('local-caps', LOCAL_CAPS),
  onNodePort: payload('node-port', t.u16),
  onNodeId: payload('node-id', t.string),
  onNodeVersionError: signal('node-version-error'),
  onSessionPassword: payload('session-password', t.string),
  onSessionLinks: signal('session-links'),
  onDeepLink: signal('deep-link'),
  onControllerConnected: payload('controller-connected', t.record({ name: t.string, battery: t.nullable(t.i32) })),
  onSession: payload('session', t.record({ kind: t.string, peer: t.string, sid: t.u64, detail: t.string })),
  onAuthPrompt: payload('auth-prompt', t.record({ req: t.u64, peer: t.string })),
  onApprovePw: payload('approve-pw', t.record({ id: t.u64, pw: t.string })),
  onReverseRequest: payload('reverse-request', t.record({ id: t.string, peer: t.string })),
  onChatMsg: payload('chat-msg', TEXT_RECORD),
  onHostChat: payload('host-chat', TEXT_RECORD),
  onClipboard: payload('clipboard', TEXT_RECORD),
  onDataClip: payload('data-clip', TEXT_RECORD),
  onFileBegin: payload('file-begin', t.record({ peer: t.string, name: t.string, xferId: t.u32 })),
  onFileProgress: payload(
    'file-progress',
    t.record({ peer: t.string, name: t.string, received: t.u64, total: t.u64, xferId: t.u32 })
  ),
  onFileSendProgress: payload(
    'file-send-progress',
    t.record({ peer: t.string, name: t.string, received: t.u64, total: t.u64, xferId: t.u32 })
  ),
  onFileRecv: payload('file-recv', t.record({ peer: t.string, name: t.string, bytes: t.u64, ok: t.bool, xferId: t.u32 })),
  onFsEntries: payload('fs-entries', t.record({ id: t.u64, path: t.string, entries: t.jsonAs<FsEntry[]>() })),
  onFsAccess: payload('fs-access', t.record({ sid: t.u64, peer: t.string, kind: t.string, path: t.string })),
  onTerminalAccess: payload(
    'terminal-access',
    t.record({ sid: t.u64, peer: t.string, kind: t.oneOf('open', 'close', 'refused'), term: t.u32, reason: t.string })
  ),
  onShareBox: payload('share-box', BOX_VIEW),
  onTerminalOpened: payload('terminal-opened', t.record({ id: t.u64, term: t.u32 })),
  onTerminalData: payload('terminal-data', t.record({ id: t.u64, term: t.u32, data: t.string })),
  onTerminalClosed: payload('terminal-closed', t.record({ id: t.u64, term: t.u32, reason: t.string })),
  onTerminalSession: payload(
    'terminal-session',
    t.record({
      id: t.u64,
      conn: t.record({
        state: t.oneOf('connecting', 'password', 'connected', 'closed'),
        error: t.string,
        transport: t.string,
        viewOnly: t.bool,
        noScreen: t.bool
      })
    })
  ),
  onPeerAvatar: payload('peer-avatar', t.record({ peer: t.string, dataUrl: t.nullable(t.string) })),
  onPeerName: fields('peer-name', { peer: t.string, name: t.string }),
  onPeerId: fields('peer-id', { peer: t.string, id: t.string }),
  onKbdEngaged: signal('kbd-engaged'),
  onKbdReleased: signal('kbd-released'),
  onKbdLeave: signal('kbd-leave'),
  onFullscreenToggle: signal('fullscreen-toggle'),
  onConnPhase: payload('conn-phase', t.record({ target: t.string, transport: t.string })),
  onPlayReady: payload('play-ready', t.u64),
  onPlayEnded: payload('play-ended', t.u64),
  onPlayRtt: payload('play-rtt', t.record({ id: t.u64, rtt: t.number })),
  onPlayVstats: payload('play-vstats', t.record({ id: t.u64, fps: t.number, drops: t.i64, mbps: t.number, decodeMs: t.number })),
  onHostStats: payload('host-stats', t.record({ id: t.u64, label: t.string })),
  onPlayDecoder: fields('play-decoder', { id: t.u64, name: t.string, hw: t.oneOf('hw', 'na') }),
  onPlayDims: fields('play-dims', { id: t.u64, w: t.u32, h: t.u32 }),
  onPlayMicWanted: fields('play-mic-wanted', { id: t.u64, wanted: t.bool }),
  onPlayCameraWanted: fields('play-camera-wanted', { id: t.u64, wanted: t.bool }),
  onPlayPrivacy: fields('play-privacy', { id: t.u64, on: t.bool }),
  onPlayPolicy: fields('play-policy', { id: t.u64, viewOnly: t.bool }),
  onPlayRestart: fields('play-restart', { id: t.u64, error: t.string, delaySec: t.u32 }),
  onPlayRecording: fields('play-recording', { id: t.u64, on: t.bool }),
  onClipOffer: payload('clip-offer', OFFER_EVENT),
  onClipProgress: payload('clip-progress', PROGRESS_EVENT),
  onClipDone: payload('clip-done', DONE_EVENT),
  onDragOutStarted: payload('drag-out-started', t.record({ id: t.u64, seq: t.u32 })),
  onDragOutEnded: payload(
    'drag-out-ended',
    t.record({ id: t.u64, seq: t.u32, dropped: t.bool, x: t.nullable(t.number), y: t.nullable(t.number) })
  ),
  onAnnotSessions: payload('annot-sessions', t.array(t.u64)),
  onAnnotInk: payload('annot-ink', t.named<unknown>('OverlayPayload')),
  onAgentBadge: payload('agent-badge', t.string),
  onOpenScreen: payload('open-screen', t.jsonAs<{ id: string; name?: string }>()),
  onAccount: payload('account', ACCOUNT_STATUS),
  onAccountAlert: payload('account-alert', t.json),
  onAccountDataChanged: payload('account-data-changed', t.jsonAs<{ key: string; version: number }>()),
  onTunnelsChanged: signal('tunnels-changed'),
  onForwardsChanged: signal('forwards-changed'),
  onKvmProgress: payload('kvm-progress', t.json),
  onDeviceName: payload('device-name', t.string),
  onRecState: payload('rec-state', t.named<RecState>('RecState')),
  onHostRecording: payload('host-recording', t.named<unknown>('HostRecState')),
  onPeerRecording: payload('peer-recording', t.record({ sid: t.u64, peer: t.string, on: t.bool })),
  onHostRecordingSaved: payload(
    'host-recording-saved',
    t.record({ sid: t.u64, files: t.array(t.string), duration_ms: t.u64, error: t.string, since_ms: t.u64 })
  )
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
