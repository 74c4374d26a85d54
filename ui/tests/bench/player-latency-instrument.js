// Injected at document start by the player's latency benchmarks (ui/tests/bench/player-latency.mjs
// in Chromium, app/viewer/play/viewer_player_page_benchmark.cc in the app's web view): notes when
// each access unit's marker packet reaches the page (by its RTP timestamp) and, when the frame of
// that timestamp is drawn, the time between. The player numbers its frames from the first RTP
// timestamp (0 here) in microseconds, so a frame's timestamp names its packet; frames the player
// drops while it starts never count. Results in window.__lat.
// A block of its own, so that its names stay out of the page's global scope.
{
  window.__lat = { arrivals: new Map(), samples: [], markers: 0, drawn: 0 };
  const d = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
  Object.defineProperty(WebSocket.prototype, 'onmessage', {
    configurable: true,
    get() {
      return d.get.call(this);
    },
    set(fn) {
      d.set.call(
        this,
        fn &&
          ((e) => {
            const b = new Uint8Array(e.data);
            if (b.length > 7 && b[1] & 0x80) {
              window.__lat.arrivals.set(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]) >>> 0, performance.now());
              window.__lat.markers++;
            }
            fn(e);
          })
      );
    }
  });
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const r = draw.apply(this, args);
    const now = performance.now();
    const frame = args[0];
    if (frame && typeof frame.timestamp === 'number') {
      const ts = Math.round((frame.timestamp * 90000) / 1e6);
      const at = window.__lat.arrivals.get(ts);
      if (at !== undefined) {
        window.__lat.samples.push(now - at);
        window.__lat.arrivals.delete(ts);
      }
    }
    window.__lat.drawn++;
    return r;
  };
}
