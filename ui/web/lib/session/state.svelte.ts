// The session state of a session view: the side channels of one play session (the host's
// view-only policy, microphone, camera, privacy screen, chat, clipboard text from the host) and
// the bar note. It follows the play id: every change resets it, and late answers of an old play
// id or of an older request of the same kind are dropped.
//
//   const state = new SessionState(deps);
//   state.setPlay(playId, initial?.sidechannels);   // on every play id change
//   state.toggleMic(); state.onChat('hello'); state.snapshot();
//   state.teardown(moving);                          // when the view goes

import { api, invokeDirect, inShell, logFailure, logged, reasonOf, writeClipboard } from '../ipc';
import { t } from '../i18n';
import { pageTimers, type Timers } from '../timers';

export const NOTE_MS = 2600;
export const PRIVACY_WAIT_MS = 3000;
export const MAX_MESSAGES = 200;

export interface ChatLine {
  me: boolean;
  text: string;
}

/** The side channels handed from one window's view to the next, in this order. */
export interface SideChannels {
  hostViewOnly: boolean;
  micOn: boolean;
  cameraOn: boolean;
  micWanted: boolean;
  cameraWanted: boolean;
  privacyAvailable: boolean;
  privacyOn: boolean;
  messages: ChatLine[];
  chatInput: string;
  unread: number;
  pendingClip: string | null;
}

export interface SessionCommands {
  playViewOnly(id: number): Promise<boolean>;
  micStart(id: number): Promise<boolean>;
  micStop(id: number): Promise<unknown>;
  cameraStart(id: number): Promise<unknown>;
  cameraStop(id: number): Promise<unknown>;
  privacySet(id: number, on: boolean): Promise<unknown>;
  sendChat(id: number, text: string): Promise<unknown>;
  sendClipboard(id: number, text: string): Promise<unknown>;
  /** Reads this computer's clipboard text; rejects when it cannot. */
  readClipboardText(): Promise<string>;
  writeClipboardText(text: string): Promise<unknown>;
}

export const shellSessionCommands: SessionCommands = {
  playViewOnly: (id) => api.playViewOnly(id),
  micStart: (id) => api.micStart(id),
  micStop: (id) => api.micStop(id),
  cameraStart: (id) => api.cameraStart(id),
  cameraStop: (id) => api.cameraStop(id),
  privacySet: (id, on) => api.privacySet(id, on),
  sendChat: (id, text) => api.sendChat(id, text),
  sendClipboard: (id, text) => api.sendClipboard(id, text),
  readClipboardText: () =>
    inShell ? invokeDirect<'read_clipboard_text', string>('read_clipboard_text', {}) : navigator.clipboard.readText(),
  writeClipboardText: (text) => writeClipboard(text)
};

export interface SessionStateDeps {
  cmd?: SessionCommands;
  /** Shows a notice in the native renderer's overlay (native path only). */
  toast?: (text: string) => void;
  /** The in-page audio player's host-audio mute. */
  setHostAudioSilent?: (on: boolean) => void;
  /** The preference: clipboard text from the host goes straight to this computer's clipboard. */
  hostClipboard?: () => boolean;
  timers?: Timers;
}

/** Commands of one kind, one after another; a command given while idle starts at once. A
 *  failure a command does not handle itself is logged as `what`. */
export class SerialQueue {
  private tail: Promise<void> = Promise.resolve();
  private pending = 0;

  constructor(private readonly what: string) {}

  run(fn: () => unknown): void {
    this.pending++;
    const go = async () => {
      try {
        await fn();
      } catch (e) {
        logFailure(this.what, e);
      } finally {
        this.pending--;
      }
    };
    this.tail = this.pending === 1 ? go() : this.tail.then(go);
  }

  /** Resolves once nothing is queued or running. */
  async idle(): Promise<void> {
    while (this.pending > 0) await this.tail;
  }
}

type Kind = 'clipboard' | 'mic' | 'camera' | 'privacy' | 'chat';

/** Page-wide: which play's chat panel is open, and the session state of every play. */
export class ChatRegistry {
  openId = $state<number | null>(null);
  readonly entries = new Map<number, { state: SessionState; name: () => string }>();

  register(id: number, state: SessionState, name: () => string): void {
    this.entries.set(id, { state, name });
  }
  unregister(id: number, state: SessionState): void {
    if (this.entries.get(id)?.state !== state) return;
    this.entries.delete(id);
    if (this.openId === id) this.openId = null;
  }
}

export const chatRegistry = new ChatRegistry();

export class SessionState {
  hostViewOnly = $state(false);
  micOn = $state(false);
  cameraOn = $state(false);
  micWanted = $state(false);
  cameraWanted = $state(false);
  privacyAvailable = $state(false);
  privacyOn = $state(false);
  messages = $state<ChatLine[]>([]);
  chatInput = $state('');
  unread = $state(0);
  pendingClip = $state<string | null>(null);
  note = $state('');
  cameraStarting = $state(false);
  privacyPending = $state(false);
  chatError = $state('');
  chatSending = $state(false);

  playId = -1;
  private generation = 0;
  private seq: Record<Kind, number> = { clipboard: 0, mic: 0, camera: 0, privacy: 0, chat: 0 };
  private micStarted = false;
  private cameraStarted = false;
  private policySeen = false;
  private noteTimer: unknown = null;
  private privacyTimer: unknown = null;
  private alive = true;
  private readonly micQueue = new SerialQueue('session: microphone command');
  private readonly cameraQueue = new SerialQueue('session: camera command');
  private readonly cmd: SessionCommands;
  private readonly timers: Timers;

  constructor(
    private readonly deps: SessionStateDeps = {},
    private readonly registry: ChatRegistry = chatRegistry,
    private readonly peerName: () => string = () => ''
  ) {
    this.cmd = deps.cmd ?? shellSessionCommands;
    this.timers = deps.timers ?? pageTimers;
  }

  private stamp(kind: Kind): { gen: number; kind: Kind; n: number } {
    return { gen: this.generation, kind, n: ++this.seq[kind] };
  }
  private current(s: { gen: number; kind: Kind; n: number }): boolean {
    return this.alive && s.gen === this.generation && this.seq[s.kind] === s.n;
  }
  private get valid(): boolean {
    return this.playId >= 0;
  }
  private mute(on: boolean): void {
    this.deps.setHostAudioSilent?.(on);
  }
  private toast(textValue: string): void {
    this.deps.toast?.(textValue);
  }

  /** Follows a new play id: the old one is torn down, every field reset, `initial` applied. */
  setPlay(id: number, initial?: Partial<SideChannels> | null, moving = false): void {
    if (id === this.playId && this.alive) return;
    if (this.playId >= 0) this.endPlay(moving);
    this.generation++;
    this.playId = id;
    this.hostViewOnly = this.micOn = this.cameraOn = this.micWanted = this.cameraWanted = false;
    this.privacyAvailable = this.privacyOn = false;
    this.messages = [];
    this.chatInput = '';
    this.unread = 0;
    this.pendingClip = null;
    this.note = '';
    this.cameraStarting = this.privacyPending = this.chatSending = false;
    this.chatError = '';
    this.policySeen = false;
    if (initial) {
      const i = initial;
      if (typeof i.hostViewOnly === 'boolean') this.hostViewOnly = i.hostViewOnly;
      if (typeof i.micOn === 'boolean') this.micOn = i.micOn;
      if (typeof i.cameraOn === 'boolean') this.cameraOn = i.cameraOn;
      if (typeof i.micWanted === 'boolean') this.micWanted = i.micWanted;
      if (typeof i.cameraWanted === 'boolean') this.cameraWanted = i.cameraWanted;
      if (typeof i.privacyAvailable === 'boolean') this.privacyAvailable = i.privacyAvailable;
      if (typeof i.privacyOn === 'boolean') this.privacyOn = i.privacyOn;
      if (Array.isArray(i.messages)) this.messages = i.messages.slice(-MAX_MESSAGES);
      if (typeof i.chatInput === 'string') this.chatInput = i.chatInput;
      if (typeof i.unread === 'number') this.unread = Math.min(MAX_MESSAGES, i.unread);
      if (typeof i.pendingClip === 'string') this.pendingClip = i.pendingClip;
    }
    this.micStarted = this.micOn;
    this.cameraStarted = this.cameraOn;
    if (id < 0) return;
    this.registry.register(id, this, this.peerName);
    const gen = this.generation;
    this.cmd.playViewOnly(id).then(
      (viewOnly) => {
        if (this.alive && gen === this.generation && !this.policySeen) this.setViewOnly(viewOnly === true);
      },
      logged('session: read the view-only policy')
    );
  }

  private endPlay(moving: boolean): void {
    const id = this.playId;
    this.cancelTimers();
    if (!moving) {
      if (this.micStarted) this.micQueue.run(() => this.cmd.micStop(id));
      if (this.cameraStarted) this.cameraQueue.run(() => this.cmd.cameraStop(id));
    }
    this.micStarted = this.cameraStarted = false;
    this.mute(false);
    this.registry.unregister(id, this);
  }

  private cancelTimers(): void {
    if (this.noteTimer !== null) this.timers.clearTimeout(this.noteTimer);
    if (this.privacyTimer !== null) this.timers.clearTimeout(this.privacyTimer);
    this.noteTimer = this.privacyTimer = null;
  }

  /** The view goes (or moves to another window, when `moving`: microphone and camera go on). */
  teardown(moving = false): void {
    if (!this.alive) return;
    if (this.playId >= 0) this.endPlay(moving);
    else this.cancelTimers();
    this.generation++;
    this.alive = false;
  }

  flash(textValue: string): void {
    this.note = textValue;
    if (this.noteTimer !== null) this.timers.clearTimeout(this.noteTimer);
    this.noteTimer = this.timers.setTimeout(() => {
      this.noteTimer = null;
      this.note = '';
    }, NOTE_MS);
  }

  /** Shows a text as bar note and in the native renderer's overlay. */
  notice(textValue: string): void {
    this.flash(textValue);
    this.toast(textValue);
  }

  // ---- events of this play ----------------------------------------------------------------

  onPolicy(viewOnly: boolean): void {
    this.policySeen = true;
    this.setViewOnly(viewOnly);
  }

  private setViewOnly(on: boolean): void {
    this.hostViewOnly = on;
    if (!on || !this.valid) return;
    const id = this.playId;
    this.micOn = this.cameraOn = this.micWanted = this.cameraWanted = false;
    this.privacyOn = this.privacyPending = this.cameraStarting = false;
    if (this.privacyTimer !== null) this.timers.clearTimeout(this.privacyTimer);
    this.privacyTimer = null;
    this.seq.privacy++;
    this.seq.mic++;
    this.seq.camera++;
    this.micQueue.run(() => this.cmd.micStop(id));
    this.cameraQueue.run(() => this.cmd.cameraStop(id));
    this.mute(false);
  }

  onChat(line: string): void {
    this.messages = [...this.messages, { me: false, text: line }].slice(-MAX_MESSAGES);
    if (this.registry.openId !== this.playId) this.unread = Math.min(MAX_MESSAGES, this.unread + 1);
    const name = this.peerName();
    this.toast(`${name}: ${line}`);
  }

  onClip(clip: string): void {
    const direct = this.deps.hostClipboard ? this.deps.hostClipboard() : true;
    if (!direct) {
      this.pendingClip = clip;
      this.flash(t('session.clipboardOffered'));
      return;
    }
    void Promise.resolve(this.cmd.writeClipboardText(clip)).catch(logged('session: write the host\'s clipboard'));
    this.notice(t('session.clipboardRecv'));
  }

  onFileRecv(name: string, ok: boolean): void {
    this.notice(ok ? t('session.fileRecv', { name }) : t('session.fileRecvFailed', { name }));
  }

  onMicWanted(wanted: boolean): void {
    this.micWanted = this.hostViewOnly ? false : wanted;
  }

  onCameraWanted(wanted: boolean): void {
    this.cameraWanted = this.hostViewOnly ? false : wanted;
  }

  onPrivacy(on: boolean): void {
    this.privacyAvailable = true;
    if (this.hostViewOnly) return;
    if (this.privacyPending) {
      if (on !== this.privacyOn) return;
      this.privacyPending = false;
      if (this.privacyTimer !== null) this.timers.clearTimeout(this.privacyTimer);
      this.privacyTimer = null;
    } else if (this.privacyOn && !on) {
      this.flash(t('session.privacyEnded'));
    }
    this.privacyOn = on;
  }

  // ---- operations -------------------------------------------------------------------------

  async copyPendingClip(): Promise<void> {
    const clip = this.pendingClip;
    if (clip === null) return;
    await Promise.resolve(this.cmd.writeClipboardText(clip)).catch(logged('session: write the host\'s clipboard'));
    this.pendingClip = null;
    this.flash(t('session.clipboardRecv'));
  }

  async sendClipboard(): Promise<void> {
    if (this.hostViewOnly || !this.valid) return;
    const s = this.stamp('clipboard');
    const id = this.playId;
    let clip: string;
    try {
      clip = await this.cmd.readClipboardText();
    } catch {
      if (this.current(s)) this.flash(t('session.clipboardError'));
      return;
    }
    if (!this.current(s)) return;
    if (!clip) {
      this.flash(t('session.clipboardEmpty'));
      return;
    }
    try {
      await this.cmd.sendClipboard(id, clip);
      if (this.current(s)) this.notice(t('session.clipboardSent'));
    } catch (e) {
      if (this.current(s)) this.flash(reasonOf(e));
    }
  }

  toggleMic(): void {
    if (this.hostViewOnly || !this.valid) return;
    const id = this.playId;
    this.micOn = !this.micOn;
    const s = this.stamp('mic');
    if (!this.micOn) {
      this.mute(false);
      this.micQueue.run(() => this.cmd.micStop(id));
      return;
    }
    this.micStarted = true;
    this.micQueue.run(async () => {
      if (!this.current(s) || this.hostViewOnly) return;
      try {
        const silent = await this.cmd.micStart(id);
        if (this.current(s)) this.mute(silent === true);
      } catch (e) {
        if (!this.current(s)) return;
        this.micOn = false;
        this.mute(false);
        this.flash(t('session.micError', { error: reasonOf(e) }));
      }
    });
  }

  toggleCamera(): void {
    if (this.hostViewOnly || !this.valid || this.cameraStarting) return;
    const id = this.playId;
    const s = this.stamp('camera');
    if (this.cameraOn) {
      this.cameraOn = false;
      this.cameraQueue.run(() => this.cmd.cameraStop(id));
      return;
    }
    this.cameraStarting = true;
    this.cameraStarted = true;
    this.cameraQueue.run(async () => {
      try {
        await this.cmd.cameraStart(id);
        if (this.current(s)) this.cameraOn = true;
      } catch (e) {
        if (this.current(s)) this.flash(t('session.cameraError', { error: reasonOf(e) }));
      } finally {
        if (this.alive && s.gen === this.generation) this.cameraStarting = false;
      }
    });
  }

  togglePrivacy(): void {
    if (this.hostViewOnly || !this.valid || this.privacyPending) return;
    const id = this.playId;
    const want = !this.privacyOn;
    this.privacyOn = want;
    this.privacyPending = true;
    const s = this.stamp('privacy');
    const revert = (why: string) => {
      if (!this.current(s) || !this.privacyPending) return;
      if (this.privacyTimer !== null) this.timers.clearTimeout(this.privacyTimer);
      this.privacyTimer = null;
      this.privacyOn = !want;
      this.privacyPending = false;
      this.flash(why);
    };
    this.privacyTimer = this.timers.setTimeout(() => revert(t('session.privacyRefused')), PRIVACY_WAIT_MS);
    this.cmd.privacySet(id, want).catch((e) => revert(reasonOf(e)));
  }

  async sendChatLine(): Promise<void> {
    const line = this.chatInput.trim();
    if (!line || !this.valid || this.chatSending) return;
    const id = this.playId;
    const s = this.stamp('chat');
    this.chatSending = true;
    this.chatError = '';
    this.chatInput = '';
    try {
      await this.cmd.sendChat(id, line);
      if (this.current(s)) this.messages = [...this.messages, { me: true, text: line }].slice(-MAX_MESSAGES);
    } catch (e) {
      if (this.current(s)) {
        this.chatError = typeof e === 'string' && e ? e : t('host.msgFailed');
        if (this.chatInput === '') this.chatInput = line;
      }
    } finally {
      if (this.alive && s.gen === this.generation) this.chatSending = false;
    }
  }

  /** Resolves once the microphone and camera commands have all been answered. */
  async settleMedia(): Promise<void> {
    await Promise.all([this.micQueue.idle(), this.cameraQueue.idle()]);
  }

  snapshot(): SideChannels {
    return {
      hostViewOnly: this.hostViewOnly,
      micOn: this.micOn,
      cameraOn: this.cameraOn,
      micWanted: this.micWanted,
      cameraWanted: this.cameraWanted,
      privacyAvailable: this.privacyAvailable,
      privacyOn: this.privacyOn,
      messages: this.messages.map((m) => ({ ...m })),
      chatInput: this.chatInput,
      unread: this.unread,
      pendingClip: this.pendingClip
    };
  }
}

/** What a session view hands to the view of another window. */
export interface TransferState {
  controls: unknown;
  sidechannels: SideChannels;
  fit: string;
  hostAudioSilent: boolean;
}

export interface TransferParts {
  state: SessionState;
  /** Stream controls with changes in flight (Part of the session menu). */
  controlsBusy(): boolean;
  controlsSnapshot(): unknown;
  stopControl(): Promise<void>;
  kbdCaptureStop(): Promise<unknown>;
  fit: string;
  hostAudioSilent(): boolean;
  markMoving(): void;
}

/** Hands the session over to another window, or fails with `tab.waitChanges`. */
export async function transferState(p: TransferParts): Promise<TransferState> {
  const busy = () => p.controlsBusy() || p.state.cameraStarting || p.state.privacyPending || p.state.chatSending;
  // the failure is the sentence itself, as command failures are
  const refuse = () => t('tab.waitChanges');
  if (busy()) throw refuse();
  await p.state.settleMedia();
  await p.stopControl();
  await p.kbdCaptureStop().catch(logged('session: stop keyboard capture before the hand-over'));
  if (busy()) throw refuse();
  p.markMoving();
  return {
    controls: p.controlsSnapshot(),
    sidechannels: p.state.snapshot(),
    fit: p.fit,
    hostAudioSilent: p.hostAudioSilent()
  };
}
