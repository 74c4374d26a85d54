import { describe, expect, test } from 'vitest';
import type { DoneEvent, OfferEvent } from '../ipc';
import { clipSize, ClipOffers, endText, offerText, progressText, type ClipCommands } from './clipboard.svelte';

const settle = async () => {
  for (let k = 0; k < 10; k++) await Promise.resolve();
};

function offer(over: Partial<OfferEvent> = {}): OfferEvent {
  return { id: 6, clip: 1, kind: 'text', count: 1, total: 5000, names: [], ...over };
}

function setUp() {
  const calls: unknown[][] = [];
  const waiting: (() => void)[] = [];
  const notes: string[] = [];
  let hostClipboard = false;
  let viewOnly = false;
  const cmd: ClipCommands = {
    take: (...a) => (calls.push(['take', ...a]), new Promise((resolve) => waiting.push(() => resolve(null)))),
    cancel: async (...a) => void calls.push(['cancel', ...a])
  };
  const clip = new ClipOffers({
    cmd,
    hostClipboard: () => hostClipboard,
    viewOnly: () => viewOnly,
    notice: (x) => notes.push(x),
    hostName: () => 'vm'
  });
  clip.setPlay(6);
  return {
    clip,
    calls,
    notes,
    finishTake: async () => {
      waiting.shift()?.();
      await settle();
    },
    setHostClipboard: (on: boolean) => (hostClipboard = on),
    setViewOnly: (on: boolean) => (viewOnly = on)
  };
}

describe('clipboard texts', () => {
  test.each([
    [0, '0 B'],
    [5, '5 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [5 * 1024 * 1024 + 300_000, '5.3 MB'],
    [3 * 1024 ** 4, '3072 GB']
  ])('%d bytes read %s', (bytes, want) => {
    expect(clipSize(bytes)).toBe(want);
  });

  test.each([
    [offer({ kind: 'image', total: 1536 }), 'The remote computer copied an image (1.5 KB)'],
    [offer({ kind: 'text', total: 10_240 }), 'The remote computer copied a long text (10 KB)'],
    [offer({ kind: 'files', names: ['report.pdf'], count: 1, total: 5 }), 'The remote computer copied report.pdf (5 B)'],
    [offer({ kind: 'files', names: ['photos'], count: 3, total: 5 }), 'The remote computer copied 3 items (5 B)'],
    [offer({ kind: 'files', names: ['a', 'b'], count: 2, total: 5 }), 'The remote computer copied 2 items (5 B)']
  ])('offer text %#', (o, want) => {
    expect(offerText(o)).toBe(want);
  });

  test.each([
    [{ phase: 'prepare', done: 5, total: 10 }, 'Preparing the clipboard…'],
    [{ phase: 'receive', done: 0, total: 0 }, 'Getting the clipboard: 0 % of 0 B'],
    [{ phase: 'send', done: 768, total: 1536 }, 'Sending the clipboard: 50 % of 1.5 KB'],
    [{ phase: 'drop', done: 999, total: 1000 }, 'Sending the files: 99 % of 1000 B'],
    [{ phase: 'drag', done: 2000, total: 1000 }, 'Getting the files: 100 % of 1000 B']
  ])('progress text %#', (p, want) => {
    expect(progressText(p)).toBe(want);
  });

  const done = (over: Partial<DoneEvent>): DoneEvent => ({ id: 6, phase: 'receive', ok: true, error: '', kind: 'text', paths: [], clipboard: false, ...over });
  test.each([
    [done({ phase: 'paste' }), 'Your clipboard is on the remote computer'],
    [done({ phase: 'drop' }), 'The files are on the remote computer'],
    [done({ phase: 'drag' }), 'The files are on this computer'],
    [done({ kind: 'files', clipboard: true }), 'The files are in Quillory Received and on your clipboard: paste them'],
    [done({ kind: 'files' }), 'Saved in Quillory Received'],
    [done({ kind: 'image', clipboard: true }), 'The image of the remote computer is on your clipboard'],
    [done({ kind: 'image' }), 'Saved in Quillory Received'],
    [done({ kind: 'text', clipboard: true }), 'The text of the remote computer is on your clipboard'],
    [done({ ok: false, error: 'cancelled', phase: 'drop' }), 'The clipboard transfer stopped'],
    [done({ ok: false, error: 'disk full', phase: 'drop' }), 'The files did not go: disk full'],
    [done({ ok: false, error: 'disk full', phase: 'drag' }), 'The files did not go: disk full'],
    [done({ ok: false, error: 'host gone', phase: 'receive' }), 'Clipboard: host gone']
  ])('end text %#', (d, want) => {
    expect(endText(d)).toBe(want);
  });
});

describe('a drop of files on the picture', () => {
  const done = (over: Partial<DoneEvent>): DoneEvent => ({ id: 6, phase: 'drop', ok: true, error: '', kind: 'files', paths: [], clipboard: false, ...over });

  test('its end says how many went and to whom; a failure or a drop not sent from here as before', () => {
    const s = setUp();
    s.clip.dropSent(1);
    s.clip.onDone(done({}));
    s.clip.dropSent(3);
    s.clip.onDone(done({}));
    s.clip.onDone(done({}));
    s.clip.dropSent(2);
    s.clip.onDone(done({ ok: false, error: 'nothing at that place took the files' }));
    expect(s.notes).toEqual([
      'Sent 1 file to vm',
      'Sent 3 files to vm',
      'The files are on the remote computer',
      'The files did not go: nothing at that place took the files'
    ]);
  });

  test('another play forgets the drop sent', () => {
    const s = setUp();
    s.clip.dropSent(1);
    s.clip.setPlay(7);
    s.clip.onDone(done({ id: 7 }));
    expect(s.notes).toEqual(['The files are on the remote computer']);
  });
});

describe('clipboard offers', () => {
  test('with hostClipboard on, text and images are taken at once; files still wait in the bar', async () => {
    const s = setUp();
    s.setHostClipboard(true);
    s.clip.onOffer(offer({ clip: 1, kind: 'text' }));
    s.clip.onOffer(offer({ clip: 2, kind: 'image' }));
    expect(s.clip.offer).toBeNull();
    expect(s.calls).toEqual([
      ['take', 6, 1, 'clipboard'],
      ['take', 6, 2, 'clipboard']
    ]);
    s.clip.onOffer(offer({ clip: 3, kind: 'files', names: ['x'] }));
    expect(s.clip.offer?.clip).toBe(3);
    expect(s.calls.length).toBe(2);
  });

  test('take: the offer goes, receive shows until the command returns, the end note comes from clip-done', async () => {
    const s = setUp();
    s.clip.onOffer(offer({ clip: 4, kind: 'files', names: ['a'], total: 2048 }));
    void s.clip.take('download');
    expect(s.calls).toEqual([['take', 6, 4, 'download']]);
    expect(s.clip.offer).toBeNull();
    expect(s.clip.busy).toEqual({ phase: 'receive', done: 0, total: 2048 });
    s.clip.onProgress({ id: 6, phase: 'receive', done: 1024, total: 2048 });
    expect(progressText(s.clip.busy!)).toBe('Getting the clipboard: 50 % of 2.0 KB');
    s.clip.onDone({ id: 6, phase: 'receive', ok: true, error: '', kind: 'files', paths: ['/r/a'], clipboard: false });
    expect(s.clip.busy).toBeNull();
    expect(s.notes).toEqual(['Saved in Quillory Received']);
    await s.finishTake();
    expect(s.clip.busy).toBeNull();
  });

  test('a newer offer replaces an older one; taking the older one leaves the newer', async () => {
    const s = setUp();
    const older = offer({ clip: 1 });
    s.clip.onOffer(older);
    s.clip.onOffer(offer({ clip: 2 }));
    void s.clip.take('clipboard', older);
    expect(s.clip.offer?.clip).toBe(2);
  });

  test('view-only: offers are ignored, taking does nothing, turning view-only clears the offer', () => {
    const s = setUp();
    s.clip.onOffer(offer({ clip: 1 }));
    s.setViewOnly(true);
    s.clip.onViewOnly();
    expect(s.clip.offer).toBeNull();
    s.clip.onOffer(offer({ clip: 2 }));
    expect(s.clip.offer).toBeNull();
    void s.clip.take('clipboard', offer({ clip: 2 }));
    expect(s.calls).toEqual([]);
  });

  test('cancel sends clip_cancel for the play; dismiss only hides the offer', () => {
    const s = setUp();
    s.clip.onOffer(offer({ clip: 1 }));
    s.clip.dismiss();
    expect(s.clip.offer).toBeNull();
    s.clip.cancel();
    expect(s.calls).toEqual([['cancel', 6]]);
  });

  test('a new play id drops the offer, the transfer and the answer of an older take', async () => {
    const s = setUp();
    s.clip.onOffer(offer({ clip: 1 }));
    void s.clip.take('clipboard');
    s.clip.setPlay(7);
    s.clip.onProgress({ id: 7, phase: 'receive', done: 1, total: 2 });
    await s.finishTake();
    expect(s.clip.busy?.done).toBe(1);
  });
});
