import { describe, expect, test } from 'vitest';
import { t } from '../i18n';
import { ManualClock } from './decoder-test-support';
import { fittedRect, hitPoint, relativePoint, fittedWindowSize } from './geometry';
import { ChatRegistry, SessionState, transferState, type SessionCommands } from './state.svelte';

type Call = [string, ...unknown[]];

/** Commands that record their calls; each answer waits until the test settles it. */
function commands() {
  const calls: Call[] = [];
  const waiting: { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const auto = new Map<string, unknown>([['playViewOnly', 'hold']]);
  const cmd = new Proxy({} as SessionCommands, {
    get: (_t, name: string) =>
      (...args: unknown[]) => {
        calls.push([name, ...args]);
        return new Promise((resolve, reject) => {
          if (auto.has(name) && auto.get(name) !== 'hold') resolve(auto.get(name));
          else if (!auto.has(name) && name !== 'micStart' && name !== 'cameraStart' && name !== 'privacySet' && name !== 'sendChat')
            resolve(null);
          else waiting.push({ name, resolve, reject });
        });
      }
  });
  /** Settles the newest waiting call of `name`. */
  const answer = async (name: string, value: unknown, fail = false) => {
    for (let k = 0; k < 10; k++) await Promise.resolve();
    const i = waiting.findLastIndex((w) => w.name === name);
    if (i < 0) throw new Error(`no call of ${name} waits`);
    const [w] = waiting.splice(i, 1);
    if (fail) w.reject(value);
    else w.resolve(value);
    for (let k = 0; k < 10; k++) await Promise.resolve();
  };
  return { calls, cmd, answer, auto };
}

function setUp(id = 3) {
  const clock = new ManualClock();
  const c = commands();
  const toasts: string[] = [];
  const mute: boolean[] = [];
  const registry = new ChatRegistry();
  let hostClipboard = true;
  const state = new SessionState(
    {
      cmd: c.cmd,
      toast: (x) => toasts.push(x),
      setHostAudioSilent: (on) => mute.push(on),
      hostClipboard: () => hostClipboard,
      timers: { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout }
    },
    registry,
    () => 'Office PC'
  );
  state.setPlay(id);
  return { clock, ...c, toasts, mute, registry, state, setHostClipboard: (on: boolean) => (hostClipboard = on) };
}

const settle = async () => {
  for (let k = 0; k < 10; k++) await Promise.resolve();
};

describe('session state', () => {
  test('mic on, off, on, off while the first start is in flight: start, stop, stop; the first answer is dropped', async () => {
    const s = setUp();
    s.state.toggleMic();
    s.state.toggleMic();
    s.state.toggleMic();
    s.state.toggleMic();
    expect(s.state.micOn).toBe(false);
    await s.answer('micStart', true);
    await settle();
    expect(s.calls.filter(([n]) => n.startsWith('mic'))).toEqual([['micStart', 3], ['micStop', 3], ['micStop', 3]]);
    expect(s.mute).not.toContain(true);
    await s.state.settleMedia();
  });

  test('a started microphone mutes the host audio with its answer; a failure turns it off with the error', async () => {
    const s = setUp();
    s.state.toggleMic();
    await s.answer('micStart', true);
    expect(s.mute).toEqual([true]);
    s.state.toggleMic();
    expect(s.mute).toEqual([true, false]);
    s.state.toggleMic();
    await s.answer('micStart', 'no microphone recorder found', true);
    expect(s.state.micOn).toBe(false);
    expect(s.state.note).toBe(t('session.micError', { error: 'no microphone recorder found' }));
  });

  test('privacy: an older state while pending changes nothing, the matching one ends it; no answer reverts after 3 s', async () => {
    const s = setUp();
    s.state.togglePrivacy();
    expect([s.state.privacyOn, s.state.privacyPending]).toEqual([true, true]);
    s.state.onPrivacy(false);
    expect([s.state.privacyOn, s.state.privacyPending]).toEqual([true, true]);
    s.state.onPrivacy(true);
    expect([s.state.privacyOn, s.state.privacyPending, s.state.privacyAvailable]).toEqual([true, false, true]);
    s.clock.advance(5000);
    expect(s.state.privacyOn).toBe(true);
    // the host ends it on its own
    s.state.onPrivacy(false);
    expect(s.state.note).toBe(t('session.privacyEnded'));
    // no answer: back after 3000 ms
    s.state.togglePrivacy();
    s.clock.advance(2999);
    expect(s.state.privacyOn).toBe(true);
    s.clock.advance(1);
    expect([s.state.privacyOn, s.state.privacyPending, s.state.note]).toEqual([false, false, t('session.privacyRefused')]);
    // a refusal reverts with its text
    s.state.togglePrivacy();
    await s.answer('privacySet', 'session not found', true);
    expect([s.state.privacyOn, s.state.note]).toEqual([false, 'session not found']);
    expect(s.calls.filter(([n]) => n === 'privacySet')).toEqual([['privacySet', 3, true], ['privacySet', 3, true], ['privacySet', 3, true]]);
  });

  test('notes last 2600 ms; a newer one restarts the time', () => {
    const s = setUp();
    s.state.flash('one');
    s.clock.advance(2000);
    s.state.flash('two');
    s.clock.advance(2000);
    expect(s.state.note).toBe('two');
    s.clock.advance(600);
    expect(s.state.note).toBe('');
  });

  test('chat: 201 messages keep the last 200, unread stops at 200, none while the panel is open', () => {
    const s = setUp();
    for (let i = 0; i < 201; i++) s.state.onChat(`m${i}`);
    expect(s.state.messages.length).toBe(200);
    expect(s.state.messages[0].text).toBe('m1');
    expect(s.state.unread).toBe(200);
    expect(s.toasts[0]).toBe('Office PC: m0');
    const t2 = setUp();
    t2.registry.openId = 3;
    t2.state.onChat('seen');
    expect(t2.state.unread).toBe(0);
  });

  test('sending a chat line: success appends it; failure shows the error and puts the line back', async () => {
    const s = setUp();
    s.state.chatInput = '  hello ';
    const sent = s.state.sendChatLine();
    expect([s.state.chatSending, s.state.chatInput]).toEqual([true, '']);
    await s.answer('sendChat', null);
    await sent;
    expect(s.state.messages).toEqual([{ me: true, text: 'hello' }]);
    s.state.chatInput = 'again';
    const failed = s.state.sendChatLine();
    await s.answer('sendChat', { odd: true }, true);
    await failed;
    expect([s.state.chatError, s.state.chatInput, s.state.chatSending]).toEqual([t('host.msgFailed'), 'again', false]);
  });

  test('a play-policy event before the play_view_only answer wins', async () => {
    const s = setUp();
    s.state.onPolicy(false);
    const w = s.calls.find(([n]) => n === 'playViewOnly');
    expect(w).toEqual(['playViewOnly', 3]);
    await s.answer('playViewOnly', true);
    expect(s.state.hostViewOnly).toBe(false);
    const later = setUp();
    await later.answer('playViewOnly', true);
    expect(later.state.hostViewOnly).toBe(true);
  });

  test('view-only clears microphone, camera and privacy and stops them', async () => {
    const s = setUp();
    s.state.toggleMic();
    s.state.togglePrivacy();
    s.state.onMicWanted(true);
    s.state.onPolicy(true);
    expect([s.state.micOn, s.state.privacyOn, s.state.privacyPending, s.state.micWanted]).toEqual([false, false, false, false]);
    await s.answer('micStart', true);
    await settle();
    expect(s.calls.filter(([n]) => n === 'micStop' || n === 'cameraStop').map(([n]) => n).sort()).toEqual(['cameraStop', 'micStop']);
    expect(s.mute).toEqual([false]);
    s.state.onMicWanted(true);
    expect(s.state.micWanted).toBe(false);
    s.state.toggleMic();
    s.state.toggleCamera();
    expect(s.calls.filter(([n]) => n === 'micStart').length).toBe(1);
  });

  test('clipboard from the host: waits when the preference is off, else copied with a toast', async () => {
    const s = setUp();
    s.setHostClipboard(false);
    s.state.onClip('secret');
    expect([s.state.pendingClip, s.state.note]).toEqual(['secret', t('session.clipboardOffered')]);
    await s.state.copyPendingClip();
    expect(s.calls).toContainEqual(['writeClipboardText', 'secret']);
    expect([s.state.pendingClip, s.state.note]).toEqual([null, t('session.clipboardRecv')]);
    s.setHostClipboard(true);
    s.state.onClip('direct');
    expect(s.toasts).toEqual([t('session.clipboardRecv')]);
    s.state.onFileRecv('a.txt', false);
    expect(s.state.note).toBe(t('session.fileRecvFailed', { name: 'a.txt' }));
  });

  test('sending the clipboard: empty and unreadable clipboards say so', async () => {
    const s = setUp();
    s.auto.set('readClipboardText', '');
    await s.state.sendClipboard();
    expect(s.state.note).toBe(t('session.clipboardEmpty'));
    s.auto.set('readClipboardText', 'text');
    await s.state.sendClipboard();
    expect(s.calls).toContainEqual(['sendClipboard', 3, 'text']);
    expect(s.state.note).toBe(t('session.clipboardSent'));
  });

  test('reset on a new play id, teardown stops what this view started unless it moves', async () => {
    const s = setUp();
    s.state.toggleMic();
    await s.answer('micStart', false);
    s.state.onChat('x');
    s.state.setPlay(4);
    expect([s.state.micOn, s.state.messages.length]).toEqual([false, 0]);
    expect(s.calls.filter(([n]) => n === 'micStop')).toEqual([['micStop', 3]]);
    expect(s.registry.entries.has(3)).toBe(false);
    expect(s.registry.entries.has(4)).toBe(true);
    // a view started from a snapshot takes the microphone over and leaves it running when moving
    const moved = setUp();
    moved.state.setPlay(-1);
    moved.state.setPlay(7, { micOn: true, messages: [{ me: true, text: 'hi' }], unread: 2 });
    expect([moved.state.micOn, moved.state.unread]).toEqual([true, 2]);
    moved.state.teardown(true);
    expect(moved.calls.filter(([n]) => n === 'micStop')).toEqual([]);
    const gone = setUp();
    gone.state.setPlay(8, { micOn: true });
    gone.state.teardown(false);
    expect(gone.calls.filter(([n]) => n === 'micStop')).toEqual([['micStop', 8]]);
  });

  test('transferState refuses while the camera starts, else settles and hands the snapshot over', async () => {
    const s = setUp();
    let moving = false;
    const parts = {
      state: s.state,
      controlsBusy: () => false,
      controlsSnapshot: () => ({ fps: 60 }),
      stopControl: async () => {},
      kbdCaptureStop: async () => null,
      fit: 'fit',
      hostAudioSilent: () => true,
      markMoving: () => (moving = true)
    };
    s.state.toggleCamera();
    await expect(transferState(parts)).rejects.toBe(t('tab.waitChanges'));
    await s.answer('cameraStart', null);
    s.state.onChat('hello');
    const out = await transferState(parts);
    expect(moving).toBe(true);
    expect(out.fit).toBe('fit');
    expect(out.hostAudioSilent).toBe(true);
    expect(out.controls).toEqual({ fps: 60 });
    expect(Object.keys(out.sidechannels)).toEqual([
      'hostViewOnly', 'micOn', 'cameraOn', 'micWanted', 'cameraWanted', 'privacyAvailable', 'privacyOn', 'messages', 'chatInput', 'unread', 'pendingClip'
    ]);
    expect(out.sidechannels.cameraOn).toBe(true);
    await expect(transferState({ ...parts, controlsBusy: () => true })).rejects.toBe(t('tab.waitChanges'));
  });
});

describe('picture geometry', () => {
  test('1920×1080 in 1000×800: 1000×562.5 at 118.75, no hit point at the corner', () => {
    const canvas = { left: 0, top: 0, width: 1000, height: 800 };
    const pic = fittedRect(canvas, 1920, 1080, 'fit');
    expect(pic).toEqual({ left: 0, top: 118.75, width: 1000, height: 562.5 });
    expect(hitPoint(pic, 0, 0)).toBeNull();
    expect(relativePoint(pic, 0, 0)).toEqual({ x: 0, y: 0 });
    expect(hitPoint(pic, 500, 118.75)).toEqual({ x: 0.5, y: 0 });
    expect(hitPoint(pic, 1000, 400)).toBeNull();
    expect(fittedRect(canvas, 1920, 1080, 'fill')).toEqual(canvas);
    expect(fittedRect(canvas, 0, 0, 'fit')).toEqual(canvas);
    expect(relativePoint({ left: 0, top: 0, width: 0, height: 10 }, 1, 1)).toBeUndefined();
    expect(relativePoint(canvas, NaN, 1)).toBeUndefined();
  });

  test('window fitting keeps the chrome and stays under 92 % of the screen', () => {
    expect(fittedWindowSize({ width: 1100, height: 720 }, 680, 1920, 1080, 1000)).toEqual({ width: 1100, height: 659 });
    expect(fittedWindowSize({ width: 1100, height: 720 }, 680, 1080, 1920, 1000)).toEqual({ width: 495, height: 920 });
    expect(fittedWindowSize({ width: 1100, height: 720 }, 680, 1080, 1920, undefined).height).toBe(994);
  });
});
