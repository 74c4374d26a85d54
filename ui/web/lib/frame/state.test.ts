// The frame's root-event handling, its title-bar texts and the theme sync.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountStatus } from '../ipc/types';
import { PasswordQueue } from '../sessions/prompts.svelte';
import { SessionsStore } from '../sessions/store.svelte';
import { MemoryStorage } from '../stores/test-storage';
import { hostStreamConfig } from '../stores/hoststream';
import { memoryText } from './format';
import { FrameState, isPeerAddress } from './state.svelte';
import { ThemeSync } from './theme';

function frame(status: Partial<AccountStatus> | null = { signed_in: true }) {
  const sessions = new SessionsStore({
    inShell: true,
    onPlayReady: async () => () => {},
    onPlayEnded: async () => () => {},
    startRemotePlay: () => new Promise(() => {})
  });
  const prompts = new PasswordQueue({ submit: async () => {} });
  const noted: unknown[] = [];
  const f = new FrameState({
    sessions,
    prompts,
    accountStatus: () => status as AccountStatus | null,
    notePeer: (id, info) => void noted.push([id, info]),
    now: () => 42
  });
  return { f, sessions, prompts, noted };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('root events', () => {
  it('keeps 8 activity lines, newest first; a repeated fs-access adds one line', () => {
    const { f } = frame();
    const h = f.handlers;
    h['session']({ kind: 'connected', peer: 'Ann', sid: 1, detail: '' });
    h['session']({ kind: 'connected', peer: 'Ann', sid: 1, detail: '' });
    expect(f.hostSessions).toEqual([{ sid: 1, peer: 'Ann', since: 42 }]);
    h['fs-access']({ sid: 1, kind: 'read', peer: 'Ann', path: '/home' });
    h['fs-access']({ sid: 1, kind: 'read', peer: 'Ann', path: '/home' });
    expect(f.activity.slice(0, 3)).toEqual(['Ann opened your files: /home', 'Ann connected', 'Ann connected']);
    h['fs-access']({ sid: 1, kind: 'denied', peer: 'Ann', path: '' });
    h['fs-access']({ sid: 1, kind: 'read', peer: 'Ann', path: '/home' });
    expect(f.activity[1]).toBe('Ann asked for a protected file (refused): ~');
    expect(f.activity[0]).toBe('Ann opened your files: /home');
    h['terminal-access']({ kind: 'close', peer: 'Ann' });
    h['terminal-access']({ kind: 'nope', peer: 'Ann', reason: 'policy' });
    h['peer-recording']({ peer: 'Ann', on: true });
    h['session']({ kind: 'restart', peer: 'Ann', sid: 1, detail: 'polkit' });
    h['session']({ kind: 'disconnected', peer: 'Ann', sid: 1, detail: '' });
    h['session']({ kind: 'unknown', peer: 'Ann', sid: 1, detail: '' });
    expect(f.activity).toHaveLength(8);
    expect(f.activity.slice(0, 5)).toEqual([
      'Ann disconnected',
      'Ann asked to restart this computer, but it cannot restart: polkit',
      'Ann records the session',
      'Ann asked for a terminal (refused: policy)',
      'Ann closed a terminal (closed)'
    ]);
    expect(f.hostSessions).toEqual([]);
  });

  it('shows the pad toast for 4.5 s only without session tabs, a new event restarting the time', async () => {
    const { f, sessions } = frame();
    f.handlers['controller-connected']({ name: 'Pad', battery: 80 });
    expect(f.padToast).toEqual({ name: 'Pad', battery: 80 });
    vi.advanceTimersByTime(4_000);
    f.handlers['controller-connected']({ name: 'Pad 2', battery: null });
    vi.advanceTimersByTime(4_000);
    expect(f.padToast?.name).toBe('Pad 2');
    vi.advanceTimersByTime(500);
    expect(f.padToast).toBeNull();
    void sessions.startConnect({ name: 'X', id: '123456789' });
    f.handlers['controller-connected']({ name: 'Pad' });
    expect(f.padToast).toBeNull();
  });

  it('ignores a reverse request in guest mode or without an id', () => {
    const guest = frame({ signed_in: false, guest: true });
    guest.f.handlers['reverse-request']({ id: '123456789', peer: 'Bob' });
    expect(guest.f.reverseRequest).toBeNull();
    const { f, sessions } = frame();
    f.handlers['reverse-request']({ id: '', peer: 'Bob' });
    expect(f.reverseRequest).toBeNull();
    f.handlers['reverse-request']({ id: '123456789', peer: 'Bob' });
    expect(f.reverseRequest).toEqual({ id: '123456789', peer: 'Bob' });
    f.acceptReverse();
    expect(f.reverseRequest).toBeNull();
    expect(sessions.sessions.map((s) => s.target)).toEqual([{ name: 'Remote device', id: '123456789' }]);
  });

  it('stores names and pictures only of address peers, and always the host name', () => {
    const { f, noted } = frame();
    f.handlers['peer-name']({ peer: '123 456 789', name: 'Desk' });
    f.handlers['peer-name']({ peer: 'abcdef', name: 'Key' });
    f.handlers['peer-avatar']({ peer: '10.0.0.2:9000', dataUrl: 'data:image/png;base64,AA==' });
    f.handlers['peer-id']({ peer: 'abcdef', id: '555666777' });
    expect(noted).toEqual([
      ['123 456 789', { name: 'Desk' }],
      ['10.0.0.2:9000', { avatar: 'data:image/png;base64,AA==' }]
    ]);
    expect(f.hostNames).toEqual({ '123 456 789': 'Desk', abcdef: 'Key' });
    expect(f.hostClientIds).toEqual({ abcdef: '555666777' });
    expect([isPeerAddress('12345678'), isPeerAddress('host:1'), isPeerAddress('a.b')]).toEqual([false, true, true]);
  });

  it('passes auth prompts to the queue and open-screen to a remote connection', () => {
    const { f, prompts, sessions } = frame();
    f.handlers['auth-prompt']({ req: 3, peer: '123456789' });
    expect(prompts.current).toEqual({ req: 3, peer: '123456789' });
    f.handlers['open-screen']({ id: '987654321' });
    expect(sessions.sessions[0]).toMatchObject({ target: { name: 'Remote device', id: '987654321' }, mode: 'remote' });
    f.handlers['fullscreen-toggle']();
    expect(sessions.fullscreen).toBe(true);
  });

  it('derives the account mode', () => {
    expect(frame(null).f.accountMode).toBe('loading');
    expect(frame({ signed_in: true }).f.accountMode).toBe('account');
    expect(frame({ signed_in: false, guest: true }).f.accountMode).toBe('guest');
    expect(frame({ signed_in: false, guest: false }).f.accountMode).toBe('gate');
  });
});

describe('title bar texts', () => {
  it.each([
    [1023.6 * 1024 * 1024, '1024 MB'],
    [1024 * 1024 * 1024, '1.0 GB'],
    [5.55 * 1024 * 1024 * 1024, '5.5 GB'],
    [0, '']
  ])('%d bytes: "%s"', (bytes, text) => expect(memoryText(bytes)).toBe(text));

  it('maps the resolution presets to sizes', () => {
    const p = { fps: 60, bitrate: 40, encoder: 'vaapi', hdr: false };
    expect(hostStreamConfig({ ...p, resolution: '4K' })).toEqual({ width: 3840, height: 2160, fps: 60, bitrate_kbps: 40_000, encoder: 'vaapi', hdr: false });
    expect(hostStreamConfig({ ...p, resolution: '1080p' })).toMatchObject({ width: 1920, height: 1080 });
    expect(hostStreamConfig({ ...p, resolution: '1440p' })).toMatchObject({ width: 2560, height: 1440 });
  });
});

describe('theme sync', () => {
  it('toggles, stores, announces and follows other windows', async () => {
    const storage = new MemoryStorage();
    const emitted: unknown[] = [];
    let listener: ((p: unknown) => void) | null = null;
    const target = new EventTarget() as unknown as Window;
    const root = { dataset: {} as Record<string, string>, style: {} as Record<string, string> };
    const seen: boolean[] = [];
    const theme = new ThemeSync((d) => seen.push(d), {
      storage: () => storage,
      emit: async (e, p) => void emitted.push([e, p]),
      listen: async (_e, h) => ((listener = h), () => {}),
      target,
      root: () => root as unknown as HTMLElement
    });
    expect(root.dataset.theme).toBe('light');
    theme.toggle();
    expect([storage.getItem('quillory.theme.v1'), root.dataset.theme, root.style.colorScheme]).toEqual(['dark', 'dark', 'dark']);
    expect(emitted).toEqual([['theme-changed', true]]);
    listener!(true);
    listener!(false);
    expect(root.dataset.theme).toBe('light');
    storage.setItem('quillory.theme.v1', 'dark');
    target.dispatchEvent(new Event('focus'));
    expect(seen).toEqual([false, true, false, true]);
    theme.dispose();
  });
});
