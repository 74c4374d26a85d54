import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostStreamPush } from './hoststream';
import { SettingsStore } from './settings.svelte';
import { defaultStream } from './stream.svelte';
import { MemoryStorage } from './test-storage';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('host stream push', () => {
  it('sends the presets with encoder and hdr 150 ms after the last change, recording a failure', async () => {
    const settings = new SettingsStore(() => new MemoryStorage());
    const stream = defaultStream();
    const sent: unknown[] = [];
    let fail = true;
    const push = hostStreamPush(settings, { stream: () => stream, encoder: () => 'vaapi', hdr: () => true }, async (cfg) => {
      sent.push(cfg);
      if (fail) throw 'host busy';
    });
    push.schedule();
    await vi.advanceTimersByTimeAsync(100);
    stream.fps = 120;
    push.schedule();
    await vi.advanceTimersByTimeAsync(149);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([{ resolution: '1440p', fps: 120, bitrate: 40, encoder: 'vaapi', hdr: true }]);
    expect(settings.errors['host-stream']).toBe('host busy');
    fail = false;
    settings.retryAll();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(2);
    expect(settings.errors).toEqual({});
  });
});
