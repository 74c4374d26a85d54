import { describe, expect, it } from 'vitest';
import { parseButtonLayout } from './buttonLayout';

describe('parseButtonLayout', () => {
  it.each([
    ['', [], ['minimize', 'maximize', 'close']],
    ['   ', [], ['minimize', 'maximize', 'close']],
    [null, [], ['minimize', 'maximize', 'close']],
    [':minimize,maximize,close', [], ['minimize', 'maximize', 'close']],
    ['close,minimize,maximize:', ['close', 'minimize', 'maximize'], []],
    ['close:maximize', ['close'], ['maximize']],
    ['appmenu:minimize,close', [], ['minimize', 'close']],
    ['close,close:close,minimize', ['close'], ['minimize']],
    ['icon, close :spacer,minimize', ['close'], ['minimize']],
    ['minimize,maximize', ['minimize', 'maximize'], []],
    [':', [], []]
  ])('%j', (text, left, right) => {
    expect(parseButtonLayout(text as string | null)).toEqual({ left, right });
  });
});
