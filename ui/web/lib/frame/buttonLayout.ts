// The window-button layout of the desktop: "left:right", each side a comma-separated list of
// minimize, maximize and close.
//
//   parseButtonLayout('close:')            // { left: ['close'], right: [] }
//   parseButtonLayout('')                  // { left: [], right: ['minimize', 'maximize', 'close'] }

export type WindowButton = 'minimize' | 'maximize' | 'close';

export interface ButtonLayout {
  left: WindowButton[];
  right: WindowButton[];
}

const KNOWN: readonly string[] = ['minimize', 'maximize', 'close'];

/** The layout used when the desktop names none. */
export const DEFAULT_BUTTON_LAYOUT = ':minimize,maximize,close';

/** Reads a layout text; unknown and repeated names are dropped, a blank text is the default. */
export function parseButtonLayout(text: string | null | undefined): ButtonLayout {
  const raw = typeof text === 'string' && text.trim() ? text : DEFAULT_BUTTON_LAYOUT;
  const colon = raw.indexOf(':');
  const [leftText, rightText] = colon < 0 ? [raw, ''] : [raw.slice(0, colon), raw.slice(colon + 1)];
  const seen = new Set<string>();
  const side = (list: string): WindowButton[] =>
    list
      .split(',')
      .map((n) => n.trim())
      .filter((n) => {
        if (!KNOWN.includes(n) || seen.has(n)) return false;
        seen.add(n);
        return true;
      }) as WindowButton[];
  const left = side(leftText);
  return { left, right: side(rightText) };
}
