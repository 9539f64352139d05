// Where the page sends the window: tiles, sign-in, the automatic whiteboard, outside links,
// and how it finds the gateway with and without the desktop bridge.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openLauncher, settle, modelStatus, RECOMMENDED, config, deferred } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('navigation', { concurrency: 4 }, () => {
  const ROUTES = ['/studio/board?guest=1', '/workspace/messages?view=3d&guest=1', '/vantre?guest=1', '/chat?guest=1',
    '/rec?guest=1', '/itv?guest=1'];

  const BOOT_CASES = [
    { name: 'ready', status: { body: { ok: true, boot_stage: 'ready' } }, local: true },
    { name: 'starting', status: { body: { ok: true, boot_stage: 'starting' } }, local: false },
    { name: 'waiting-services', status: { body: { ok: true, boot_stage: 'waiting-services' } }, local: false },
    { name: 'a differently written stage', status: { body: { ok: true, boot_stage: 'Ready' } }, local: false },
    { name: 'an HTTP 500 answer', status: { status: 500, body: { boot_stage: 'ready' } }, local: false },
    { name: 'an answer that is not JSON', status: { raw: 'ready' }, local: false },
    { name: 'a dropped connection', status: { drop: true }, local: false },
    { name: 'no such endpoint', status: { status: 404, body: { error: 'not found' } }, local: false },
  ];

  BOOT_CASES.forEach((c, i) => {
    const route = ROUTES[i % ROUTES.length];
    for (const region of ['cn', 'us']) {
      test(`boot stage ${c.name} (${region}): the hint and a tile use the ${c.local ? 'gateway' : 'cloud'}`, async () => {
        const s = await openLauncher(browser, { locale: 'en-US', storage: { region },
          answers: (g) => g.on('GET', '/_core/status', c.status) });
        try {
          const cloud = region === 'us' ? config.cloudUs : config.cloudCn;
          const origin = c.local ? s.gateway.url : cloud;
          const hint = c.local ? `● Connected to local Hollowmere service (${s.gateway.url})` : `● Connected to Hollowmere (${cloud})`;
          await s.waitForText('#runtime-hint', hint);
          await s.page.click(`#tile-grid .tile[data-route="${route}"]`);
          assert.equal(await s.waitForNavigation(), origin + route);
        } finally { await s.close(); }
      });
    }
  });

  for (const target of [...ROUTES.map((r, i) => ({ sel: `#tile-grid .tile:nth-child(${i + 1})`, route: r })),
    { sel: '#login-btn', route: '/login' }]) {
    test(`${target.sel} opens ${target.route} in this window`, async () => {
      const s = await openLauncher(browser, { answers: (g) => g.on('GET', '/_core/status', { body: { boot_stage: 'ready' } }) });
      try {
        await s.waitForText('#runtime-hint', `● 已连接本机 Hollowmere 真实服务（${s.gateway.url}）`);
        await s.page.click(target.sel);
        assert.equal(await s.waitForNavigation(), s.gateway.url + target.route);
        assert.equal(s.popups.length, 0);
      } finally { await s.close(); }
    });
  }

  test('switching the region changes the hint and the tiles at once', async () => {
    const s = await openLauncher(browser, { locale: 'zh-CN',
      answers: (g) => g.on('GET', '/_core/status', { body: { boot_stage: 'starting' } }) });
    try {
      await s.waitForText('#runtime-hint', `● 已连接 Hollowmere 真实工作台（${config.cloudCn}）`);
      await s.page.click('#region-btn');
      assert.equal(await s.text('#runtime-hint'), `● 已连接 Hollowmere 真实工作台（${config.cloudUs}）`);
      await s.page.click('#tile-grid .tile:nth-child(4)');
      assert.equal(await s.waitForNavigation(), config.cloudUs + '/chat?guest=1');
    } finally { await s.close(); }
  });

  const BRIDGE_CASES = [
    { name: 'no bridge', bridge: false, version: config.version, ownOrigin: true, ipc: null },
    { name: 'a bridge', bridge: { version: '9.9.9' }, version: '9.9.9', ownOrigin: false, ipc: ['get_desktop_info'] },
    { name: 'a bridge whose desktop info fails', bridge: { infoFails: true, version: '9.9.9' }, version: config.version,
      ownOrigin: true, ipc: ['get_desktop_info'] },
  ];
  for (const c of BRIDGE_CASES) {
    test(`with ${c.name} the page finds its gateway and version`, async () => {
      const s = await openLauncher(browser, { bridge: c.bridge, answers: (g) => {
        g.on('GET', '/_core/status', { body: { boot_stage: 'ready' } });
        g.on('GET', '/_core/update-check', { status: 503, body: {} });
      } });
      try {
        assert.equal(s.gateway === s.pageServer, c.ownOrigin);
        await s.waitForText('#ver', `当前版本 v${c.version}`);
        await s.waitForText('#runtime-hint', `● 已连接本机 Hollowmere 真实服务（${s.gateway.url}）`);
        const calls = await s.ipcCalls();
        assert.deepEqual(calls && calls.map((x) => x.command), c.ipc);
        await s.page.click('#tile-grid .tile:nth-child(1)');
        assert.equal(await s.waitForNavigation(), s.gateway.url + '/studio/board?guest=1');
      } finally { await s.close(); }
    });
  }

  test('a desktop bridge that never answers still leaves a usable page in the chosen language', async () => {
    const s = await openLauncher(browser, { locale: 'en-US', bridge: { infoHangs: true }, waitForChecks: false });
    try {
      await s.waitForText('#hero-title', 'Use Hollowmere Immediately — No Sign-In Required');
      assert.equal(await s.page.locator('#tile-grid .tile').count(), 6);
      await s.page.click('#login-btn');
      assert.equal(await s.waitForNavigation(), config.cloudUs + '/login');
    } finally { await s.close(); }
  });

  const OUTSIDE_CASES = [
    { name: 'through the bridge', bridge: {}, viaIpc: true },
    { name: 'in a new window when the bridge refuses', bridge: { openFails: true }, viaIpc: false },
    { name: 'in a new window without the bridge', bridge: false, viaIpc: false },
  ];
  for (const c of OUTSIDE_CASES) {
    test(`the Ollama download page opens ${c.name}`, async () => {
      const s = await openLauncher(browser, { bridge: c.bridge });
      try {
        await s.page.waitForSelector('#download-ollama-btn');
        const popup = c.viaIpc ? null : s.context.waitForEvent('page');
        await s.page.click('#download-ollama-btn');
        if (c.viaIpc) {
          await settle(s.page);
          const calls = await s.ipcCalls();
          assert.deepEqual(calls.filter((x) => x.command === 'open_in_browser'),
            [{ command: 'open_in_browser', args: { url: 'https://ollama.com/download' } }]);
          assert.equal(s.popups.length, 0);
        } else {
          const p = await popup;
          await p.waitForLoadState();
          assert.equal(p.url(), 'https://ollama.com/download');
          assert.equal(await p.evaluate(() => window.opener), null);
        }
        assert.deepEqual(s.navigations, []);
      } finally { await s.close(); }
    });
  }

  // The whiteboard opens by itself 350 ms after a model check that finds the set complete.
  const installedBoth = modelStatus({ models: ['qwen3.5:4b', 'qwen3-embedding:0.6b'] });
  const AUTO_CASES = [
    { name: 'both recommended models installed', status: installedBoth, opens: true },
    { name: 'a sibling of the chat model counts for the set', status: modelStatus({ models: ['qwen3.5:2b', 'qwen3-embedding:latest'] }), opens: true },
    { name: 'launcher=0 does not hold it back', status: installedBoth, query: '?launcher=0', opens: true },
    { name: 'only the embedding model', status: modelStatus({ models: ['qwen3-embedding:0.6b', 'llama3:8b'] }), opens: false },
    { name: 'Ollama not running', status: modelStatus({ running: false, models: ['qwen3.5:4b', 'qwen3-embedding:0.6b'] }), opens: false },
    { name: 'no recommended models', status: modelStatus({ models: ['qwen3.5:4b'], hardware: { chip: 'M1', ram_gb: 8, recommended_models: [] } }), opens: false },
    { name: 'no hardware report', status: modelStatus({ models: ['qwen3.5:4b', 'qwen3-embedding:0.6b'], hardware: null }), opens: false },
    { name: 'opened with launcher=1', status: installedBoth, query: '?launcher=1', opens: false },
    { name: 'opened with launcher=1 among other keys', status: installedBoth, query: '?x=2&launcher=1', opens: false },
  ];
  for (const c of AUTO_CASES) {
    test(`automatic whiteboard: ${c.name} -> ${c.opens ? 'opens after 350 ms' : 'stays'}`, async () => {
      const s = await openLauncher(browser, { clock: true, query: c.query || '',
        answers: (g) => g.on('GET', '/_core/models/status', { body: c.status }) });
      try {
        await s.page.waitForFunction(() => document.getElementById('hw-summary').textContent !== '正在检测本机芯片与内存…');
        await s.page.clock.runFor(349);
        await settle(s.page);
        assert.deepEqual(s.navigations, []);
        if (c.opens) {
          await s.page.clock.runFor(1);
          assert.equal(await s.waitForNavigation(), config.cloudCn + '/studio/board?guest=1');
        } else {
          await s.page.clock.runFor(60_000);
          await s.page.click('#hw-recheck-btn');
          await s.gateway.waitFor('GET', '/_core/models/status', 2);
          await settle(s.page);
          await s.page.clock.runFor(60_000);
          await settle(s.page);
          assert.deepEqual(s.navigations, []);
        }
      } finally { await s.close(); }
    });
  }

  test('the automatic opening takes the origin when it fires, after a late status answer', async () => {
    const held = deferred();
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/models/status', { body: installedBoth });
      g.on('GET', '/_core/status', () => held.promise);
    } });
    try {
      await s.waitForText('#hw-summary', '✅ 本机配置：Apple M2 Pro · 16 GB 内存（必备离线模型已就绪）');
      await s.page.clock.runFor(200);
      held.release({ body: { boot_stage: 'ready' } });
      await s.waitForText('#runtime-hint', `● 已连接本机 Hollowmere 真实服务（${s.gateway.url}）`);
      assert.deepEqual(s.navigations, []);
      await s.page.clock.runFor(150);
      assert.equal(await s.waitForNavigation(), s.gateway.url + '/studio/board?guest=1');
    } finally { await s.close(); }
  });

  test('the refresh chip opens the whiteboard once the set has become complete', async () => {
    let answer = modelStatus({ models: ['qwen3-embedding:0.6b'] });
    const s = await openLauncher(browser, { clock: true, storage: { region: 'us' },
      answers: (g) => g.on('GET', '/_core/models/status', () => ({ body: answer })) });
    try {
      await s.waitForText('#hw-summary', '🧠 本机配置：Apple M2 Pro · 16 GB 内存 — 建议按本机配置下载以下必备模型');
      await s.page.clock.runFor(1000);
      await settle(s.page);
      assert.deepEqual(s.navigations, []);
      answer = modelStatus({ models: ['qwen3-embedding:0.6b', RECOMMENDED[0].id] });
      await s.page.click('#hw-recheck-btn');
      await s.waitForText('#hw-summary', '✅ 本机配置：Apple M2 Pro · 16 GB 内存（必备离线模型已就绪）');
      await s.page.clock.runFor(350);
      assert.equal(await s.waitForNavigation(), config.cloudUs + '/studio/board?guest=1');
    } finally { await s.close(); }
  });
});
