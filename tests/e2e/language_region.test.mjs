// Language and cloud region: where they come from, what they change, and that they persist.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openLauncher, config } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('language and region', { concurrency: 4 }, () => {
  const ZH = {
    htmlLang: 'zh-Hans', lang: 'EN', check: '检查更新',
    hero: '免登录即可直接使用 Hollowmere 真实工作台',
    lead: '所有核心功能均直接打开 Hollowmere 真实应用，无需先登录即可马上体验；需要跨设备同步或团队协作时随时一键登录。',
    login: '登录 / 注册云端同步',
    regionCn: '中国区 CN', regionUs: '国际区 US',
    hint: (u) => `● 已连接 Hollowmere 真实工作台（${u}）`,
    ver: (v) => `当前版本 v${v}（最新）`,
    tiles: [
      ['🧩', '白板', '真实 Fabric.js 无限画布、模板库与本地优先创作'],
      ['🏢', '3D 会议空间与消息', '真实 3D 虚拟办公室、个人 Avatar 漫游与语音协作'],
      ['✨', 'Vantre 创新工作台', '设计思维 + AI 引导式创新全流程，免登录体验'],
      ['💬', 'AI 对话（Chat）', '智能体对话、Skills 技能装配与工具调用可视化'],
      ['🎙️', '实时录音转写', '实时语音流式转录、要点提炼与逐字稿沉淀'],
      ['🗣️', '模拟访谈与洞察', 'AI 数字受访者模拟访谈、提纲生成与洞察报告'],
    ],
  };
  const EN = {
    htmlLang: 'en', lang: '中文', check: 'Check Updates',
    hero: 'Use Hollowmere Immediately — No Sign-In Required',
    lead: 'Every tile opens the real Hollowmere app directly. Start creating locally and sign in anytime for cloud sync & team collaboration.',
    login: 'Sign In / Cloud Sync',
    regionCn: 'China CN', regionUs: 'Global US',
    hint: (u) => `● Connected to Hollowmere (${u})`,
    ver: (v) => `v${v} (Latest)`,
    tiles: [
      ['🧩', 'Whiteboard', 'Real Fabric.js infinite canvas & local-first board creation'],
      ['🏢', '3D Meeting Space', 'Real 3D virtual office, avatar navigation & voice huddles'],
      ['✨', 'Vantre Innovation Studio', 'AI-guided design thinking workflow without sign-in'],
      ['💬', 'AI Chat & Skills', 'Agent conversations, Skills & live tool execution'],
      ['🎙️', 'Live Transcription', 'Real-time voice transcription & structured notes'],
      ['🗣️', 'Simulated Interview', 'AI persona interviews, guides & insight reports'],
    ],
  };

  async function shown(s) {
    const { page } = s;
    return page.evaluate(() => ({
      htmlLang: document.documentElement.lang,
      lang: document.getElementById('lang-btn').textContent,
      region: document.getElementById('region-btn').textContent,
      check: document.getElementById('check-update-btn').textContent,
      hero: document.getElementById('hero-title').textContent,
      lead: document.getElementById('hero-lead').textContent,
      login: document.getElementById('login-btn').textContent,
      hint: document.getElementById('runtime-hint').textContent,
      ver: document.getElementById('ver').textContent,
      tiles: [...document.querySelectorAll('#tile-grid .tile')].map((t) =>
        [...t.children].map((c) => c.textContent)),
    }));
  }

  function expected(texts, region) {
    const us = region === 'us';
    return {
      htmlLang: texts.htmlLang, lang: texts.lang, region: us ? texts.regionUs : texts.regionCn, check: texts.check,
      hero: texts.hero, lead: texts.lead, login: texts.login, hint: texts.hint(us ? config.cloudUs : config.cloudCn),
      ver: texts.ver(config.version), tiles: texts.tiles,
    };
  }

  const START_CASES = [
    { name: 'Chinese system, nothing stored', locale: 'zh-CN', texts: ZH, region: 'cn' },
    { name: 'Chinese (Taiwan) system, nothing stored', locale: 'zh-TW', texts: ZH, region: 'cn' },
    { name: 'English system, nothing stored', locale: 'en-US', texts: EN, region: 'us' },
    { name: 'German system, nothing stored', locale: 'de-DE', texts: EN, region: 'us' },
    { name: 'empty browser language counts as Chinese', locale: 'en-US', navigatorLanguage: '', texts: ZH, region: 'cn' },
    { name: 'upper-case browser language is lower-cased', locale: 'en-US', navigatorLanguage: 'ZH-HANS', texts: ZH, region: 'cn' },
    { name: 'stored English beats a Chinese system', locale: 'zh-CN', storage: { lang: 'en' }, texts: EN, region: 'cn' },
    { name: 'stored Chinese beats an English system', locale: 'en-US', storage: { lang: 'zh' }, texts: ZH, region: 'us' },
    { name: 'stored region us on a Chinese system', locale: 'zh-CN', storage: { region: 'us' }, texts: ZH, region: 'us' },
    { name: 'stored region cn on an English system', locale: 'en-US', storage: { region: 'cn' }, texts: EN, region: 'cn' },
    { name: 'an unknown stored language shows Chinese', locale: 'en-US', storage: { lang: 'fr' }, texts: ZH, region: 'us' },
    { name: 'an unknown stored region means the mainland', locale: 'en-US', storage: { region: 'eu' }, texts: EN, region: 'cn' },
    { name: 'storage that throws gives the defaults', locale: 'en-US', brokenStorage: true, texts: EN, region: 'us' },
  ];

  for (const c of START_CASES) {
    test(`start: ${c.name}`, async () => {
      const s = await openLauncher(browser, c);
      try {
        await s.waitForText('#ver', c.texts.ver(config.version));
        assert.deepEqual(await shown(s), expected(c.texts, c.region));
      } finally { await s.close(); }
    });
  }

  test('the document carries the Chinese texts before the script renders', async () => {
    const s = await openLauncher(browser, { locale: 'en-US', waitForChecks: false });
    try {
      const raw = await s.page.evaluate(async (url) => (await fetch(url)).text(), s.startUrl);
      const doc = await s.page.evaluate((html) => {
        const d = new DOMParser().parseFromString(html, 'text/html');
        const get = (id) => d.getElementById(id).textContent;
        return { lang: d.documentElement.lang, title: d.title, summary: get('hw-summary'), recheck: get('hw-recheck-btn'),
          langBtn: get('lang-btn'), region: get('region-btn'), hero: get('hero-title'), login: get('login-btn'),
          check: get('check-update-btn') };
      }, raw);
      assert.deepEqual(doc, { lang: 'zh-Hans', title: 'Hollowmere', summary: '正在检测本机芯片与内存…', recheck: '刷新',
        langBtn: 'EN', region: '中国区 CN', hero: ZH.hero, login: ZH.login, check: ZH.check });
      // The build configuration is filled in, never left as a placeholder.
      assert.doesNotMatch(raw, /@HM_[A-Z_]+@/);
      assert.match(raw, new RegExp(config.cloudCn.replace(/[.]/g, '\\.')));
      assert.match(raw, new RegExp(config.cloudUs.replace(/[.]/g, '\\.')));
    } finally { await s.close(); }
  });

  test('the chips switch language and region, store them, and a cleared storage starts over', async () => {
    const s = await openLauncher(browser, { locale: 'zh-CN', storage: { lang: 'en' } });
    const { page } = s;
    try {
      await s.waitForText('#ver', EN.ver(config.version));
      assert.deepEqual(await shown(s), expected(EN, 'cn'));
      await page.click('#region-btn');
      assert.deepEqual(await shown(s), expected(EN, 'us'));
      await page.click('#lang-btn');
      assert.deepEqual(await shown(s), expected(ZH, 'us'));
      assert.deepEqual(await page.evaluate(() => [localStorage.getItem('hlm_shell_lang'), localStorage.getItem('hlm_cloud_region')]),
        ['zh', 'us']);

      await page.reload();
      await s.waitForText('#ver', ZH.ver(config.version));
      assert.deepEqual(await shown(s), expected(ZH, 'us'));

      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await s.waitForText('#ver', ZH.ver(config.version));
      assert.deepEqual(await shown(s), expected(ZH, 'cn'));
      await page.click('#lang-btn');
      assert.equal(await page.evaluate(() => localStorage.getItem('hlm_shell_lang')), 'en');
    } finally { await s.close(); }
  });

  test('from an unknown stored language the chip switches to English', async () => {
    const s = await openLauncher(browser, { locale: 'zh-CN', storage: { lang: 'fr', region: 'xx' } });
    try {
      await s.page.click('#lang-btn');
      await s.page.click('#region-btn');
      await s.waitForText('#ver', EN.ver(config.version));
      assert.deepEqual(await shown(s), expected(EN, 'us'));
    } finally { await s.close(); }
  });

  test('with storage that throws the chips still switch the page', async () => {
    const s = await openLauncher(browser, { locale: 'zh-CN', brokenStorage: true });
    try {
      await s.page.click('#lang-btn');
      await s.page.click('#region-btn');
      await s.waitForText('#ver', EN.ver(config.version));
      assert.deepEqual(await shown(s), expected(EN, 'us'));
    } finally { await s.close(); }
  });
});
