import { beforeEach, describe, expect, it, vi } from 'vitest';

// A page with a hand-driven frame clock: frames run only when the test steps them.
function page() {
  let next = 1;
  const frames = new Map<number, () => void>();
  const listeners = new Map<string, Set<() => void>>();
  const el = {
    isConnected: false,
    style: { cssText: '', transform: '' },
    dataset: {} as Record<string, string>,
    setAttribute() {},
    remove() {
      el.isConnected = false;
    }
  };
  const doc = {
    readyState: 'complete',
    visibilityState: 'visible',
    createElement: () => el,
    body: {
      appendChild() {
        el.isConnected = true;
      }
    },
    addEventListener(type: string, fn: () => void) {
      if (!listeners.has(type)) listeners.set(type, new Set());
      listeners.get(type)!.add(fn);
    },
    removeEventListener(type: string, fn: () => void) {
      listeners.get(type)?.delete(fn);
    },
    defaultView: {
      requestAnimationFrame(fn: () => void) {
        frames.set(next, fn);
        return next++;
      },
      cancelAnimationFrame(id: number) {
        frames.delete(id);
      }
    }
  };
  return {
    doc: doc as unknown as Document,
    el,
    pending: () => frames.size,
    /** Runs the frames queued now; returns how many ran. */
    step() {
      const now = [...frames.values()];
      frames.clear();
      now.forEach((fn) => fn());
      return now.length;
    },
    show(state: 'visible' | 'hidden') {
      doc.visibilityState = state;
      listeners.get('visibilitychange')?.forEach((fn) => fn());
    }
  };
}

describe('compositing keep-alive', () => {
  beforeEach(() => vi.resetModules());

  it('moves on every frame while the page is shown and rests while it is hidden', async () => {
    const { startKeepAlive } = await import('./keepalive');
    const p = page();
    const stop = startKeepAlive(p.doc);
    const seen = new Set<string>();
    for (let i = 0; i < 4; i++) {
      expect(p.step()).toBe(1);
      seen.add(p.el.style.transform);
    }
    expect(seen.size).toBe(2);

    p.show('hidden');
    p.step(); // the frame already asked for finds the page hidden and asks for none
    expect(p.pending()).toBe(0);
    const still = p.el.style.transform;
    expect(p.step()).toBe(0);
    expect(p.el.style.transform).toBe(still);

    p.show('visible');
    p.show('visible'); // a second notice does not start a second loop
    expect(p.pending()).toBe(1);
    p.step();
    expect(p.el.style.transform).not.toBe(still);
    expect(p.pending()).toBe(1);

    stop();
    expect(p.pending()).toBe(0);
    expect(p.el.isConnected).toBe(false);
    p.show('hidden');
    p.show('visible');
    expect(p.pending()).toBe(0);
  });

  it('does not start on a page that is hidden when it attaches', async () => {
    const { startKeepAlive } = await import('./keepalive');
    const p = page();
    p.show('hidden');
    startKeepAlive(p.doc);
    expect(p.pending()).toBe(0);
    p.show('visible');
    expect(p.pending()).toBe(1);
  });
});
