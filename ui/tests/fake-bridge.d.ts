export interface FakeCall {
  cmd: string;
  args: Record<string, any>;
}
export type FakeAnswer = { ok?: unknown; err?: unknown; hang?: boolean; defer?: boolean; delayMs?: number };
export interface FakeBridge {
  calls: FakeCall[];
  listeners(event: string): number;
  emit(event: string, payload?: unknown): boolean;
  answer(cmd: string, value: FakeAnswer): void;
  waiting(cmd: string): number;
  settle(cmd: string, envelope: { ok?: unknown; err?: unknown }): boolean;
}
export function installFakeBridge(
  config?: { answers?: Record<string, FakeAnswer>; globals?: Record<string, unknown> },
  target?: object
): FakeBridge;
