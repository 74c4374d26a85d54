// Compositing keep-alive: where the backend forces accelerated compositing, a tiny element
// that moves half a pixel on every animation frame keeps the web view from dropping out of it.
// While the page is hidden (the window minimised or unmapped) nothing is drawn, so the loop rests
// and starts again when the page is shown.
//
//   const stop = startKeepAlive();

let started = false;

/** Starts the keep-alive once per page; returns the function that stops it. */
export function startKeepAlive(doc: Document = document): () => void {
  if (started) return () => {};
  started = true;
  let frame = 0;
  let on = false;
  const el = doc.createElement('div');
  el.setAttribute('aria-hidden', 'true');
  el.dataset.keepalive = '';
  el.style.cssText =
    'position:fixed;left:0;top:0;width:2px;height:2px;opacity:0.01;pointer-events:none;' +
    'z-index:-2147483647;will-change:transform;contain:strict;';
  const view = doc.defaultView ?? window;
  const tick = () => {
    frame = 0;
    if (doc.visibilityState === 'hidden') return;
    on = !on;
    el.style.transform = `translateX(${on ? 0.5 : 0}px)`;
    frame = view.requestAnimationFrame(tick);
  };
  const shown = () => {
    if (doc.visibilityState !== 'hidden' && frame === 0 && el.isConnected) frame = view.requestAnimationFrame(tick);
  };
  const attach = () => {
    doc.body.appendChild(el);
    shown();
  };
  doc.addEventListener('visibilitychange', shown);
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', attach, { once: true });
  else attach();
  return () => {
    doc.removeEventListener('visibilitychange', shown);
    if (frame !== 0) view.cancelAnimationFrame(frame);
    frame = 0;
    el.remove();
  };
}
