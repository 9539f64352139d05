// The hardware and model area: the set rule of the header against the stricter per-row rule,
// the Ollama-missing row, failures that leave the box alone, and the install buttons.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openLauncher, settle, modelStatus, RECOMMENDED, deferred } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('hardware and models', { concurrency: 4 }, () => {
  async function box(page) {
    return page.evaluate(() => ({
      ready: document.getElementById('hw-box').classList.contains('ready'),
      summary: document.getElementById('hw-summary').textContent,
      recheck: document.getElementById('hw-recheck-btn').textContent,
      rows: [...document.querySelectorAll('#hw-models .hw-row')].map((row) => {
        const btn = row.querySelector('button');
        return {
          text: [...row.querySelectorAll('.hw-model, .hw-reason, .hw-note')].map((e) => e.textContent),
          right: btn ? btn.textContent : row.querySelector('.hw-installed').textContent,
          button: !!btn, disabled: btn ? btn.disabled : null,
        };
      }),
    }));
  }

  const zhRow = (m, right, button) => ({ text: [`${m.id} (${m.size})`, m.reason_zh], right, button, disabled: button ? false : null });
  const enRow = (m, right, button) => ({ text: [`${m.id} (${m.size})`, m.reason_en], right, button, disabled: button ? false : null });
  const [CHAT, EMBED] = RECOMMENDED;
  const ZH_READY = '✅ 本机配置：Apple M2 Pro · 16 GB 内存（必备离线模型已就绪）';
  const ZH_NOT_READY = '🧠 本机配置：Apple M2 Pro · 16 GB 内存 — 建议按本机配置下载以下必备模型';
  const LIGHT = { arch: 'aarch64', chip: 'Apple M1', os: 'macos', ram_gb: 8, tier: 'light', recommended_models: [
    { id: 'qwen3.5:2b', role: 'chat', required: true, size: '~1.4 GB',
      reason_zh: '内存小于 16GB，推荐 2B 超轻量模型保证系统流畅不卡顿',
      reason_en: 'Under 16GB RAM — 2B ultra-light model recommended to keep your machine fast' }, EMBED] };

  const CASES = [
    { name: 'both installed exactly', status: modelStatus({ models: ['qwen3.5:4b', 'qwen3-embedding:0.6b'] }),
      want: { ready: true, summary: ZH_READY, rows: [zhRow(CHAT, '已安装 ✓', false), zhRow(EMBED, '已安装 ✓', false)] } },
    { name: 'a sibling makes the set complete while its row still offers the install',
      status: modelStatus({ models: ['qwen3.5:2b', 'qwen3-embedding:0.6b'] }),
      want: { ready: true, summary: ZH_READY, rows: [zhRow(CHAT, '一键安装 qwen3.5:4b', true), zhRow(EMBED, '已安装 ✓', false)] } },
    { name: 'a name extending the whole identifier counts in the row',
      status: modelStatus({ models: ['qwen3.5:4b-q8_0', 'qwen3-embedding:0.6b-fp16'] }),
      want: { ready: true, summary: ZH_READY, rows: [zhRow(CHAT, '已安装 ✓', false), zhRow(EMBED, '已安装 ✓', false)] } },
    { name: 'a bare family name counts for the set only', status: modelStatus({ models: ['qwen3.5', 'qwen3-embedding'] }),
      want: { ready: true, summary: ZH_READY, rows: [zhRow(CHAT, '一键安装 qwen3.5:4b', true), zhRow(EMBED, '一键安装 qwen3-embedding:0.6b', true)] } },
    { name: 'the family test is case-sensitive', status: modelStatus({ models: ['Qwen3.5:4b', 'qwen3-embedding:0.6b'] }),
      want: { ready: false, summary: ZH_NOT_READY, rows: [zhRow(CHAT, '一键安装 qwen3.5:4b', true), zhRow(EMBED, '已安装 ✓', false)] } },
    { name: 'nothing installed', status: modelStatus({ models: [] }),
      want: { ready: false, summary: ZH_NOT_READY, rows: [zhRow(CHAT, '一键安装 qwen3.5:4b', true), zhRow(EMBED, '一键安装 qwen3-embedding:0.6b', true)] } },
    { name: 'Ollama not running', status: modelStatus({ running: false, models: ['qwen3.5:4b', 'qwen3-embedding:0.6b'] }),
      want: { ready: false, summary: ZH_NOT_READY, rows: [{ text: ['未检测到本机 Ollama 引擎，下载安装后即可一键拉取推荐离线模型（现在也可先直接体验下方功能）'],
        right: '下载本地引擎 Ollama', button: true, disabled: false }] } },
    { name: 'Ollama not running, in English', locale: 'en-US', status: modelStatus({ running: false }),
      want: { ready: false, summary: '🧠 Hardware: Apple M2 Pro · 16 GB RAM — Recommended offline models for your machine',
        recheck: 'Refresh', rows: [{ text: ['Local Ollama engine not detected. Install Ollama to pull offline models in 1 click, or explore Hollowmere below right away.'],
          right: 'Download Ollama', button: true, disabled: false }] } },
    { name: 'no hardware report', status: modelStatus({ models: ['qwen3.5:4b'], hardware: null }),
      want: { ready: false, summary: '🧠 本机配置：Local CPU · 16 GB 内存 — 建议按本机配置下载以下必备模型', rows: [] } },
    { name: 'an empty recommendation list', status: modelStatus({ models: ['qwen3.5:4b'], hardware: { chip: 'Apple M3', ram_gb: 24, recommended_models: [] } }),
      want: { ready: false, summary: '🧠 本机配置：Apple M3 · 24 GB 内存 — 建议按本机配置下载以下必备模型', rows: [] } },
    { name: 'a light machine, in English, ready', locale: 'en-US', status: modelStatus({ models: ['qwen3.5:2b', 'qwen3-embedding:0.6b'], hardware: LIGHT }),
      want: { ready: true, summary: '✅ Hardware: Apple M1 · 8 GB RAM (Required offline models ready)', recheck: 'Refresh',
        rows: [enRow(LIGHT.recommended_models[0], 'Installed ✓', false), enRow(EMBED, 'Installed ✓', false)] } },
    { name: 'English install buttons', locale: 'en-US', status: modelStatus({ models: ['llama3:8b'] }),
      want: { ready: false, summary: '🧠 Hardware: Apple M2 Pro · 16 GB RAM — Recommended offline models for your machine', recheck: 'Refresh',
        rows: [enRow(CHAT, 'Install qwen3.5:4b', true), enRow(EMBED, 'Install qwen3-embedding:0.6b', true)] } },
  ];

  for (const c of CASES) {
    test(`hardware box: ${c.name}`, async () => {
      const s = await openLauncher(browser, { locale: c.locale || 'zh-CN', clock: true,
        answers: (g) => g.on('GET', '/_core/models/status', { body: c.status }) });
      try {
        await s.waitForText('#hw-summary', c.want.summary);
        assert.deepEqual(await box(s.page), { recheck: '刷新检测', ...c.want });
      } finally { await s.close(); }
    });
  }

  const FAILURES = [
    { name: 'HTTP 500', answer: { status: 500, body: { error: 'boom' } } },
    { name: 'not JSON', answer: { raw: '<html>' } },
    { name: 'a JSON list', answer: { body: [1, 2] } },
    { name: 'a dropped connection', answer: { drop: true } },
  ];
  for (const f of FAILURES) {
    test(`a model status failure (${f.name}) leaves the box as it was`, async () => {
      let answer = f.answer;
      const s = await openLauncher(browser, { clock: true,
        answers: (g) => g.on('GET', '/_core/models/status', () => answer) });
      try {
        assert.deepEqual(await box(s.page), { ready: false, summary: '正在检测本机芯片与内存…', recheck: '刷新', rows: [] });
        await s.page.click('#lang-btn');
        assert.equal(await s.text('#hw-summary'), '正在检测本机芯片与内存…');
        await s.page.click('#lang-btn');

        answer = { body: modelStatus({ models: ['qwen3-embedding:0.6b'] }) };
        await s.page.click('#hw-recheck-btn');
        await s.waitForText('#hw-summary', ZH_NOT_READY);
        const before = await box(s.page);
        answer = f.answer;
        await s.page.click('#hw-recheck-btn');
        await s.gateway.waitFor('GET', '/_core/models/status', 3);
        await settle(s.page);
        assert.deepEqual(await box(s.page), before);
      } finally { await s.close(); }
    });
  }

  const PULLS = [
    { name: 'installed', pull: { body: { ok: true, model: 'qwen3.5:4b', status: 'installed' } }, installedAfter: true },
    { name: 'a 503 from the gateway', pull: { status: 503, body: { ok: false, error: '无法连接本机 Ollama 服务: refused' } }, installedAfter: false },
    { name: 'a dropped connection', pull: { drop: true }, installedAfter: false },
  ];
  for (const c of PULLS) {
    test(`install button, pull answered with ${c.name}`, async () => {
      const held = deferred();
      let models = ['qwen3-embedding:0.6b'];
      const s = await openLauncher(browser, { clock: true, query: '?launcher=1', answers: (g) => {
        g.on('GET', '/_core/models/status', () => ({ body: modelStatus({ models }) }));
        g.on('POST', '/_core/models/pull', () => held.promise);
      } });
      try {
        const button = s.page.locator('#hw-models .hw-row[data-model="qwen3.5:4b"] button');
        await s.waitForText('#hw-summary', ZH_NOT_READY);
        await button.click();
        const pull = await s.gateway.waitFor('POST', '/_core/models/pull');
        assert.deepEqual(pull.body, { model: 'qwen3.5:4b' });
        assert.equal(pull.contentType, 'application/json');
        assert.equal(await button.textContent(), '正在下载 qwen3.5:4b…');
        assert.equal(await button.isDisabled(), true);
        // A redraw while the pull runs keeps the button busy.
        await s.page.click('#lang-btn');
        assert.equal(await button.textContent(), 'Downloading qwen3.5:4b…');
        assert.equal(await button.isDisabled(), true);
        await s.page.click('#lang-btn');

        if (c.installedAfter) models = ['qwen3.5:4b', 'qwen3-embedding:0.6b'];
        held.release(c.pull);
        await s.gateway.waitFor('GET', '/_core/models/status', 2);
        if (c.installedAfter) {
          await s.waitForText('#hw-summary', ZH_READY);
          assert.equal(await s.text('#hw-models .hw-row[data-model="qwen3.5:4b"] .hw-installed'), '已安装 ✓');
        } else {
          await s.page.waitForFunction(() => {
            const b = document.querySelector('#hw-models .hw-row[data-model="qwen3.5:4b"] button');
            return b && !b.disabled;
          });
          assert.equal(await button.textContent(), '一键安装 qwen3.5:4b');
        }
      } finally { await s.close(); }
    });
  }

  test('after a pull whose re-check fails the button is enabled again', async () => {
    let fail = false;
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/models/status', () => (fail ? { status: 500, body: {} } : { body: modelStatus({ models: [] }) }));
      g.on('POST', '/_core/models/pull', () => { fail = true; return { body: { ok: true, status: 'installed' } }; });
    } });
    try {
      const button = s.page.locator('#hw-models .hw-row[data-model="qwen3-embedding:0.6b"] button');
      await s.waitForText('#hw-summary', ZH_NOT_READY);
      await button.click();
      await s.gateway.waitFor('GET', '/_core/models/status', 2);
      await s.page.waitForFunction(() => !document.querySelector('#hw-models .hw-row[data-model="qwen3-embedding:0.6b"] button').disabled);
      assert.equal(await button.textContent(), '一键安装 qwen3-embedding:0.6b');
    } finally { await s.close(); }
  });

  test('rows redrawn during a pull whose re-check fails: the button drawn now is enabled again', async () => {
    const held = deferred();
    let fail = false;
    const s = await openLauncher(browser, { clock: true, query: '?launcher=1', answers: (g) => {
      g.on('GET', '/_core/models/status', () => (fail ? { status: 500, body: {} } : { body: modelStatus({ models: [] }) }));
      g.on('POST', '/_core/models/pull', () => held.promise);
    } });
    try {
      const row = '#hw-models .hw-row[data-model="qwen3.5:4b"]';
      await s.waitForText('#hw-summary', ZH_NOT_READY);
      const clicked = await s.page.locator(`${row} button`).elementHandle();
      await clicked.click();
      await s.gateway.waitFor('POST', '/_core/models/pull');
      // A language switch redraws the rows: the clicked button is gone, a busy one is drawn.
      await s.page.click('#lang-btn');
      assert.equal(await clicked.evaluate((b) => b.isConnected), false);
      assert.equal(await s.text(`${row} button`), 'Downloading qwen3.5:4b…');
      assert.equal(await s.page.locator(`${row} button`).isDisabled(), true);

      fail = true;
      held.release({ body: { ok: true, status: 'installed' } });
      await s.gateway.waitFor('GET', '/_core/models/status', 2);
      await s.page.waitForFunction((sel) => !document.querySelector(sel).disabled, `${row} button`);
      assert.equal(await s.text(`${row} button`), 'Install qwen3.5:4b');
      // The other row was never busy and stays as it was.
      assert.equal(await s.page.locator('#hw-models .hw-row[data-model="qwen3-embedding:0.6b"] button').isDisabled(), false);
    } finally { await s.close(); }
  });

  test('model names, sizes and reasons from the gateway are shown as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__owned=1"><b>bold</b>';
    const hardware = { chip: '<i>chip</i>', ram_gb: 16, recommended_models: [
      { id: '<b>m</b>:1', size: '<u>1 GB</u>', reason_zh: evil, reason_en: evil }] };
    const s = await openLauncher(browser, { clock: true,
      answers: (g) => g.on('GET', '/_core/models/status', { body: modelStatus({ models: [], hardware }) }) });
    try {
      await s.waitForText('#hw-summary', '🧠 本机配置：<i>chip</i> · 16 GB 内存 — 建议按本机配置下载以下必备模型');
      const r = await s.page.evaluate(() => ({
        elements: document.querySelectorAll('#hw-box img, #hw-box b, #hw-box i, #hw-box u').length,
        owned: window.__owned === 1,
        texts: [...document.querySelectorAll('#hw-models .hw-model, #hw-models .hw-reason, #hw-models button')].map((e) => e.textContent),
      }));
      assert.deepEqual(r, { elements: 0, owned: false, texts: ['<b>m</b>:1 (<u>1 GB</u>)', evil, '一键安装 <b>m</b>:1'] });
    } finally { await s.close(); }
  });
});
