// The hardware box and its install button against the real gateway, with a fake Ollama
// behind it: a pull through the gateway turns the box ready and the page leaves for the
// whiteboard, unless it was opened as the launcher.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openLauncher, settle, deferred } from './support/harness.mjs';
import { StubServer } from './support/stub_server.mjs';
import { startGateway } from './support/real_gateway.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CHAT = 'qwen3.5:4b';
const EMBED = 'qwen3-embedding:0.6b';
const ZH_READY = '✅ 本机配置：Apple M2 Pro · 16 GB 内存（必备离线模型已就绪）';
const ZH_NOT_READY = '🧠 本机配置：Apple M2 Pro · 16 GB 内存 — 建议按本机配置下载以下必备模型';

// A fake Ollama: /api/tags lists what is installed; a pull installs its model once the
// test lets it answer.
async function fakeOllama(installed) {
  const server = await new StubServer().listen();
  const state = { installed: [...installed], hold: null };
  server.on('GET', '/api/tags', () => ({
    body: { models: state.installed.map((name) => ({ name, model: name, size: 1 })) } }));
  server.on('POST', '/api/pull', async (request) => {
    if (state.hold) await state.hold.promise;
    state.installed.push(request.body.name);
    return { body: { status: 'success' } };
  });
  return { server, state };
}

// The fake Ollama, one upstream standing in for the API and the web application (its
// /healthz answers, so the gateway reports its services ready), and the real gateway on a
// 16 GB machine.
async function withGateway(installed, run) {
  const ollama = await fakeOllama(installed);
  const upstream = await new StubServer().listen();
  const gateway = await startGateway({ chip: 'Apple M2 Pro', memsize: 17179869184, env: {
    OLLAMA_HOST: ollama.server.url,
    HOLLOWMERE_API_UPSTREAM: upstream.url,
    HOLLOWMERE_WEB_UPSTREAM: upstream.url,
    HOLLOWMERE_UPDATE_MANIFEST_URL: `${upstream.url}/latest.json`,
  } });
  try {
    await run({ ollama, upstream, gateway });
  } finally {
    await gateway.close();
    await upstream.close();
    await ollama.server.close();
  }
}

async function box(page) {
  return page.evaluate(() => ({
    ready: document.getElementById('hw-box').classList.contains('ready'),
    rows: [...document.querySelectorAll('#hw-models .hw-row')].map((row) => {
      const btn = row.querySelector('button');
      return [row.getAttribute('data-model'), btn ? btn.textContent : row.querySelector('.hw-installed').textContent];
    }),
  }));
}

const localHint = (url) => `● 已连接本机 Hollowmere 真实服务（${url}）`;

describe('models through the real gateway', () => {
  test('an install turns the box ready, then the whiteboard opens from the gateway', async () => {
    await withGateway([EMBED], async ({ ollama, upstream, gateway }) => {
      const s = await openLauncher(browser, { clock: true, gatewayUrl: gateway.url });
      try {
        await s.waitForText('#hw-summary', ZH_NOT_READY);
        await s.waitForText('#runtime-hint', localHint(gateway.url));
        assert.deepEqual(await box(s.page), { ready: false, rows: [[CHAT, `一键安装 ${CHAT}`], [EMBED, '已安装 ✓']] });

        ollama.state.hold = deferred();
        const button = s.page.locator(`#hw-models .hw-row[data-model="${CHAT}"] button`);
        await button.click();
        const pull = await ollama.server.waitFor('POST', '/api/pull');
        assert.deepEqual(pull.body, { name: CHAT, stream: false });
        assert.equal(await button.textContent(), `正在下载 ${CHAT}…`);
        assert.equal(await button.isDisabled(), true);
        // While the pull is open the gateway answers everything else.
        assert.equal((await fetch(`${gateway.url}/_core/health`)).status, 200);
        const status = await (await fetch(`${gateway.url}/_core/models/status`)).json();
        assert.deepEqual(status.models, [EMBED]);
        assert.equal(status.hardware.tier, 'standard');

        ollama.state.hold.release();
        await s.waitForText('#hw-summary', ZH_READY);
        assert.deepEqual(await box(s.page), { ready: true, rows: [[CHAT, '已安装 ✓'], [EMBED, '已安装 ✓']] });
        assert.deepEqual(s.navigations, []);  // 350 ms on the page's clock first
        await s.page.clock.runFor(400);
        const url = await s.waitForNavigation();
        assert.equal(url, `${gateway.url}/studio/board?guest=1`);
        // The gateway proxies the whiteboard page from the web upstream.
        await s.page.waitForURL(url);
        await upstream.waitFor('GET', '/studio/board');
        assert.match(await s.page.locator('body').innerText(), /app page \/studio\/board/);
      } finally { await s.close(); }
    });
  });

  test('a complete model set opens the whiteboard by itself', async () => {
    await withGateway(['qwen3.5:4b-q8_0', EMBED], async ({ gateway }) => {
      const s = await openLauncher(browser, { clock: true, gatewayUrl: gateway.url });
      try {
        await s.waitForText('#hw-summary', ZH_READY);
        await s.waitForText('#runtime-hint', localHint(gateway.url));
        await s.page.clock.runFor(400);
        assert.equal(await s.waitForNavigation(), `${gateway.url}/studio/board?guest=1`);
      } finally { await s.close(); }
    });
  });

  test('opened as the launcher, a complete model set keeps the page, on load and on refresh', async () => {
    await withGateway([CHAT, EMBED], async ({ ollama, gateway }) => {
      const s = await openLauncher(browser, { clock: true, gatewayUrl: gateway.url, query: '?launcher=1' });
      try {
        await s.waitForText('#hw-summary', ZH_READY);
        await s.waitForText('#runtime-hint', localHint(gateway.url));
        await s.page.clock.runFor(2000);
        await settle(s.page);
        assert.deepEqual(s.navigations, []);

        const answered = s.page.waitForResponse((r) => r.url() === `${gateway.url}/_core/models/status`);
        await s.page.click('#hw-recheck-btn');
        await answered;
        await ollama.server.waitFor('GET', '/api/tags', 2);
        await settle(s.page);
        await s.page.clock.runFor(2000);
        await settle(s.page);
        assert.deepEqual(s.navigations, []);
        assert.deepEqual(await box(s.page), { ready: true, rows: [[CHAT, '已安装 ✓'], [EMBED, '已安装 ✓']] });
      } finally { await s.close(); }
    });
  });
});
