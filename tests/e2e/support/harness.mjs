// Opens the generated launcher page in headless chromium against stub servers on loopback.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { StubServer } from './stub_server.mjs';
export { deferred } from './stub_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');

// ctest passes the build configuration; a manual `node --test` falls back to ./build.
function fromCache(name) {
  try {
    const cache = fs.readFileSync(path.join(repo, 'build', 'CMakeCache.txt'), 'utf8');
    const m = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
    return m ? m[1] : '';
  } catch { return ''; }
}
// The version is the one in the top-level project() call.
function projectVersion() {
  const top = fs.readFileSync(path.join(repo, 'CMakeLists.txt'), 'utf8');
  const m = top.match(/project\(\S+ VERSION ([0-9.]+)/);
  return m ? m[1] : '';
}
const env = process.env;
const manifestUrl = env.HM_UPDATE_MANIFEST_URL || fromCache('HM_UPDATE_MANIFEST_URL');
export const config = {
  pageDir: env.HM_SHELL_UI_DIR || path.join(repo, 'build', 'generated', 'shell-ui'),
  cloudCn: env.HM_CLOUD_ORIGIN_CN || fromCache('HM_CLOUD_ORIGIN_CN'),
  cloudUs: env.HM_CLOUD_ORIGIN_INTL || fromCache('HM_CLOUD_ORIGIN_INTL'),
  manifestOrigin: env.HM_UPDATE_MANIFEST_ORIGIN || (manifestUrl.match(/^https?:\/\/[^/]+/) || [''])[0],
  version: env.HM_VERSION || projectVersion(),
  screenshotDir: env.HM_E2E_SCREENSHOT_DIR || path.join(repo, 'build', 'e2e-screenshots'),
  chromium: env.HM_CHROMIUM || '/usr/bin/chromium',
};
for (const [k, v] of Object.entries(config)) {
  if (!v) throw new Error(`e2e configuration value ${k} is missing`);
}
if (!fs.existsSync(path.join(config.pageDir, 'index.html'))) {
  throw new Error(`generated launcher page not found in ${config.pageDir} (configure the build first)`);
}

// The window's content security policy, built from the same configuration.
const LOOPBACK = 'http://127.0.0.1:*';
export const CSP = [
  `default-src 'self' ${LOOPBACK} ${config.cloudCn} ${config.cloudUs}`,
  `script-src 'self' 'unsafe-inline' ${LOOPBACK}`,
  `style-src 'self' 'unsafe-inline' ${LOOPBACK}`,
  `font-src 'self' data: ${LOOPBACK}`,
  `img-src 'self' data: blob: ${LOOPBACK} https:`,
  `connect-src 'self' ${LOOPBACK} ws://127.0.0.1:* ${config.manifestOrigin} ${config.cloudCn} ${config.cloudUs}`,
  `media-src 'self' blob: ${LOOPBACK}`,
  `base-uri 'self'`,
  `form-action 'self' ${LOOPBACK} ${config.cloudCn} ${config.cloudUs}`,
  `frame-ancestors 'none'`,
  `object-src 'none'`,
].join('; ');

export function launchBrowser() {
  return chromium.launch({
    executablePath: config.chromium,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

export const RECOMMENDED = [
  { id: 'qwen3.5:4b', role: 'chat', required: true, size: '~2.5 GB',
    reason_zh: '16GB 主流内存，推荐 4B 均衡模型（流畅运行不占满内存）',
    reason_en: '16GB RAM detected — 4B balanced model recommended for smooth local speed' },
  { id: 'qwen3-embedding:0.6b', role: 'embedding', required: true, size: '~0.6 GB',
    reason_zh: '本地知识库与白板/对话语义检索必备向量模型',
    reason_en: 'Required embedding model for local knowledge & whiteboard search' },
];

export function modelStatus({ running = true, models = [], hardware } = {}) {
  const body = { ok: true, ollama_running: running, ollama_url: 'http://127.0.0.1:11434', models,
    recommended_model: 'qwen3.5:4b', has_recommended: models.some((m) => m.startsWith('qwen')) };
  if (hardware !== null) {
    body.hardware = hardware ?? { arch: 'aarch64', chip: 'Apple M2 Pro', os: 'macos', ram_gb: 16,
      recommended_models: RECOMMENDED, tier: 'standard' };
  }
  return body;
}

export function downloadState(fields = {}) {
  return { status: 'idle', version: null, downloaded_bytes: 0, total_bytes: 0, percent: 0, file_path: null,
    filename: null, sha256: null, error: null, updated_at: 1767225600000, ...fields };
}

export function updateCheck(fields = {}) {
  return { ok: true, current_version: config.version, latest_version: config.version, update_available: false,
    download_url: null, sha256: null, size: null, release_date: null, notes: null, error: null,
    download_state: downloadState(), ...fields };
}

export function updateFound(fields = {}) {
  return updateCheck({ latest_version: '0.4.0', update_available: true,
    download_url: 'https://releases.example.test/Hollowmere-0.4.0.dmg',
    sha256: 'ab'.repeat(32), size: 73400320, release_date: '2026-12-01', notes: 'Faster boards\nNew templates',
    ...fields });
}

function bridgeScript(cfg) {
  window.__ipcCalls = [];
  window.__HOLLOWMERE_IPC__ = {
    invoke(command, args) {
      window.__ipcCalls.push({ command, args: args === undefined ? null : args });
      if (command === 'get_desktop_info') {
        if (cfg.infoFails) return Promise.reject('desktop state is not managed');
        if (cfg.infoHangs) return new Promise(() => {});
        return Promise.resolve({ version: cfg.version, engine: 'hollowmere-desktop', gateway_url: cfg.gatewayUrl,
          runtime_execute_url: cfg.gatewayUrl + '/v1/runtime/execute', supports_desktop: true,
          supports_browser: true, supports_websocket_proxy: true, supports_unified_runtime: true });
      }
      if (command === 'open_in_browser') {
        if (cfg.openFails) return Promise.reject('failed to open browser: no handler');
        return Promise.resolve(args && args.url);
      }
      return Promise.reject('unknown command ' + command);
    },
  };
}

function watchScript() {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// Lets the page finish the work its answered requests queued (message hops are not faked by the clock).
export async function settle(page, hops = 6) {
  await page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      await new Promise((resolve) => { const ch = new MessageChannel(); ch.port1.onmessage = resolve; ch.port2.postMessage(0); });
    }
  }, hops);
}

/**
 * Opens the launcher page. Options:
 *   locale, colorScheme, navigatorLanguage (overrides navigator.language), storage {lang, region},
 *   brokenStorage, bridge (false: no IPC; else {version, infoFails, openFails, gatewayOnPageOrigin}),
 *   query, clock (fake timers, paused), answers(gateway) to script the gateway before load,
 *   viewport, gatewayUrl (a real gateway instead of the scripted one; the page reaches it
 *   through the bridge, and nothing is scripted or awaited on it).
 */
export async function openLauncher(browser, opts = {}) {
  const {
    locale = 'zh-CN', colorScheme = 'light', navigatorLanguage, storage = {}, brokenStorage = false,
    bridge = {}, query = '', clock = false, answers = () => {}, viewport = { width: 1360, height: 880 },
    waitForChecks = true, gatewayUrl = null,
  } = opts;
  const pageServer = await new StubServer({ pageDir: config.pageDir, csp: CSP }).listen();
  // With the bridge the gateway is its own loopback server, as in the window (cross-origin);
  // without it the page talks to its own origin.
  const real = gatewayUrl !== null;
  const gateway = real ? { url: gatewayUrl }
    : bridge === false || bridge.infoFails ? pageServer : await new StubServer().listen();
  if (!real) {
    gateway.on('GET', '/_core/status', { body: { ok: true, boot_stage: 'waiting-services' } });
    gateway.on('GET', '/_core/models/status', { body: modelStatus({ running: false }) });
    gateway.on('GET', '/_core/update-check', { body: updateCheck() });
    gateway.on('GET', '/_core/update-status', { body: downloadState() });
    answers(gateway);
  }

  const context = await browser.newContext({ locale, colorScheme, viewport, serviceWorkers: 'block' });
  // Nothing leaves the machine: every address other than loopback gets a small stand-in page.
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.fulfill({
    status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>outside</title><p>outside</p>' }));
  await context.addInitScript(watchScript);
  if (navigatorLanguage !== undefined) {
    await context.addInitScript((lang) => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => lang, configurable: true });
    }, navigatorLanguage);
  }
  if (brokenStorage) {
    await context.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
    });
  } else if (storage.lang !== undefined || storage.region !== undefined) {
    await context.addInitScript((s) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      if (s.lang !== undefined) localStorage.setItem('hlm_shell_lang', s.lang);
      if (s.region !== undefined) localStorage.setItem('hlm_cloud_region', s.region);
    }, storage);
  }
  if (bridge !== false) {
    await context.addInitScript(bridgeScript, {
      version: bridge.version ?? config.version, gatewayUrl: gateway.url,
      infoFails: !!bridge.infoFails, infoHangs: !!bridge.infoHangs, openFails: !!bridge.openFails });
  }
  // Navigations the page starts are reported the moment they begin (the navigate event fires
  // synchronously), so "nothing happened" can be asserted right after the clock has run.
  const navigations = [];
  let navigationWaiters = [];
  let page = null;
  await context.exposeBinding('__hmNavigated', ({ page: source }, url) => {
    if (source !== page) return;
    navigations.push(url);
    navigationWaiters.forEach((wake) => wake());
    navigationWaiters = [];
  });
  await context.addInitScript(() => {
    if (window.navigation && window.top === window) {
      window.navigation.addEventListener('navigate', (e) => window.__hmNavigated(e.destination.url));
    }
  });
  page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const startUrl = `${pageServer.url}/index.html${query}`;
  const popups = [];
  context.on('page', (p) => { if (p !== page) popups.push(p); });
  if (clock) {
    await page.clock.install({ time: new Date('2026-12-21T08:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-21T08:00:01Z'));
  }
  const trace = (m) => { if (process.env.HM_E2E_TRACE) process.stderr.write(`[e2e ${pageServer.url}] ${m} ${Date.now() % 100000}\n`); };
  if (process.env.HM_E2E_TRACE) {
    page.on('request', (r) => trace(`request ${r.url()}`));
    page.on('requestfinished', (r) => trace(`finished ${r.url()}`));
    page.on('requestfailed', (r) => trace(`failed ${r.url()}`));
    page.on('load', () => trace('load event'));
    page.on('domcontentloaded', () => trace('dom ready'));
  }
  trace('goto');
  await page.goto(startUrl);
  trace('loaded');
  if (waitForChecks && !real) {
    await Promise.all([
      gateway.waitFor('GET', '/_core/status'),
      gateway.waitFor('GET', '/_core/models/status'),
      gateway.waitFor('GET', '/_core/update-check'),
    ]);
    trace('checks asked');
    await settle(page);
    trace('settled');
  }

  const session = {
    page, context, gateway, pageServer, navigations, popups, errors, startUrl,
    text: (selector) => page.locator(selector).innerText(),
    ipcCalls: () => page.evaluate(() => window.__ipcCalls || null),
    async waitForText(selector, expected) {
      await page.waitForFunction(([sel, want]) => {
        const el = document.querySelector(sel);
        return !!el && el.textContent === want;
      }, [selector, expected], { polling: 20 }).catch(async (e) => {
        const got = await page.locator(selector).textContent().catch(() => '<none>');
        throw new Error(`${selector}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(got)} (${e.message})`);
      });
    },
    async waitForNavigation() {
      if (navigations.length === 0) {
        await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('no navigation within 30000 ms')), 30000);
          navigationWaiters.push(() => { clearTimeout(timer); resolve(); });
        });
      }
      return navigations[0];
    },
    async close() {
      const violations = await page.evaluate(() => window.__cspViolations).catch(() => []);
      await context.close();
      await pageServer.close();
      if (gateway !== pageServer && !real) await gateway.close();
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
      if (violations && violations.length) throw new Error(`content security policy violations: ${violations.join('; ')}`);
    },
  };
  return session;
}
