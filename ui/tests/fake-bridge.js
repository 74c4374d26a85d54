// A stand-in for the desktop shell's IPC bridge, installed into a page before its scripts run
// (Playwright's addInitScript) or into a test's global object (Vitest). Self-contained: it
// must not refer to anything outside the function.
//
// config = {
//   answers: { <command>: { ok: value } | { err: value } | { hang: true }, … , with optional delayMs },
//   globals: { __APPROVE__: {...}, … }     start-script globals the backend would set
// }
// Unlisted commands answer { ok: null }. Everything sent is recorded in `__fake.calls` as
// { cmd, args } (parsed from the JSON text), and `__fake.emit(event, payload)` delivers an
// event the way the shell does when the page listens to it.
export function installFakeBridge(config, target) {
  const g = target || globalThis;
  const cfg = config || {};
  const answers = cfg.answers || {};
  const calls = [];
  const listening = new Map();
  for (const [name, value] of Object.entries(cfg.globals || {})) g[name] = value;

  const settle = (cmd, args) => {
    if (cmd === 'plugin:event|listen') {
      if (!listening.has(args.event)) listening.set(args.event, new Set());
      listening.get(args.event).add(args.id);
    } else if (cmd === 'plugin:event|unlisten') {
      listening.get(args.event)?.delete(args.id);
    }
    const a = answers[cmd];
    if (!a) return Promise.resolve({ ok: null });
    if (a.hang) return new Promise(() => {});
    const envelope = 'err' in a ? { err: a.err } : { ok: a.ok === undefined ? null : a.ok };
    if (!a.delayMs) return Promise.resolve(envelope);
    return new Promise((resolve) => setTimeout(() => resolve(envelope), a.delayMs));
  };

  g.webkit = {
    messageHandlers: {
      quillory: {
        postMessage(text) {
          if (typeof text !== 'string') return Promise.reject(new Error('message must be JSON text'));
          const msg = JSON.parse(text);
          calls.push({ cmd: msg.cmd, args: msg.args });
          return settle(msg.cmd, msg.args || {}).then((envelope) => JSON.stringify(envelope));
        }
      }
    }
  };
  g.__fake = {
    calls,
    listeners(event) {
      return listening.get(event)?.size ?? 0;
    },
    emit(event, payload) {
      if (!listening.get(event)?.size) return false;
      const deliver = g.__QUILLORY_EVENT__;
      if (typeof deliver !== 'function') return false;
      deliver(event, JSON.parse(JSON.stringify(payload === undefined ? null : payload)));
      return true;
    },
    answer(cmd, value) {
      answers[cmd] = value;
    }
  };
  return g.__fake;
}
