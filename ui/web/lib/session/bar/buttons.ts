// The session bar's button table: which buttons a session shows and in which state, from the
// session state, the stream controls and the host's offer. The bar draws what this returns.

import { t } from '../../i18n';
import { isVirtual } from '../menu/options';

export type BarAction =
  | 'sound'
  | 'mic'
  | 'camera'
  | 'box'
  | 'terminal'
  | 'draw'
  | 'copy'
  | 'screen'
  | 'privacy'
  | 'chat'
  | 'menu';

export interface BarButton {
  action: BarAction;
  icon: string;
  title: string;
  /** Text shown next to the icon (the copy button). */
  text?: string;
  badge?: number;
  on?: boolean;
  ask?: boolean;
  busy?: boolean;
  pressed?: boolean;
  disabled?: boolean;
  /** A separator stands before this button. */
  separated?: boolean;
  /** The display index of a screen button. */
  index?: number;
}

export interface BarInput {
  mode: 'remote' | 'game';
  kvm: boolean;
  hostFeatures: readonly string[];
  hostDisplays: readonly unknown[];
  viewOnly: boolean;
  transmitAudio: boolean;
  streamDisplay: number;
  micOn: boolean;
  micWanted: boolean;
  cameraOn: boolean;
  cameraWanted: boolean;
  cameraStarting: boolean;
  privacyAvailable: boolean;
  privacyOn: boolean;
  privacyPending: boolean;
  pendingClip: string | null;
  unread: number;
  boxCount: number;
  drawing: boolean;
  hasVideo: boolean;
  menuOpen: boolean;
}

/** Sound of the host reaches this side: not a KVM host, or one with the KVM's audio. */
export const hostAudioAvailable = (kvm: boolean, features: readonly string[]): boolean => !kvm || features.includes('kvm-audio');

/** The bar group and the show button are marked ask. */
export const barAsks = (b: Pick<BarInput, 'micWanted' | 'cameraWanted' | 'unread'>): boolean =>
  b.micWanted || b.cameraWanted || b.unread > 0;

interface Display {
  idx?: number;
  name?: string;
  width?: number;
  height?: number;
  primary?: boolean;
}

function screenTitle(d: Display): string {
  if (isVirtual(d)) return t('session.screenVirtual');
  const parts = [d.name ?? '', `${d.width ?? 0}×${d.height ?? 0}`];
  if (d.primary) parts.push(t('session.screenMain'));
  return parts.join(' · ');
}

export function barButtons(b: BarInput): BarButton[] {
  const out: BarButton[] = [];
  const audio = hostAudioAvailable(b.kvm, b.hostFeatures);
  const desk = b.mode !== 'game' && !b.kvm;
  if (audio)
    out.push({
      action: 'sound',
      icon: b.transmitAudio ? 'speaker' : 'speakerOff',
      title: b.kvm ? t('session.kvmSound') : b.transmitAudio ? t('session.audioOn') : t('session.audioOff'),
      on: b.transmitAudio,
      pressed: b.transmitAudio
    });
  if (b.mode !== 'game' && audio)
    out.push({
      action: 'mic',
      icon: b.micOn ? 'mic' : 'micOff',
      title: b.micOn ? t('session.micStop') : b.kvm ? t('session.kvmMic') : t('session.micSend'),
      on: b.micOn,
      pressed: b.micOn,
      ask: b.micWanted && !b.micOn,
      disabled: b.viewOnly
    });
  if (desk) {
    out.push({
      action: 'camera',
      icon: b.cameraOn ? 'camera' : 'cameraOff',
      title: b.cameraStarting ? t('session.cameraStarting') : b.cameraOn ? t('session.cameraStop') : t('session.cameraSend'),
      on: b.cameraOn,
      pressed: b.cameraOn,
      ask: b.cameraWanted && !b.cameraOn && !b.cameraStarting,
      busy: b.cameraStarting,
      disabled: b.viewOnly
    });
    out.push({
      action: 'box',
      icon: 'inbox',
      title: t('box.openBox'),
      badge: b.boxCount,
      on: b.boxCount > 0,
      disabled: b.viewOnly
    });
    if (b.hostFeatures.includes('terminal'))
      out.push({ action: 'terminal', icon: 'terminal', title: t('terminal.open'), disabled: b.viewOnly });
    out.push({
      action: 'draw',
      icon: 'edit',
      title: b.drawing ? t('draw.stop') : t('draw.start'),
      on: b.drawing,
      pressed: b.drawing,
      disabled: !b.hasVideo
    });
  }
  if (b.pendingClip !== null)
    out.push({ action: 'copy', icon: 'copy', text: t('session.clipboardCopy'), title: t('session.clipboardOffered') });
  const displays = b.hostDisplays.filter((d) => !!d && typeof d === 'object') as Display[];
  if (displays.length > 1)
    displays.forEach((d, i) => {
      const idx = typeof d.idx === 'number' ? d.idx : i;
      out.push({
        action: 'screen',
        icon: isVirtual(d) ? 'plus' : '',
        text: isVirtual(d) ? undefined : String(idx + 1),
        title: screenTitle(d),
        index: idx,
        on: b.streamDisplay === idx,
        pressed: b.streamDisplay === idx,
        disabled: b.viewOnly,
        separated: i === 0
      });
    });
  if (b.privacyAvailable)
    out.push({
      action: 'privacy',
      icon: b.privacyOn ? 'eyeOff' : 'eye',
      title: b.privacyOn ? t('session.privacyStop') : t('session.privacyStart'),
      on: b.privacyOn,
      pressed: b.privacyOn,
      busy: b.privacyPending,
      disabled: b.viewOnly,
      separated: true
    });
  if (!b.kvm)
    out.push({ action: 'chat', icon: 'chat', title: t('session.chat'), badge: b.unread, on: b.unread > 0, separated: true });
  out.push({ action: 'menu', icon: 'settings', title: t('sessionMenu.open'), pressed: b.menuOpen, on: b.menuOpen });
  return out;
}

export const VIEW_ONLY_NOTE = 'The host allows viewing only.';

/** The bar note's text, or '' when it is not shown. */
export function barNote(b: {
  note: string;
  viewOnly: boolean;
  micWanted: boolean;
  micOn: boolean;
  cameraWanted: boolean;
  cameraOn: boolean;
  cameraStarting: boolean;
}): string {
  const mic = b.micWanted && !b.micOn;
  const cam = b.cameraWanted && !b.cameraOn && !b.cameraStarting;
  if (!mic && !cam && !b.note && !b.viewOnly) return '';
  if (b.note) return b.note;
  if (b.viewOnly) return VIEW_ONLY_NOTE;
  if (mic) return t('session.micWanted');
  return t('session.cameraWanted');
}
