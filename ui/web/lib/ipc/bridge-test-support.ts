// The fake shell bridge for the unit tests of the modules over it: installed once before the
// file's tests, after which `load` imports the module under test; every test starts with no
// recorded calls.
//
//   let fake: FakeBridge;
//   let ipc: typeof import('./index');
//   withFakeBridge({ answers: {} }, async (bridge) => {
//     fake = bridge;
//     ipc = await import('./index');
//   });

import { beforeAll, beforeEach } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../../tests/fake-bridge.js';

export type { FakeBridge };

export function withFakeBridge(config: Parameters<typeof installFakeBridge>[0], load: (bridge: FakeBridge) => Promise<void>): void {
  let fake: FakeBridge;
  beforeAll(async () => {
    fake = installFakeBridge(config);
    await load(fake);
  });
  beforeEach(() => {
    fake.calls.length = 0;
  });
}
