// Screenshots of the page in both languages and both colour schemes, kept under the build
// directory for a look, with checks that nothing spills out of its box.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openLauncher, modelStatus, updateFound, downloadState, config } from './support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
  fs.mkdirSync(config.screenshotDir, { recursive: true });
});
after(async () => { await browser?.close(); });

const MB = 1024 * 1024;
const SCENES = {
  // An update downloading, Ollama running with one model missing, local web ready.
  busy: (g) => {
    g.on('GET', '/_core/status', { body: { boot_stage: 'ready' } });
    g.on('GET', '/_core/models/status', { body: modelStatus({ models: ['qwen3-embedding:0.6b'] }) });
    g.on('GET', '/_core/update-check', { body: updateFound({ download_state: downloadState({ status: 'downloading',
      version: '0.4.0', downloaded_bytes: 31.5 * MB, total_bytes: 70 * MB, percent: 45 }) }) });
  },
  // A verified installer waiting, every model present, the cloud in use.
  ready: (g) => {
    g.on('GET', '/_core/models/status', { body: modelStatus({ models: ['qwen3.5:4b', 'qwen3-embedding:0.6b'] }) });
    g.on('GET', '/_core/update-check', { body: updateFound({ download_state: downloadState({ status: 'ready',
      version: '0.4.0', downloaded_bytes: 70 * MB, total_bytes: 70 * MB, percent: 100, sha256: 'c0ffee'.repeat(10) + 'beef' }) }) });
  },
  // No Ollama, a failed download with its fallback, the international cloud.
  fresh: (g) => {
    g.on('GET', '/_core/update-check', { body: updateFound({ download_state: downloadState({ status: 'error',
      error: 'download failed with HTTP 404 Not Found' }) }) });
  },
};

async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > window.innerWidth) problems.push(`page is ${doc.scrollWidth}px wide in ${window.innerWidth}px`);
    const card = document.querySelector('.card').getBoundingClientRect();
    if (card.width > 780.5) problems.push(`card is ${card.width}px wide`);
    for (const el of document.querySelectorAll('button, .hw-row, .banner, .tile, #runtime-hint')) {
      if (el.offsetParent === null) continue;
      const r = el.getBoundingClientRect();
      if (el.scrollWidth > el.clientWidth + 1) problems.push(`${el.id || el.className} overflows (${el.scrollWidth} > ${el.clientWidth})`);
      if (r.left < card.left - 0.5 || r.right > card.right + 0.5) problems.push(`${el.id || el.className} leaves the card`);
    }
    const logo = document.querySelector('img.logo');
    if (!logo.complete || logo.naturalWidth !== 226) problems.push('logo not loaded');
    return problems;
  });
}

describe('screenshots', { concurrency: 4 }, () => {
  const shots = [];
  for (const scene of Object.keys(SCENES)) {
    for (const lang of ['zh', 'en']) {
      for (const scheme of ['light', 'dark']) shots.push({ scene, lang, scheme, viewport: { width: 1360, height: 880 } });
    }
  }
  shots.push({ scene: 'busy', lang: 'en', scheme: 'light', viewport: { width: 960, height: 640 }, suffix: '-narrow' });
  shots.push({ scene: 'busy', lang: 'zh', scheme: 'dark', viewport: { width: 960, height: 640 }, suffix: '-narrow' });

  for (const shot of shots) {
    const name = `launcher-${shot.scene}-${shot.lang}-${shot.scheme}${shot.suffix || ''}.png`;
    test(name, async () => {
      const s = await openLauncher(browser, { locale: shot.lang === 'zh' ? 'zh-CN' : 'en-US', colorScheme: shot.scheme,
        storage: shot.scene === 'fresh' ? { region: 'us' } : {}, clock: true, viewport: shot.viewport, answers: SCENES[shot.scene] });
      try {
        await s.page.waitForSelector('#update-banner:not([hidden])');
        await s.page.waitForFunction(() => document.getElementById('hw-summary').textContent !== '正在检测本机芯片与内存…');
        await s.page.evaluate(() => document.fonts.ready);
        const file = path.join(config.screenshotDir, name);
        await s.page.screenshot({ path: file, fullPage: true, animations: 'disabled' });
        assert.ok(fs.statSync(file).size > 10_000);
        assert.deepEqual(await layoutProblems(s.page), []);
        const scheme = await s.page.evaluate(() => getComputedStyle(document.body).color);
        assert.equal(scheme === 'rgb(31, 36, 48)', shot.scheme === 'light');
      } finally { await s.close(); }
    });
  }
});
