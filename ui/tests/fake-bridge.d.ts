export interface FakeCall {
  cmd: string;
  args: Record<string, any>;
}
export type FakeAnswer = { ok?: unknown; err?: unknown; hang?: boolean; delayMs?: number };
export interface FakeBridge {
  calls: FakeCall[];
  listeners(event: string): number;
  emit(event: string, payload?: unknown): boolean;
  answer(cmd: string, value: FakeAnswer): void;
}
export function installFakeBridge(
  config?: { answers?: Record<string, FakeAnswer>; globals?: Record<string, unknown> },
  target?: object
): FakeBridge;
