// The ordered start-up sequence run after the root mounts.
//
// Steps 1–2 run in every window; the rest only in the main window. Every step after an await
// stops when the root has been destroyed, and every command may fail without stopping the
// sequence. The stores and views of other areas plug in through `StartupHooks`.
//
//   const run = startup({ mainWindow: true, hooks, showing, alive: () => alive });
//   onDestroy(() => run.dispose());

import { api } from '../ipc/commands';
import { inShell } from '../ipc/env';
import { events, subscribeEvent, SubscriptionGroup } from '../ipc/events';
import { logFailure, logged } from '../ipc/log';
import type { AccountStatus, AutoConnect, LocalCaps } from '../ipc/types';
import { startKeepAlive } from './keepalive';

/** Name of the device an auto-connect opens. */
const REMOTE_DEVICE = 'Remote device';
/** The update pass before an auto-connect never holds the connection up longer. */
export const AUTO_CONNECT_UPDATE_LIMIT_MS = 60_000;
/** First scheduled update check when no auto-connect target is given. */
export const FIRST_UPDATE_CHECK_MS = 3_000;

/** Events of step 6, in order. */
export const EARLY_EVENTS = ['open-screen', 'session-password', 'node-id', 'node-version-error'] as const;
/** Events of step 9, in order. */
export const ROOT_EVENTS = [
  'session',
  'peer-avatar',
  'peer-name',
  'peer-id',
  'controller-connected',
  'reverse-request',
  'terminal-access',
  'fs-access',
  'peer-recording',
  'fullscreen-toggle',
  'auth-prompt'
] as const;

type RootEvent = (typeof EARLY_EVENTS)[number] | (typeof ROOT_EVENTS)[number];
/** Handlers of the root-level events by event name (payloads as the event table hands them). */
type EventHandlers = Partial<Record<RootEvent, (payload?: unknown) => void>>;

/** What other areas of the page contribute to the start-up. Every member is optional. */
export interface StartupHooks {
  localCaps?(caps: LocalCaps): void;
  onboardingCheck?(): void;
  startAccountSync?(): void;
  initConnections?(): void;
  initReceivedFiles?(openFilesView: () => void): void;
  openFilesView?(): void;
  trayPreference?(): boolean;
  pushControllerSettings?(): void;
  sharedAccountStatus?(): AccountStatus | null;
  goOnline?(): Promise<void>;
  handlers?: EventHandlers;
  guestNoConnect?(): void;
  oneShotUpdate?(): Promise<void>;
  armPassword?(id: string, password: string): void;
  connect?(target: { name: string; id: string }, mode: 'game' | 'remote', bootDone: Promise<void>): void;
  isFullscreen?(): boolean;
  enterFullscreen?(): void;
  startUpdateSchedule?(firstCheckMs: number): void;
  dispose?(): void;
}

export interface StartupOptions {
  mainWindow: boolean;
  hooks: StartupHooks;
  /** Starts showing the window and the splash; resolves with "boot done". */
  showing(capsKnown: Promise<unknown>): Promise<void>;
  alive(): boolean;
  root?: HTMLElement;
}

export interface StartupRun {
  /** Resolves when the sequence has finished (or stopped). */
  done: Promise<void>;
  /** "boot done": the splash is gone. */
  bootDone: Promise<void>;
  dispose(): void;
}

/** A command whose failure counts as no answer; the failure is logged as `what`. */
async function quiet<T>(what: string, p: Promise<T>): Promise<T | null> {
  try {
    return await p;
  } catch (e) {
    logFailure(what, e);
    return null;
  }
}

const allowsOnline = (s: AccountStatus | null) => !!s && (s.signed_in || s.guest);

/** Runs the start-up sequence. */
export function startup(o: StartupOptions): StartupRun {
  const group = new SubscriptionGroup();
  const h = o.hooks;
  let stopKeepAlive: (() => void) | null = null;

  let capsResolve!: (v: unknown) => void;
  const capsKnown = new Promise((resolve) => (capsResolve = resolve));
  if (!inShell) capsResolve(null);

  const feedCaps = (caps: LocalCaps) => {
    h.localCaps?.(caps);
    capsResolve(caps);
  };

  const subscribe = (name: RootEvent) => {
    const sub = subscribeEvent(name, h.handlers?.[name] ?? (() => {}));
    group.add(sub);
    return sub.catch(logged(`boot: listen for ${name}`));
  };

  let bootDone!: Promise<void>;
  const steps = async () => {
    // 1. local capabilities
    group.add(events.onLocalCaps(feedCaps));
    quiet('boot: read the local capabilities', api.localCaps()).then((caps) => caps != null && feedCaps(caps));
    // 2. show the window and run the splash
    bootDone = o.showing(capsKnown);
    if (!o.mainWindow) return;
    // 3. onboarding and account data
    h.onboardingCheck?.();
    h.startAccountSync?.();
    // 4. rendering mode of the web view
    if (inShell) {
      if ((await quiet('boot: read the compositing mode', api.forceAc())) === true && o.alive()) stopKeepAlive = startKeepAlive();
      if (!o.alive()) return;
      const sw = await quiet('boot: read the painting mode', api.webviewSwPainted());
      if (!o.alive()) return;
      if (sw !== null) (o.root ?? document.documentElement).setAttribute('data-sw-ui', String(sw));
    }
    // 5. page-wide stores
    h.initConnections?.();
    h.initReceivedFiles?.(() => h.openFilesView?.());
    // 6. host events
    for (const name of EARLY_EVENTS) subscribe(name);
    // 7. tray and controller settings
    quiet('boot: set the tray', api.setTray(h.trayPreference?.() ?? true));
    h.pushControllerSettings?.();
    // 8. account status and going online
    const status = h.sharedAccountStatus?.() ?? (await quiet('boot: read the account status', api.accountStatus()));
    if (!o.alive()) return;
    if (allowsOnline(status)) {
      await quiet<unknown>('boot: go online', h.goOnline ? h.goOnline() : api.goOnline());
      if (!o.alive()) return;
    }
    // 9. root events, in order, each awaited
    for (const name of ROOT_EVENTS) {
      await subscribe(name);
      if (!o.alive()) return;
    }
    // 10. auto-connect target or the update schedule
    const target = await quiet('boot: read the auto-connect target', api.autoConnectTarget());
    if (!o.alive()) return;
    if (target) await autoConnect(target, status);
    else h.startUpdateSchedule?.(FIRST_UPDATE_CHECK_MS);
  };

  const autoConnect = async (target: AutoConnect, status: AccountStatus | null) => {
    if (status?.guest) {
      h.guestNoConnect?.();
      return;
    }
    if (h.oneShotUpdate) {
      const limit = new Promise<void>((resolve) => setTimeout(resolve, AUTO_CONNECT_UPDATE_LIMIT_MS));
      await Promise.race([quiet('boot: update before the auto-connect', h.oneShotUpdate()), limit]);
      if (!o.alive()) return;
    }
    if (target.pw) h.armPassword?.(target.id, target.pw);
    h.connect?.({ name: REMOTE_DEVICE, id: target.id }, target.mode === 'game' ? 'game' : 'remote', bootDone);
    if (!target.nofullscreen && !h.isFullscreen?.()) h.enterFullscreen?.();
  };

  const done = steps().catch((e) => console.error('[boot] start-up failed:', e));
  return {
    done,
    get bootDone() {
      return bootDone;
    },
    dispose() {
      group.dispose();
      stopKeepAlive?.();
      h.dispose?.();
    }
  };
}
