// Compositing keep-alive: where the backend forces accelerated compositing, a tiny element
// that moves half a pixel on every animation frame keeps the web view from dropping out of it.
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
  const tick = () => {
    on = !on;
    el.style.transform = `translateX(${on ? 0.5 : 0}px)`;
    frame = requestAnimationFrame(tick);
  };
  const attach = () => {
    doc.body.appendChild(el);
    frame = requestAnimationFrame(tick);
  };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', attach, { once: true });
  else attach();
  return () => {
    cancelAnimationFrame(frame);
    el.remove();
  };
}
