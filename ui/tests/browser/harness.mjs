// Shared set-up of the browser tests: Debian's Chromium (never a downloaded browser), the
// built bundle behind the shell-like static server, and pages with or without the fake bridge.

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeBridge } from '../fake-bridge.js';
import { startServer } from '../server.mjs';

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
    async tearDown() {
      await browser.close();
      await server.close();
    }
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
 * controlled clock (`page.clock`). Collects console errors and page errors.
 */
export async function openPage(env, address = '/', { bridge = null, viewport = { width: 1200, height: 780 }, clock = false } = {}) {
  const context = await env.browser.newContext({ viewport });
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(watchPolicy);
  if (clock) await page.clock.install();
  if (bridge) {
    const answers = { local_caps: { ok: DEFAULT_CAPS }, ...(bridge.answers ?? {}) };
    await page.addInitScript(installFakeBridge, { ...bridge, answers });
  }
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

/** Resolves when the root says the splash is gone ("boot done"). */
export function bootDone(page, timeout = 8000) {
  return page.waitForFunction(() => document.documentElement.dataset.boot === 'done', null, { timeout });
}
