// This computer's capabilities (`local_caps` and the `local-caps` event), and what the views
// derive from them: usable encoders, decodable codecs, the platform and its features.

import { api, events, inShell, logged, type LocalCaps, type Unsubscribe } from '../ipc';
import { previewPlatform } from '../preview/params';

export type Platform = 'macos' | 'windows' | 'linux';

/** The platform a user agent text names: macOS, Windows, else Linux. */
export function platformFromUserAgent(ua: string): Platform {
  if (/Macintosh|Mac OS X|darwin/.test(ua)) return 'macos';
  if (/Windows|Win32|Win64/.test(ua)) return 'windows';
  return 'linux';
}

const LINUX_FEATURES = new Set(['nativePlayer', 'framePacing', 'hdr', 'virtualDisplay', 'audioInput', 'uiHwaccel']);
const PLATFORM_FEATURES: Record<Platform, ReadonlySet<string>> = {
  linux: LINUX_FEATURES,
  windows: new Set([...LINUX_FEATURES, 'requestAdmin']),
  macos: new Set(['nativePlayer', 'framePacing', 'hdr', 'virtualDisplay', 'audioInput'])
};

export interface CapsSource {
  localCaps(): Promise<LocalCaps | null>;
  onLocalCaps(handler: (caps: LocalCaps) => void): Promise<Unsubscribe>;
}

const ipcSource: CapsSource = {
  localCaps: () => api.localCaps(),
  onLocalCaps: (h) => events.onLocalCaps(h)
};

export class LocalCapsStore {
  caps = $state<LocalCaps | null>(null);
  private stop: (() => void) | null = null;

  constructor(
    private readonly source: CapsSource = ipcSource,
    private readonly shell: boolean = inShell
  ) {}

  /** Follows the capabilities; a second call while subscribed returns the same stop function. */
  subscribe(): () => void {
    if (this.stop) return this.stop;
    let eventSeen = false;
    let stopped = false;
    let unsubscribe: Unsubscribe | null = null;
    this.source
      .onLocalCaps((caps) => {
        if (stopped) return;
        eventSeen = true;
        this.caps = caps;
      })
      .then(
        (u) => (stopped ? void u() : (unsubscribe = u)),
        logged('capabilities: listen for local-caps')
      );
    this.source.localCaps().then(
      (caps) => {
        if (!stopped && caps != null && !eventSeen) this.caps = caps;
      },
      logged('capabilities: read the local capabilities')
    );
    const stop = () => {
      stopped = true;
      if (unsubscribe) void unsubscribe();
      if (this.stop === stop) this.stop = null;
    };
    this.stop = stop;
    return stop;
  }

  encoderUsable(id: string): boolean {
    if (id === 'auto' || id === 'software' || !this.caps) return true;
    return (this.caps.encoders ?? []).some((e) => (e.id ?? e.name) === id);
  }

  codecDecodable(codec: string): boolean {
    if (codec === 'auto' || !this.caps) return true;
    return (this.caps.decoders ?? []).some((d) => {
      const dec = d as { codec?: unknown; ok?: unknown };
      return dec.codec === codec && dec.ok === true;
    });
  }

  get platform(): Platform {
    const p = this.caps?.platform;
    if (p === 'macos' || p === 'windows' || p === 'linux') return p;
    if (this.shell) return platformFromUserAgent(globalThis.navigator?.userAgent ?? '');
    return previewPlatform();
  }

  featureAvailable(feature: string): boolean {
    return PLATFORM_FEATURES[this.platform].has(feature);
  }
}
