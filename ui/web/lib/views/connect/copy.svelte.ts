// Copy feedback of the Connect view's copy buttons: each key ("id", "password", "address") shows
// a check mark for 1.4 s after its newest successful copy; a failed copy changes nothing.
//
//   const marks = new CopyMarks(writeClipboard);
//   marks.copy('id', '418270936');     // marks.shown.id is true for 1.4 s

import { logFailure } from '../../ipc/log';

export const COPY_MARK_MS = 1_400;

export class CopyMarks {
  shown = $state<Record<string, boolean>>({});
  private clicks = new Map<string, number>();
  private timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(private readonly write: (text: string) => Promise<boolean>) {}

  async copy(key: string, text: string): Promise<void> {
    const click = (this.clicks.get(key) ?? 0) + 1;
    this.clicks.set(key, click);
    let ok = false;
    try {
      ok = await this.write(text);
    } catch (e) {
      logFailure('copy: write the clipboard', e);
      ok = false;
    }
    if (!ok || this.clicks.get(key) !== click) return;
    clearTimeout(this.timers.get(key));
    this.shown[key] = true;
    this.timers.set(
      key,
      setTimeout(() => {
        this.shown[key] = false;
        this.timers.delete(key);
      }, COPY_MARK_MS)
    );
  }

  dispose(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }
}
