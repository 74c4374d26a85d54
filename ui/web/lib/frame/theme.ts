// The theme of every window: stored as "dark" or "light", applied to the root element, announced
// to the other windows with the page event `theme-changed` and followed when they change it.
//
//   const theme = new ThemeSync((dark) => (frameDark = dark));
//   theme.toggle();
//   onDestroy(() => theme.dispose());

import { emitPageEvent } from '../ipc/system';
import { logFailure, logged } from '../ipc/log';
import { subscribe, type Unsubscribe } from '../ipc/events';
import { KEYS, pageStorage, readText, tryWriteText, type KeyValueStorage } from '../stores/storage';

export const THEME_EVENT = 'theme-changed';

/** A stored value means dark only when it is "dark". */
export function storedDark(value: string | null): boolean {
  return value === 'dark';
}

/** Sets the root's `data-theme` and its colour scheme. */
export function applyTheme(dark: boolean, root: HTMLElement = document.documentElement): void {
  root.dataset.theme = dark ? 'dark' : 'light';
  root.style.colorScheme = dark ? 'dark' : 'light';
}

export interface ThemeOptions {
  storage?: () => KeyValueStorage | null;
  emit?: (event: string, payload: unknown) => Promise<unknown>;
  listen?: (event: string, handler: (payload: unknown) => void) => Promise<Unsubscribe>;
  target?: Pick<Window, 'addEventListener' | 'removeEventListener'>;
  root?: () => HTMLElement;
}

export class ThemeSync {
  dark: boolean;
  private readonly storage: () => KeyValueStorage | null;
  private readonly stops: (() => void)[] = [];
  private unlisten: Promise<Unsubscribe> | null = null;

  constructor(
    private readonly changed: (dark: boolean) => void,
    private readonly o: ThemeOptions = {}
  ) {
    this.storage = o.storage ?? pageStorage;
    this.dark = storedDark(readText(this.storage(), KEYS.theme));
    this.apply();
    const target = o.target ?? window;
    const onStorage = (e: StorageEvent) => {
      if (e.key === KEYS.theme) this.follow(e.newValue === 'dark');
    };
    const onFocus = () => {
      const v = readText(this.storage(), KEYS.theme);
      if (v !== null) this.follow(storedDark(v));
    };
    target.addEventListener('storage', onStorage as EventListener);
    target.addEventListener('focus', onFocus);
    this.stops.push(() => target.removeEventListener('storage', onStorage as EventListener));
    this.stops.push(() => target.removeEventListener('focus', onFocus));
    this.unlisten = (o.listen ?? subscribe)(THEME_EVENT, (payload) => this.follow(payload === true)).catch((e) => {
      logFailure('theme: listen for theme changes', e);
      return () => undefined;
    });
  }

  private apply(): void {
    applyTheme(this.dark, this.o.root?.());
    this.changed(this.dark);
  }

  /** A change made elsewhere; equal to the current state it does nothing. */
  follow(dark: boolean): void {
    if (dark === this.dark) return;
    this.dark = dark;
    this.apply();
  }

  toggle(): void {
    this.dark = !this.dark;
    tryWriteText(this.storage(), KEYS.theme, this.dark ? 'dark' : 'light');
    this.apply();
    (this.o.emit ?? emitPageEvent)(THEME_EVENT, this.dark).catch(logged('theme: announce the theme'));
  }

  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.unlisten?.then((off) => off()).catch(logged('theme: stop listening for theme changes'));
  }
}
