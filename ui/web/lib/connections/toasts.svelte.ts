// The host toasts: the notice stack of the main window for clipboard text, files, share-box
// files and chat that arrive from connected devices. At most four; each goes 9 s after it was
// added or last merged.
//
//   const toasts = new HostToasts();
//   toasts.add({ kind: 'chat', peer: 'Ann', text: 'hello' });

export const TOAST_LIMIT = 4;
export const TOAST_MS = 9_000;

export type ToastKind = 'clip' | 'file' | 'fileFail' | 'box' | 'chat';

export interface HostToast {
  id: number;
  kind: ToastKind;
  peer: string;
  text: string;
  /** The share box, for "box". */
  box?: string;
  /** Number of files, for "box". */
  n?: number;
  /** For "clip": the text was copied again. */
  copied?: boolean;
}

export type NewToast = Omit<HostToast, 'id'>;

export class HostToasts {
  shown = $state<HostToast[]>([]);
  private nextId = 0;
  private readonly timers = new Map<number, ReturnType<typeof setTimeout>>();

  /** Adds a toast; a "box" toast of a box already shown merges into that one. */
  add(toast: NewToast): void {
    if (toast.kind === 'box' && toast.box !== undefined) {
      const same = this.shown.find((x) => x.kind === 'box' && x.box === toast.box);
      if (same) {
        this.shown = this.shown.map((x) =>
          x.id === same.id ? { ...x, n: (x.n ?? 0) + (toast.n ?? 0), text: x.text ? `${x.text}, ${toast.text}` : toast.text } : x
        );
        this.arm(same.id);
        return;
      }
    }
    let list = this.shown;
    while (list.length >= TOAST_LIMIT) {
      this.clearTimer(list[0].id);
      list = list.slice(1);
    }
    const id = this.nextId++;
    this.shown = [...list, { ...toast, id }];
    this.arm(id);
  }

  remove(id: number): void {
    this.clearTimer(id);
    this.shown = this.shown.filter((x) => x.id !== id);
  }

  markCopied(id: number): void {
    this.shown = this.shown.map((x) => (x.id === id ? { ...x, copied: true } : x));
  }

  private arm(id: number): void {
    this.clearTimer(id);
    this.timers.set(
      id,
      setTimeout(() => {
        this.timers.delete(id);
        this.shown = this.shown.filter((x) => x.id !== id);
      }, TOAST_MS)
    );
  }

  private clearTimer(id: number): void {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
  }

  dispose(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    this.shown = [];
  }
}
