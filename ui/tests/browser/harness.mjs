// Shared set-up of the browser tests: Debian's Chromium (never a downloaded browser), the
// built bundle behind the shell-like static server, and pages with or without the fake bridge.

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { installFakeBridge } from '../fake-bridge.js';
import { startServer } from '../server.mjs';
import { startWsDouble } from '../ws-double.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const RESULTS = path.join(ui, 'test-results');

/** Keeps the browser off the network: no GPU, no background fetches, no sign-in. */
const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-default-apps',
  '--disable-extensions',
  '--metrics-recording-only',
  '--disable-domain-reliability',
  '--disable-client-side-phishing-detection',
  // no name resolves: the page is served from 127.0.0.1 by address, nothing else is reachable
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'
];

export async function setUp() {
  await mkdir(RESULTS, { recursive: true });
  const server = await startServer(path.join(ui, 'build'));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  return {
    server,
    browser,
    /** The open pages with the fake bridge: a page event emitted by one reaches the others. */
    bridged: new Set(),
    async tearDown() {
      await browser.close();
      await server.close();
    }
  };
}

/** The token the loopback relay doubles of the session tests accept. */
export const TOKEN = 'Zm9yLXRoZS10ZXN0LW9ubHk';

/**
 * The set-up of a file whose sessions play from a loopback relay double accepting `token`:
 * before its tests `suite.env` is the harness (as setUp gives it) and `suite.relay` the double;
 * after them both are closed. `suite.token` is the token.
 */
export function withRelayDouble(token) {
  const suite = { env: null, relay: null, token };
  before(async () => {
    suite.env = await setUp();
    suite.relay = await startWsDouble({ token });
  });
  after(async () => {
    await suite.relay?.close();
    await suite.env?.tearDown();
  });
  return suite;
}

/**
 * The session record a session window is handed (`detached_session`) for an in-page play whose
 * video comes from the relay double of `suite` (as withRelayDouble gives it): a host offering
 * H.264 from its software encoder, no features and no display list; `over` replaces any of it.
 */
export function relaySession(suite, over = {}) {
  return {
    target: { id: '123456789', name: 'Office PC' },
    mode: 'remote',
    wsPort: suite.relay.port,
    wsToken: suite.token,
    audioWsPort: 0,
    native: false,
    embedded: false,
    hostFeatures: [],
    hostCodecs: ['h264'],
    hostEncoders: ['software'],
    hostDisplays: [],
    ...over
  };
}

function watchPolicy() {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`)
  );
}

/** What the fake shell answers to local_caps unless a test says otherwise. */
const DEFAULT_CAPS = { platform: 'linux', encoders: [{ id: 'software', codecs: ['h264'] }], decoders: [] };

/**
 * Opens the page at `address` (path and query) in a fresh 1200 × 780 context; with `bridge`
 * the fake shell bridge is installed first, with `clock` the page runs on Playwright's
 * controlled clock (`page.clock`), with `clock: 'paused'` on that clock stopped until the test
 * moves it, with `init` a script of the test runs before the page's own. Collects console errors
 * and page errors.
 */
export async function openPage(env, address = '/', { bridge = null, viewport = { width: 1200, height: 780 }, clock = false, init = null } = {}) {
  const context = await env.browser.newContext({ viewport });
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(watchPolicy);
  if (clock) await page.clock.install();
  // a paused clock moves only by runFor/fastForward, from the first script of the page on
  if (clock === 'paused') await page.clock.pauseAt(Date.now() + 1_000);
  if (bridge) {
    const answers = { local_caps: { ok: DEFAULT_CAPS }, ...(bridge.answers ?? {}) };
    await page.exposeFunction('__fakeRelay', (event, payload) => {
      for (const other of env.bridged) {
        if (other === page) continue;
        other.evaluate(([e, p]) => window.__fake?.emit(e, p), [event, payload]).catch(() => {});
      }
    });
    await page.addInitScript(installFakeBridge, { ...bridge, answers });
    env.bridged.add(page);
    page.on('close', () => env.bridged.delete(page));
  }
  // a test's own script, before any script of the page
  if (init) await page.addInitScript(init);
  await page.goto(env.server.url + address);
  return {
    page,
    problems,
    calls: () => page.evaluate(() => window.__fake.calls),
    violations: () => page.evaluate(() => window.__cspViolations),
    shot: (name) => page.screenshot({ path: path.join(RESULTS, `${name}.png`) }),
    close: () => context.close()
  };
}

/** On a paused clock: moves it on in 50 ms steps until the splash is gone; never past `limitMs`. */
export async function bootDoneOnClock(page, limitMs = 2_500) {
  for (let spent = 0; spent <= limitMs; spent += 50) {
    if (await page.evaluate(() => document.documentElement.dataset.boot === 'done')) return spent;
    await page.clock.runFor(50);
  }
  throw new Error(`boot not done after ${limitMs} ms of page time`);
}

/** Resolves when the root says the splash is gone ("boot done"). */
export function bootDone(page, timeout = 8000) {
  return page.waitForFunction(() => document.documentElement.dataset.boot === 'done', null, { timeout });
}

/** Opens the Settings view from the sidebar and its page `tab`. */
export async function openSettingsTab(page, tab) {
  await page.locator('[data-nav="settings"]').first().click();
  await page.locator(`[data-tab="${tab}"]`).click();
}

/** Resolves once the page listens to the shell event `event`. */
export const listening = (page, event) => page.waitForFunction((e) => window.__fake.listeners(e) > 0, event);

/** Emits the shell event `event` with `payload` to the page through the fake bridge. */
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);

/**
 * Resolves with the first call of `cmd` the fake shell recorded whose arguments pass `match`;
 * fails after `timeout` ms, naming the calls there were.
 */
export async function waitForCall(p, cmd, match = () => true, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    const calls = await p.calls();
    const hit = calls.find((c) => c.cmd === cmd && match(c.args));
    if (hit) return hit;
    if (Date.now() > end) throw new Error(`no ${cmd} call in ${timeout} ms: ${JSON.stringify(calls.map((c) => c.cmd))}`);
    await p.page.waitForTimeout(25);
  }
}
