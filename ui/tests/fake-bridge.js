// A stand-in for the desktop shell's IPC bridge, installed into a page before its scripts run
// (Playwright's addInitScript) or into a test's global object (Vitest). Self-contained: it
// must not refer to anything outside the function.
//
// config = {
//   answers: { <command>: { ok: value } | { err: value } | { hang: true } | { defer: true }, … , with optional delayMs },
//   globals: { __APPROVE__: {...}, … }     start-script globals the backend would set
//   updater: { contentLength, chunks: [n, …] }  plugin:updater|download reports Started and one
//                                              Progress per chunk as "updater-download" events at once,
//                                              and Finished when its answer comes
// }
// Unlisted commands answer { ok: null }. Everything sent is recorded in `__fake.calls` as
// { cmd, args } (parsed from the JSON text); a deferred call waits for `__fake.settle(cmd, …)`;
// `__fake.emit(event, payload)` delivers an event the way the shell does when the page listens. A page event the page emits
// (`plugin:event|emit`) comes back to its own listeners, and reaches the test's other pages when
// the harness installs `__fakeRelay`.
export function installFakeBridge(config, target) {
  const g = target || globalThis;
  const cfg = config || {};
  const answers = cfg.answers || {};
  const calls = [];
  const listening = new Map();
  const deferred = {};
  for (const [name, value] of Object.entries(cfg.globals || {})) g[name] = value;

  const settle = (cmd, args) => {
    if (cmd === 'plugin:event|listen') {
      if (!listening.has(args.event)) listening.set(args.event, new Set());
      listening.get(args.event).add(args.id);
    } else if (cmd === 'plugin:event|unlisten') {
      listening.get(args.event)?.delete(args.id);
    }
    if (cmd === 'plugin:event|emit') {
      // the shell hands a page event to every window that listens, the emitting one included;
      // the test harness relays it to the test's other pages through `__fakeRelay`
      setTimeout(() => g.__fake.emit(args.event, args.payload), 0);
      if (typeof g.__fakeRelay === 'function') g.__fakeRelay(args.event, args.payload);
    }
    if (cmd === 'plugin:updater|download' && cfg.updater) {
      const send = (event, data) => setTimeout(() => g.__fake.emit('updater-download', { rid: args.rid, event, data }), 0);
      send('Started', { contentLength: cfg.updater.contentLength ?? null });
      for (const chunkLength of cfg.updater.chunks ?? []) send('Progress', { chunkLength });
      const a = answers[cmd];
      const answer = a && a.defer ? new Promise((resolve) => (deferred[cmd] ??= []).push(resolve)) : Promise.resolve(a && 'err' in a ? { err: a.err } : { ok: null });
      return answer.then((envelope) => {
        if ('ok' in envelope) send('Finished', null);
        return new Promise((resolve) => setTimeout(() => resolve(envelope), 0));
      });
    }
    const a = answers[cmd];
    if (!a) return Promise.resolve({ ok: null });
    if (a.hang) return new Promise(() => {});
    if (a.defer) return new Promise((resolve) => (deferred[cmd] ??= []).push(resolve));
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
    },
    /** How many calls of `cmd` wait for `settle` (answers marked { defer: true }). */
    waiting(cmd) {
      return deferred[cmd]?.length ?? 0;
    },
    /** Answers the oldest waiting call of `cmd` with { ok } or { err }. */
    settle(cmd, envelope) {
      const resolve = deferred[cmd]?.shift();
      if (!resolve) return false;
      resolve('err' in envelope ? { err: envelope.err } : { ok: envelope.ok === undefined ? null : envelope.ok });
      return true;
    }
  };
  return g.__fake;
}
