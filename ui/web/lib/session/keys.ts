// `KeyboardEvent.code` names and the Linux input event codes of the same keys (KEY_ESC = 1).
// Keys outside this table are never sent as key codes.

const FIRST_83 = [
  'Escape', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9', 'Digit0',
  'Minus', 'Equal', 'Backspace', 'Tab', 'KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyT', 'KeyY', 'KeyU', 'KeyI', 'KeyO',
  'KeyP', 'BracketLeft', 'BracketRight', 'Enter', 'ControlLeft', 'KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH',
  'KeyJ', 'KeyK', 'KeyL', 'Semicolon', 'Quote', 'Backquote', 'ShiftLeft', 'Backslash', 'KeyZ', 'KeyX', 'KeyC',
  'KeyV', 'KeyB', 'KeyN', 'KeyM', 'Comma', 'Period', 'Slash', 'ShiftRight', 'NumpadMultiply', 'AltLeft', 'Space',
  'CapsLock', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'NumLock', 'ScrollLock', 'Numpad7',
  'Numpad8', 'Numpad9', 'NumpadSubtract', 'Numpad4', 'Numpad5', 'Numpad6', 'NumpadAdd', 'Numpad1', 'Numpad2',
  'Numpad3', 'Numpad0', 'NumpadDecimal'
];

const NAVIGATION = ['Home', 'ArrowUp', 'PageUp', 'ArrowLeft', 'ArrowRight', 'End', 'ArrowDown', 'PageDown', 'Insert', 'Delete'];

function table(): ReadonlyMap<string, number> {
  const m = new Map<string, number>();
  FIRST_83.forEach((code, i) => m.set(code, i + 1));
  m.set('F11', 87).set('F12', 88);
  m.set('NumpadEnter', 96).set('ControlRight', 97).set('NumpadDivide', 98);
  m.set('AltRight', 100);
  NAVIGATION.forEach((code, i) => m.set(code, 102 + i));
  m.set('MetaLeft', 125).set('MetaRight', 126).set('ContextMenu', 127);
  return m;
}

export const KEY_CODES: ReadonlyMap<string, number> = table();

/** Key values that never end a dead-key sequence. */
export const MODIFIER_VALUES: ReadonlySet<string> = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'CapsLock']);

/** The wire number of a DOM pointer button: main 0, secondary 1, auxiliary 2; null for others. */
export function wireButton(domButton: number): number | null {
  if (domButton === 0) return 0;
  if (domButton === 2) return 1;
  if (domButton === 1) return 2;
  return null;
}
