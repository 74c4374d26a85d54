// Keeps keyboard focus inside a modal dialog: on opening it focuses the first focusable element
// that is not the close control (else the first focusable, else the dialog itself), unless focus
// is inside already; Tab and Shift+Tab wrap at the ends; on closing, focus goes back to the
// element that had it, when that element is still in the page. The focused element is also marked
// `autofocus`: the router's focus reset at the end of the first page load focuses such an element
// (else the page body), so a dialog already open at start-up keeps its focus.
//
//   <div role="dialog" use:focusTrap> … </div>

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])'
].join(',');

function visible(el: HTMLElement): boolean {
  if (el.closest('[inert]')) return false;
  if (el.getClientRects().length === 0) return false;
  return getComputedStyle(el).visibility !== 'hidden';
}

/** The focusable elements inside `root`, in document order. */
export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex !== -1 && visible(el));
}

export function focusTrap(node: HTMLElement): { destroy(): void } {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;

  const first = () => {
    if (node.contains(document.activeElement)) return;
    const all = focusables(node);
    const target = all.find((el) => !el.hasAttribute('data-close')) ?? all[0];
    if (target) {
      target.autofocus = true;
      target.focus();
    }
    else {
      if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
      node.focus();
    }
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Tab') return;
    const all = focusables(node);
    if (all.length === 0) {
      e.preventDefault();
      return;
    }
    const head = all[0];
    const tail = all[all.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === head || !node.contains(active))) {
      e.preventDefault();
      tail.focus();
    } else if (!e.shiftKey && (active === tail || !node.contains(active))) {
      e.preventDefault();
      head.focus();
    }
  };

  node.addEventListener('keydown', onKey);
  queueMicrotask(first);
  return {
    destroy() {
      node.removeEventListener('keydown', onKey);
      if (before && before.isConnected) before.focus();
    }
  };
}
