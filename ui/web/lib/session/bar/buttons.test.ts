import { describe, expect, test } from 'vitest';
import { t } from '../../i18n';
import { barAsks, barButtons, barNote, VIEW_ONLY_NOTE, type BarInput } from './buttons';

const base: BarInput = {
  mode: 'remote',
  kvm: false,
  hostFeatures: [],
  hostDisplays: [],
  viewOnly: false,
  transmitAudio: true,
  streamDisplay: 0,
  micOn: false,
  micWanted: false,
  cameraOn: false,
  cameraWanted: false,
  cameraStarting: false,
  privacyAvailable: false,
  privacyOn: false,
  privacyPending: false,
  pendingClip: null,
  unread: 0,
  boxCount: 0,
  drawing: false,
  hasVideo: true,
  menuOpen: false
};
const actions = (b: Partial<BarInput>) => barButtons({ ...base, ...b }).map((x) => x.action);
const two = [
  { idx: 0, name: 'DP-1', width: 1920, height: 1080, primary: true },
  { idx: 1, name: 'virt', width: 0, height: 0, virtual_screen: true }
];

describe('session bar buttons', () => {
  test('button sets per mode and host', () => {
    expect(actions({})).toEqual(['sound', 'mic', 'camera', 'box', 'draw', 'chat', 'menu']);
    expect(actions({ hostFeatures: ['terminal'] })).toEqual(['sound', 'mic', 'camera', 'box', 'terminal', 'draw', 'chat', 'menu']);
    expect(actions({ mode: 'game' })).toEqual(['sound', 'chat', 'menu']);
    expect(actions({ mode: 'game', hostDisplays: two, privacyAvailable: true })).toEqual(['sound', 'screen', 'screen', 'privacy', 'chat', 'menu']);
    expect(actions({ mode: 'game', pendingClip: 'x' })).toEqual(['sound', 'copy', 'chat', 'menu']);
    expect(actions({ kvm: true })).toEqual(['menu']);
    expect(actions({ kvm: true, hostFeatures: ['kvm-audio'] })).toEqual(['sound', 'mic', 'menu']);
  });

  test('titles and states', () => {
    const find = (b: Partial<BarInput>, a: string) => barButtons({ ...base, ...b }).find((x) => x.action === a)!;
    expect(find({ kvm: true, hostFeatures: ['kvm-audio'] }, 'sound').title).toBe(t('session.kvmSound'));
    expect(find({ kvm: true, hostFeatures: ['kvm-audio'] }, 'mic').title).toBe(t('session.kvmMic'));
    expect(find({ transmitAudio: false }, 'sound')).toMatchObject({ icon: 'speakerOff', on: false, title: t('session.audioOff') });
    expect(find({ micWanted: true }, 'mic')).toMatchObject({ ask: true, on: false });
    expect(find({ micWanted: true, micOn: true }, 'mic')).toMatchObject({ ask: false, on: true, title: t('session.micStop') });
    expect(find({ cameraStarting: true, cameraWanted: true }, 'camera')).toMatchObject({ busy: true, ask: false, title: t('session.cameraStarting') });
    expect(find({ viewOnly: true }, 'mic').disabled).toBe(true);
    expect(find({ hasVideo: false }, 'draw').disabled).toBe(true);
    expect(find({ unread: 3 }, 'chat')).toMatchObject({ badge: 3, on: true });
    expect(find({ privacyAvailable: true, privacyOn: true, privacyPending: true }, 'privacy')).toMatchObject({ icon: 'eyeOff', busy: true, title: t('session.privacyStop') });
    const screens = barButtons({ ...base, hostDisplays: two, streamDisplay: 1 }).filter((x) => x.action === 'screen');
    expect(screens.map((s) => [s.text, s.icon, s.title, s.pressed])).toEqual([
      ['1', '', 'DP-1 · 1920×1080 · main', false],
      [undefined, 'plus', t('session.screenVirtual'), true]
    ]);
  });

  test('ask marks and the bar note', () => {
    expect(barAsks({ micWanted: false, cameraWanted: false, unread: 0 })).toBe(false);
    expect(barAsks({ micWanted: false, cameraWanted: false, unread: 1 })).toBe(true);
    const note = (o: Partial<Parameters<typeof barNote>[0]>) =>
      barNote({ note: '', viewOnly: false, micWanted: false, micOn: false, cameraWanted: false, cameraOn: false, cameraStarting: false, ...o });
    expect(note({})).toBe('');
    expect(note({ note: 'hi', viewOnly: true })).toBe('hi');
    expect(note({ viewOnly: true })).toBe(VIEW_ONLY_NOTE);
    expect(note({ micWanted: true })).toBe(t('session.micWanted'));
    expect(note({ cameraWanted: true })).toBe(t('session.cameraWanted'));
    expect(note({ cameraWanted: true, cameraStarting: true })).toBe('');
    expect(note({ micWanted: true, micOn: true })).toBe('');
  });
});
