import { describe, expect, it } from 'vitest';
import { currentStep, granted, primaryKey, type Kind, type PermStatus } from './rules';
import { ONBOARDING_KEY, OnboardingState, POLL_MS, type OnboardingDeps } from './state.svelte';

const ALL: PermStatus = {
  microphone: 'granted', accessibility: 'granted', screen: 'granted', systemAudio: 'granted', micDriver: 'granted', cameraExt: 'granted', files: 'granted', automation: 'granted'
};

/** The wizard with a record the test changes, a manual poll timer and a recording store. */
function setUp(status: PermStatus | null, over: Partial<OnboardingDeps> = {}) {
  const seen = { status, asks: 0, requests: [] as Kind[], writes: [] as string[], fronts: 0, restarts: 0, ticks: [] as (() => void)[], stopped: 0 };
  const deps: OnboardingDeps = {
    inShell: false,
    previewKind: () => null,
    permissionsStatus: async () => (seen.asks++, seen.status && { ...seen.status }),
    requestPermission: async (kind) => void seen.requests.push(kind),
    openPermissionSettings: async () => null,
    autoConnectTarget: async () => null,
    agentsAllowed: () => false,
    bringToFront: () => void seen.fronts++,
    restart: () => void seen.restarts++,
    readStore: () => null,
    writeStore: (key, value) => void seen.writes.push(`${key}=${value}`),
    every: (ms, fn) => {
      expect(ms).toBe(POLL_MS);
      seen.ticks.push(fn);
      return () => void seen.stopped++;
    },
    ...over
  };
  return { state: new OnboardingState(deps), seen };
}

describe('onboarding rules', () => {
  it('counts "restart" as granted only for the screen, and labels prompt kinds by their grant', () => {
    expect([granted({ screen: 'restart' }, 'screen'), granted({ microphone: 'restart' }, 'microphone'), granted(null, 'screen')]).toEqual([true, false, false]);
    expect(primaryKey({ microphone: 'unknown' }, 'microphone')).toBe('onb.allow.microphone');
    expect(primaryKey({ microphone: 'missing' }, 'microphone')).toBe('onb.openSettings');
    expect(primaryKey({ screen: 'missing' }, 'screen')).toBe('onb.allow.screen');
    expect(primaryKey({ micDriver: 'missing' }, 'micDriver')).toBe('onb.allow.micDriver');
    expect(currentStep({ microphone: 'granted' }, ['microphone', 'accessibility'], 'microphone')).toBe('accessibility');
  });
});

describe('start-up check', () => {
  it('stops at a null record after one call, writing nothing', async () => {
    const { state, seen } = setUp(null, { inShell: true });
    await state.startupCheck();
    expect([state.open, seen.asks, seen.writes, seen.ticks.length]).toEqual([false, 1, [], 0]);
  });

  it.each([
    ['the shell has closed it once', { inShell: true, readStore: (k: string) => (k === ONBOARDING_KEY ? 'done' : null) }, {}],
    ['everything is granted', {}, ALL],
    ['an auto-connect target waits', { autoConnectTarget: async () => ({ id: '123456789' }) }, {}]
  ])('does not open when %s', async (_, over, status) => {
    const { state } = setUp({ screen: 'missing', ...status }, over);
    await state.startupCheck();
    expect(state.open).toBe(false);
  });

  it('opens at the kind the preview names, else at the first page with a step left', async () => {
    const named = setUp({ ...ALL, screen: 'missing', automation: 'missing' }, { previewKind: () => 'automation' });
    await named.state.startupCheck();
    expect([named.state.open, named.state.page, named.state.current, named.state.pageKinds]).toEqual([
      true, 1, 'automation', ['systemAudio', 'micDriver', 'cameraExt', 'files', 'automation']
    ]);
    const plain = setUp({ ...ALL, micDriver: 'missing' }, { previewKind: () => 'nonsense' });
    await plain.state.startupCheck();
    expect([plain.state.page, plain.state.current, plain.state.pageKinds.length]).toEqual([1, 'micDriver', 3]);
  });
});

describe('the wizard', () => {
  it('asks for the current step, follows the poll, and brings the window forward once granted', async () => {
    const { state, seen } = setUp({ ...ALL, accessibility: 'missing', screen: 'missing' });
    await state.openFor();
    expect([state.page, state.current]).toEqual([0, 'accessibility']);
    await state.primary();
    expect([seen.requests, state.waiting]).toEqual([['accessibility'], 'accessibility']);
    seen.status = { ...seen.status, accessibility: 'granted' };
    seen.ticks[0]();
    await Promise.resolve();
    await Promise.resolve();
    expect([state.waiting, state.picked, state.current, seen.fronts]).toEqual([null, null, 'screen', 1]);
    state.select('accessibility');
    expect(state.picked).toBeNull();
  });

  it('ends with "Restart Quillory" when the screen needs a restart, and closing records "done"', async () => {
    const { state, seen } = setUp({ ...ALL, screen: 'restart' });
    await state.openFor();
    expect([state.page, state.current]).toEqual([0, null]);
    await state.primary();
    expect([state.page, state.lastPage, state.open]).toEqual([1, true, true]);
    await state.primary();
    expect([state.open, seen.restarts, seen.writes, seen.stopped]).toEqual([false, 1, [`${ONBOARDING_KEY}=done`], 1]);
  });

  it('shows a failed driver install unless it was cancelled, and ignores a refusing store', async () => {
    const fail = (text: string) => async () => {
      throw new Error(text);
    };
    for (const [text, shown] of [['no disk space', 'no disk space'], ['the user cancelled', '']]) {
      const { state } = setUp({ ...ALL, micDriver: 'missing' }, { requestPermission: fail(text), writeStore: () => { throw new Error('full'); } });
      await state.openFor('micDriver');
      await state.primary();
      expect([state.waiting, state.installError]).toEqual([null, shown]);
      state.close();
      expect(state.open).toBe(false);
    }
  });
});
