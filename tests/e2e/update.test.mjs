// The version pill, the check chip and the update banner: check results, download states and
// their sizes, the download / poll / install road, and the failures on the way.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openLauncher, settle, updateCheck, updateFound, downloadState, config, deferred } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const V = config.version;
const MB = 1024 * 1024;

async function area(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      ver: $('ver').textContent,
      highlighted: $('ver-pill').classList.contains('has-update'),
      chip: $('check-update-btn').textContent,
      banner: !$('update-banner').hidden,
    };
  });
}
async function banner(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      title: $('update-banner-title').textContent,
      notes: $('update-banner-notes').textContent,
      main: $('update-download-btn').textContent,
      disabled: $('update-download-btn').disabled,
      fallback: $('update-fallback-btn').hidden ? null : $('update-fallback-btn').textContent,
      progress: $('update-progress-wrap').hidden ? null : {
        bar: $('update-progress-bar').style.width,
        label: $('update-progress-label').textContent,
        badge: $('update-sha-badge').hidden ? null : $('update-sha-badge').textContent,
      },
    };
  });
}

describe('check results', { concurrency: 4 }, () => {
  const CASES = [
    { name: 'no update', answer: { body: updateCheck() },
      want: { ver: `当前版本 v${V}（最新）`, highlighted: false, chip: '检查更新', banner: false } },
    { name: 'no update, in English', locale: 'en-US', answer: { body: updateCheck() },
      want: { ver: `v${V} (Latest)`, highlighted: false, chip: 'Check Updates', banner: false } },
    { name: 'a failed manifest fetch', answer: { body: updateCheck({ ok: false, latest_version: null, error: 'HTTP 404 Not Found' }) },
      want: { ver: `当前版本 v${V}`, highlighted: false, chip: '检查更新', banner: false } },
    { name: 'a failed manifest fetch, in English', locale: 'en-US', answer: { body: updateCheck({ ok: false, error: 'x' }) },
      want: { ver: `Version v${V}`, highlighted: false, chip: 'Check Updates', banner: false } },
    { name: 'an HTTP 500', answer: { status: 500, body: updateFound() },
      want: { ver: `当前版本 v${V}`, highlighted: false, chip: '检查更新', banner: false } },
    { name: 'a dropped connection', answer: { drop: true },
      want: { ver: `当前版本 v${V}`, highlighted: false, chip: '检查更新', banner: false } },
    { name: 'an update', answer: { body: updateFound() },
      want: { ver: `v${V} · 发现新版本 v0.4.0`, highlighted: true, chip: '有新版本', banner: true } },
    { name: 'an update, in English', locale: 'en-US', answer: { body: updateFound() },
      want: { ver: `v${V} · Update v0.4.0`, highlighted: true, chip: 'Update Available', banner: true } },
    { name: 'an update named against the version of the check', answer: { body: updateFound({ current_version: '0.3.9' }) },
      want: { ver: 'v0.3.9 · 发现新版本 v0.4.0', highlighted: true, chip: '有新版本', banner: true } },
    { name: 'update_available without ok', answer: { body: updateFound({ ok: false }) },
      want: { ver: `当前版本 v${V}`, highlighted: false, chip: '检查更新', banner: false } },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const s = await openLauncher(browser, { locale: c.locale, clock: true,
        answers: (g) => g.on('GET', '/_core/update-check', c.answer) });
      try {
        await s.waitForText('#ver', c.want.ver);
        assert.deepEqual(await area(s.page), c.want);
      } finally { await s.close(); }
    });
  }

  test('the banner names both versions and shows the notes', async () => {
    for (const [locale, title] of [['zh-CN', `🔔 发现新版本 v0.4.0（当前 v${V}），建议立即更新`],
      ['en-US', `🔔 New version v0.4.0 available (current v${V})`]]) {
      const s = await openLauncher(browser, { locale, clock: true,
        answers: (g) => g.on('GET', '/_core/update-check', { body: updateFound() }) });
      try {
        await s.waitForText('#update-banner-title', title);
        assert.equal(await s.page.locator('#update-banner-notes').textContent(), 'Faster boards\nNew templates');
      } finally { await s.close(); }
    }
  });

  test('manifest notes and versions are shown as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__owned=1"><script>window.__owned=2</script>';
    const s = await openLauncher(browser, { clock: true, answers: (g) => g.on('GET', '/_core/update-check',
      { body: updateFound({ notes: evil, latest_version: '<b>9</b>', download_state: downloadState({ status: 'error', error: evil }) }) }) });
    try {
      await s.waitForText('#update-banner-notes', evil);
      const r = await s.page.evaluate(() => ({
        elements: document.querySelectorAll('#update-banner img, #update-banner script, #update-banner b, #ver-pill b').length,
        owned: window.__owned !== undefined,
        label: document.getElementById('update-progress-label').textContent,
        ver: document.getElementById('ver').textContent,
      }));
      assert.deepEqual(r, { elements: 0, owned: false, label: `下载失败：${evil}`, ver: `v${V} · 发现新版本 v<b>9</b>` });
    } finally { await s.close(); }
  });
});

describe('manual checks', { concurrency: 4 }, () => {
  const CASES = [
    { trigger: '#check-update-btn', answer: { body: updateCheck() }, chip: '已是最新 ✓', ver: `当前版本 v${V}（最新）` },
    { trigger: '#ver-pill', answer: { body: updateCheck() }, chip: '已是最新 ✓', ver: `当前版本 v${V}（最新）` },
    { trigger: '#check-update-btn', answer: { body: updateFound() }, chip: '有新版本', ver: `v${V} · 发现新版本 v0.4.0` },
    { trigger: '#check-update-btn', answer: { status: 502, body: {} }, chip: '检查更新', ver: `当前版本 v${V}` },
  ];
  for (const c of CASES) {
    test(`${c.trigger} answered ${c.answer.status || 200} shows ${c.chip}, and the next silent check resets the chip`, async () => {
      let held = null;
      const s = await openLauncher(browser, { clock: true, answers: (g) => g.on('GET', '/_core/update-check', () =>
        (held ? held.promise : { body: updateCheck() })) });
      try {
        await s.waitForText('#ver', `当前版本 v${V}（最新）`);
        held = deferred();
        await s.page.click(c.trigger);
        assert.equal(await s.text('#check-update-btn'), '检测中…');
        held.release(c.answer);
        await s.waitForText('#check-update-btn', c.chip);
        assert.equal(await s.text('#ver'), c.ver);
        held = null;
        await s.page.clock.runFor(30 * 60 * 1000);
        await s.gateway.waitFor('GET', '/_core/update-check', 3);
        await s.waitForText('#check-update-btn', '检查更新');
      } finally { await s.close(); }
    });
  }

  test('a failed check after one that found an update keeps the banner but shows the plain version', async () => {
    let answer = { body: updateFound() };
    const s = await openLauncher(browser, { clock: true, answers: (g) => g.on('GET', '/_core/update-check', () => answer) });
    try {
      await s.waitForText('#ver', `v${V} · 发现新版本 v0.4.0`);
      answer = { body: updateCheck({ ok: false, error: 'HTTP 503 Service Unavailable' }) };
      await s.page.click('#check-update-btn');
      await s.waitForText('#ver', `当前版本 v${V}`);
      assert.deepEqual(await area(s.page), { ver: `当前版本 v${V}`, highlighted: false, chip: '检查更新', banner: true });
    } finally { await s.close(); }
  });

  test('the silent check repeats every 30 minutes', async () => {
    const s = await openLauncher(browser, { clock: true });
    try {
      await s.page.clock.runFor(30 * 60 * 1000 - 1);
      await settle(s.page);
      assert.equal(s.gateway.calls('GET', '/_core/update-check').length, 1);
      await s.page.clock.runFor(1);
      await s.gateway.waitFor('GET', '/_core/update-check', 2);
      await s.page.clock.runFor(30 * 60 * 1000);
      await s.gateway.waitFor('GET', '/_core/update-check', 3);
    } finally { await s.close(); }
  });
});

describe('download states', { concurrency: 4 }, () => {
  const sha = '0123456789abcdef'.repeat(4);
  const idle = { main: '下载并升级', disabled: false, fallback: null, progress: null };
  const CASES = [
    { name: 'idle', state: downloadState(), want: idle },
    { name: 'a state without status', state: { downloaded_bytes: 5 }, want: idle },
    { name: 'an unknown status', state: downloadState({ status: 'paused' }), want: idle },
    { name: 'no state at all', state: undefined, want: idle },
    { name: 'idle without an installer url', state: downloadState(), check: { download_url: null },
      want: { ...idle, fallback: '官网手动下载 ↗' } },
    { name: 'downloading without a total', state: downloadState({ status: 'downloading', downloaded_bytes: 1536 }),
      want: { main: '正在下载 0%…', disabled: true, fallback: null, progress: { bar: '0%', label: '1.5 KB', badge: null } } },
    { name: 'downloading with a total', state: downloadState({ status: 'downloading', downloaded_bytes: 1023, total_bytes: 2048, percent: 49 }),
      want: { main: '正在下载 49%…', disabled: true, fallback: null, progress: { bar: '49%', label: '1023 B / 2.0 KB (49%)', badge: null } } },
    { name: 'downloading megabytes', state: downloadState({ status: 'downloading', downloaded_bytes: 5.25 * MB, total_bytes: 70 * MB, percent: 7 }),
      want: { main: '正在下载 7%…', disabled: true, fallback: null, progress: { bar: '7%', label: '5.3 MB / 70.0 MB (7%)', badge: null } } },
    { name: 'downloading gigabytes', state: downloadState({ status: 'downloading', downloaded_bytes: 1024 * MB, total_bytes: 2048 * 1024 * MB, percent: 0 }),
      want: { main: '正在下载 0%…', disabled: true, fallback: null, progress: { bar: '0%', label: '1.0 GB / 2048.0 GB (0%)', badge: null } } },
    { name: 'a percent above 100 is held at 100', state: downloadState({ status: 'downloading', downloaded_bytes: 0, total_bytes: 10, percent: 150 }),
      want: { main: '正在下载 100%…', disabled: true, fallback: null, progress: { bar: '100%', label: '0 B / 10 B (100%)', badge: null } } },
    { name: 'a negative percent is held at 0', state: downloadState({ status: 'downloading', downloaded_bytes: 1024, total_bytes: 1024, percent: -3 }),
      want: { main: '正在下载 0%…', disabled: true, fallback: null, progress: { bar: '0%', label: '1.0 KB / 1.0 KB (0%)', badge: null } } },
    { name: 'verifying', state: downloadState({ status: 'verifying', downloaded_bytes: 70 * MB, total_bytes: 70 * MB, percent: 99 }),
      want: { main: '正在校验 SHA-256…', disabled: true, fallback: null, progress: { bar: '99%', label: '正在校验 SHA-256…', badge: null } } },
    { name: 'ready with a digest', state: downloadState({ status: 'ready', downloaded_bytes: 70 * MB, total_bytes: 70 * MB, percent: 100, sha256: sha, file_path: '/d/x.dmg' }),
      want: { main: '立即安装并重启', disabled: false, fallback: null, progress: { bar: '100%', label: '70.0 MB · 100%', badge: 'SHA-256 已校验 (0123456789ab)' } } },
    { name: 'ready with nothing counted takes the total', state: downloadState({ status: 'ready', total_bytes: 2048, percent: 100 }),
      want: { main: '立即安装并重启', disabled: false, fallback: null, progress: { bar: '100%', label: '2.0 KB · 100%', badge: null } } },
    { name: 'ready with zero bytes', state: downloadState({ status: 'ready', percent: 100 }),
      want: { main: '立即安装并重启', disabled: false, fallback: null, progress: { bar: '100%', label: '0 B · 100%', badge: null } } },
    { name: 'installing', state: downloadState({ status: 'installing', percent: 100 }),
      want: { main: '正在安装并重启…', disabled: true, fallback: null, progress: { bar: '100%', label: '正在安装并重启…', badge: null } } },
    { name: 'an error', state: downloadState({ status: 'error', error: 'sha256 mismatch: expected a, got b' }),
      want: { main: '重试下载', disabled: false, fallback: '官网手动下载 ↗', progress: { bar: '0%', label: '下载失败：sha256 mismatch: expected a, got b', badge: null } } },
    { name: 'an error without a text', state: downloadState({ status: 'error', error: null }),
      want: { main: '重试下载', disabled: false, fallback: '官网手动下载 ↗', progress: { bar: '0%', label: '下载失败：网络异常', badge: null } } },
    { name: 'an error without a text, in English', locale: 'en-US', state: downloadState({ status: 'error', error: '' }),
      want: { main: 'Retry Download', disabled: false, fallback: 'Manual Download ↗', progress: { bar: '0%', label: 'Download failed: network error', badge: null } } },
    { name: 'ready, in English', locale: 'en-US', state: downloadState({ status: 'ready', downloaded_bytes: 1536, percent: 100, sha256: sha }),
      want: { main: 'Install & Restart Now', disabled: false, fallback: null, progress: { bar: '100%', label: '1.5 KB · 100%', badge: 'SHA-256 Verified (0123456789ab)' } } },
    { name: 'downloading, in English', locale: 'en-US', state: downloadState({ status: 'downloading', downloaded_bytes: 512, total_bytes: 2048, percent: 25 }),
      want: { main: 'Downloading 25%…', disabled: true, fallback: null, progress: { bar: '25%', label: '512 B / 2.0 KB (25%)', badge: null } } },
    { name: 'verifying, in English', locale: 'en-US', state: downloadState({ status: 'verifying' }),
      want: { main: 'Verifying SHA-256…', disabled: true, fallback: null, progress: { bar: '99%', label: 'Verifying SHA-256…', badge: null } } },
    { name: 'installing, in English', locale: 'en-US', state: downloadState({ status: 'installing' }),
      want: { main: 'Installing & Restarting…', disabled: true, fallback: null, progress: { bar: '100%', label: 'Installing & Restarting…', badge: null } } },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const check = updateFound({ download_state: c.state, ...(c.check || {}) });
      if (c.state === undefined) delete check.download_state;
      const s = await openLauncher(browser, { locale: c.locale, clock: true,
        answers: (g) => g.on('GET', '/_core/update-check', { body: check }) });
      try {
        await s.page.waitForSelector('#update-banner:not([hidden])');
        const { title, notes, ...shown } = await banner(s.page);
        assert.deepEqual(shown, c.want);
      } finally { await s.close(); }
    });
  }
});

describe('download, poll and install', { concurrency: 4 }, () => {
  test('the banner downloads, follows the progress every 350 ms, stops when ready, then installs and follows the install', async () => {
    const progress = [
      downloadState({ status: 'downloading', version: '0.4.0', downloaded_bytes: 35 * MB, total_bytes: 70 * MB, percent: 50, file_path: '/dl/x.dmg' }),
      downloadState({ status: 'verifying', version: '0.4.0', downloaded_bytes: 70 * MB, total_bytes: 70 * MB, percent: 99, file_path: '/dl/x.dmg' }),
      downloadState({ status: 'ready', version: '0.4.0', downloaded_bytes: 70 * MB, total_bytes: 70 * MB, percent: 100, file_path: '/dl/x.dmg', sha256: 'ab'.repeat(32) }),
    ];
    const installing = downloadState({ status: 'installing', version: '0.4.0', downloaded_bytes: 70 * MB, total_bytes: 70 * MB, percent: 100, file_path: '/dl/x.dmg' });
    let tick = 0;
    let installed = false;
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/update-check', { body: updateFound() });
      g.on('POST', '/_core/update-download', { body: downloadState({ status: 'downloading', version: '0.4.0', file_path: '/dl/x.dmg' }) });
      g.on('GET', '/_core/update-status', () => ({ body: installed ? installing : progress[Math.min(tick++, progress.length - 1)] }));
      g.on('POST', '/_core/update-install', { body: { ok: true, auto_install: true, dry_run: false, platform: 'macos', file_path: '/dl/x.dmg' } });
    } });
    const { page, gateway } = s;
    try {
      await s.waitForText('#update-download-btn', '下载并升级');
      await page.click('#update-download-btn');
      const post = await gateway.waitFor('POST', '/_core/update-download');
      assert.deepEqual(post.body, { url: 'https://releases.example.test/Hollowmere-0.4.0.dmg', version: '0.4.0', expected_sha256: 'ab'.repeat(32) });
      assert.equal(post.contentType, 'application/json');
      await s.waitForText('#update-download-btn', '正在下载 0%…');
      assert.equal(gateway.calls('GET', '/_core/update-status').length, 0);

      await page.clock.runFor(349);
      await settle(page);
      assert.equal(gateway.calls('GET', '/_core/update-status').length, 0);
      await page.clock.runFor(1);
      await s.waitForText('#update-progress-label', '35.0 MB / 70.0 MB (50%)');
      await page.clock.runFor(350);
      await s.waitForText('#update-progress-label', '正在校验 SHA-256…');
      await page.clock.runFor(350);
      await s.waitForText('#update-download-btn', '立即安装并重启');
      assert.equal(await s.text('#update-sha-badge'), 'SHA-256 已校验 (abababababab)');
      await page.clock.runFor(3500);
      await settle(page);
      assert.equal(gateway.calls('GET', '/_core/update-status').length, 3);

      installed = true;
      await page.click('#update-download-btn');
      const install = await gateway.waitFor('POST', '/_core/update-install');
      assert.deepEqual(install.body, { file_path: '/dl/x.dmg' });
      assert.equal(install.contentType, 'application/json');
      await s.waitForText('#update-progress-label', '正在安装并重启…');
      assert.deepEqual((({ title, notes, ...b }) => b)(await banner(page)),
        { main: '正在安装并重启…', disabled: true, fallback: null, progress: { bar: '100%', label: '正在安装并重启…', badge: null } });
      // The install is followed too, for as long as it runs.
      for (const count of [4, 5]) {
        await page.clock.runFor(350);
        await gateway.waitFor('GET', '/_core/update-status', count);
        await settle(page);
        assert.equal(await s.text('#update-progress-label'), '正在安装并重启…');
      }
    } finally { await s.close(); }
  });

  test('an install whose script ends without replacing the program offers the retry and the manual download again', async () => {
    const ready = downloadState({ status: 'ready', version: '0.4.0', downloaded_bytes: 10, total_bytes: 10, percent: 100, file_path: '/dl/x.dmg' });
    const failed = downloadState({ status: 'error', version: '0.4.0', downloaded_bytes: 10, total_bytes: 10, percent: 0,
      error: 'install did not complete; see /tmp/hollowmere-auto-update.log' });
    let ended = false;
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/update-check', { body: updateFound({ download_state: ready }) });
      g.on('POST', '/_core/update-install', { body: { ok: true, auto_install: true, dry_run: false, platform: 'macos', file_path: '/dl/x.dmg' } });
      g.on('GET', '/_core/update-status', () => ({ body: ended ? failed : { ...ready, status: 'installing' } }));
    } });
    const { page, gateway } = s;
    try {
      await s.waitForText('#update-download-btn', '立即安装并重启');
      await page.click('#update-download-btn');
      await gateway.waitFor('POST', '/_core/update-install');
      // The poll starts once the page has the install's answer: the clock runs after that.
      await s.waitForText('#update-download-btn', '正在安装并重启…');
      await page.clock.runFor(350);
      await gateway.waitFor('GET', '/_core/update-status', 1);
      await settle(page);
      assert.equal(await s.text('#update-download-btn'), '正在安装并重启…');
      ended = true;
      await page.clock.runFor(350);
      await s.waitForText('#update-download-btn', '重试下载');
      assert.deepEqual((({ title, notes, ...b }) => b)(await banner(page)), {
        main: '重试下载', disabled: false, fallback: '官网手动下载 ↗',
        progress: { bar: '0%', label: '下载失败：install did not complete; see /tmp/hollowmere-auto-update.log', badge: null },
      });
      // The poll ends with the install.
      const polls = gateway.calls('GET', '/_core/update-status').length;
      await page.clock.runFor(3500);
      await settle(page);
      assert.equal(gateway.calls('GET', '/_core/update-status').length, polls);
    } finally { await s.close(); }
  });

  test('an install already running when the page starts is followed at once', async () => {
    const running = downloadState({ status: 'installing', downloaded_bytes: 10, total_bytes: 10, percent: 100, file_path: '/dl/x.dmg' });
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/update-check', { body: updateFound({ download_state: running }) });
      g.on('GET', '/_core/update-status', { body: { ...running, status: 'error', percent: 0, file_path: null, error: 'x' } });
    } });
    try {
      await s.waitForText('#update-download-btn', '正在安装并重启…');
      await s.page.clock.runFor(350);
      await s.waitForText('#update-download-btn', '重试下载');
    } finally { await s.close(); }
  });

  test('without a digest in the check the download asks for none', async () => {
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/update-check', { body: updateFound({ sha256: '' }) });
      g.on('POST', '/_core/update-download', { body: downloadState({ status: 'ready', downloaded_bytes: 10, percent: 100 }) });
    } });
    try {
      await s.page.click('#update-download-btn');
      const post = await s.gateway.waitFor('POST', '/_core/update-download');
      assert.deepEqual(post.body, { url: 'https://releases.example.test/Hollowmere-0.4.0.dmg', version: '0.4.0' });
      await s.waitForText('#update-download-btn', '立即安装并重启');
      await s.page.clock.runFor(3500);
      await settle(s.page);
      assert.equal(s.gateway.calls('GET', '/_core/update-status').length, 0);
    } finally { await s.close(); }
  });

  const DOWNLOAD_FAILURES = [
    { name: 'a 400 with the reason', answer: { status: 400, body: { error: 'invalid download url: must start with http:// or https://', ok: false } },
      label: '下载失败：invalid download url: must start with http:// or https://' },
    { name: 'a 500 without a reason', answer: { status: 500, body: {} }, label: '下载失败：HTTP 500' },
    { name: 'a 502 that is not JSON', answer: { status: 502, raw: 'Bad Gateway' }, label: '下载失败：HTTP 502' },
    { name: 'no such endpoint', answer: { status: 404, raw: 'not found' }, label: '下载失败：HTTP 404' },
    { name: 'a dropped connection', answer: { drop: true }, label: '下载失败：Failed to fetch' },
    { name: 'a success that is not JSON', answer: { raw: 'ok' }, label: /^下载失败：.*JSON/ },
  ];
  for (const f of DOWNLOAD_FAILURES) {
    test(`a download answered with ${f.name} offers a retry`, async () => {
      const s = await openLauncher(browser, { clock: true, answers: (g) => {
        g.on('GET', '/_core/update-check', { body: updateFound() });
        g.on('POST', '/_core/update-download', f.answer);
      } });
      try {
        await s.page.click('#update-download-btn');
        await s.waitForText('#update-download-btn', '重试下载');
        const b = await banner(s.page);
        if (f.label instanceof RegExp) assert.match(b.progress.label, f.label);
        else assert.equal(b.progress.label, f.label);
        assert.deepEqual([b.disabled, b.fallback, b.progress.bar], [false, '官网手动下载 ↗', '0%']);
        await s.page.click('#update-download-btn');
        await s.gateway.waitFor('POST', '/_core/update-download', 2);
        await s.page.clock.runFor(3500);
        await settle(s.page);
        assert.equal(s.gateway.calls('GET', '/_core/update-status').length, 0);
      } finally { await s.close(); }
    });
  }

  const INSTALL_FAILURES = [
    { name: 'a 400 with the reason', answer: { status: 400, body: { error: 'downloaded installer file not found', ok: false } },
      label: '下载失败：downloaded installer file not found' },
    { name: 'a 200 whose ok is not true', answer: { body: { ok: false } }, label: '下载失败：HTTP 200' },
    { name: 'a 500 that is not JSON', answer: { status: 500, raw: 'oops' }, label: '下载失败：HTTP 500' },
    { name: 'a dropped connection', answer: { drop: true }, label: '下载失败：Failed to fetch' },
    { name: 'a success that is not JSON', answer: { raw: 'fine' }, label: /^下载失败：.*JSON/ },
  ];
  for (const f of INSTALL_FAILURES) {
    test(`an install answered with ${f.name} ends in the error state`, async () => {
      const s = await openLauncher(browser, { clock: true, answers: (g) => {
        g.on('GET', '/_core/update-check', { body: updateFound({ download_state: downloadState({ status: 'ready', downloaded_bytes: 10, percent: 100 }) }) });
        g.on('POST', '/_core/update-install', f.answer);
      } });
      try {
        await s.waitForText('#update-download-btn', '立即安装并重启');
        await s.page.click('#update-download-btn');
        const install = await s.gateway.waitFor('POST', '/_core/update-install');
        assert.deepEqual(install.body, {});
        await s.waitForText('#update-download-btn', '重试下载');
        const label = (await banner(s.page)).progress.label;
        if (f.label instanceof RegExp) assert.match(label, f.label); else assert.equal(label, f.label);
      } finally { await s.close(); }
    });
  }

  test('a download already running when the page starts is polled at once', async () => {
    const running = downloadState({ status: 'downloading', downloaded_bytes: 1536, total_bytes: 3072, percent: 50 });
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/update-check', { body: updateFound({ download_state: running }) });
      g.on('GET', '/_core/update-status', { body: { ...running, downloaded_bytes: 2048, percent: 66 } });
    } });
    try {
      await s.waitForText('#update-progress-label', '1.5 KB / 3.0 KB (50%)');
      await s.page.clock.runFor(350);
      await s.waitForText('#update-progress-label', '2.0 KB / 3.0 KB (66%)');
      await s.page.clock.runFor(350);
      await s.gateway.waitFor('GET', '/_core/update-status', 2);
    } finally { await s.close(); }
  });

  test('a failed poll stops polling', async () => {
    const running = downloadState({ status: 'verifying', downloaded_bytes: 10, total_bytes: 10, percent: 99 });
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/update-check', { body: updateFound({ download_state: running }) });
      g.on('GET', '/_core/update-status', { status: 500, body: {} });
    } });
    try {
      await s.waitForText('#update-progress-label', '正在校验 SHA-256…');
      await s.page.clock.runFor(350);
      await s.gateway.waitFor('GET', '/_core/update-status', 1);
      await settle(s.page);
      await s.page.clock.runFor(3500);
      await settle(s.page);
      assert.equal(s.gateway.calls('GET', '/_core/update-status').length, 1);
      assert.equal(await s.text('#update-progress-label'), '正在校验 SHA-256…');
    } finally { await s.close(); }
  });

  test('a slow poll answer is not asked again while it is open', async () => {
    const held = deferred();
    const running = downloadState({ status: 'downloading', downloaded_bytes: 1, total_bytes: 10, percent: 10 });
    const s = await openLauncher(browser, { clock: true, answers: (g) => {
      g.on('GET', '/_core/update-check', { body: updateFound({ download_state: running }) });
      g.on('GET', '/_core/update-status', () => held.promise);
    } });
    try {
      await s.waitForText('#update-progress-label', '1 B / 10 B (10%)');
      await s.page.clock.runFor(350 * 5);
      await s.gateway.waitFor('GET', '/_core/update-status', 1);
      await settle(s.page);
      assert.equal(s.gateway.calls('GET', '/_core/update-status').length, 1);
      held.release({ body: downloadState({ status: 'ready', downloaded_bytes: 10, total_bytes: 10, percent: 100 }) });
      await s.waitForText('#update-download-btn', '立即安装并重启');
    } finally { await s.close(); }
  });
});

describe('outside download links', { concurrency: 4 }, () => {
  const CASES = [
    { name: 'the main button without an installer url opens the website', check: { download_url: null }, click: '#update-download-btn',
      region: 'cn', url: () => `${config.cloudCn}/#download` },
    { name: 'the fallback without an installer url opens the website of the region', check: { download_url: null }, click: '#update-fallback-btn',
      region: 'us', url: () => `${config.cloudUs}/#download` },
    { name: 'the fallback after an error opens the installer url', check: { download_state: downloadState({ status: 'error', error: 'x' }) },
      click: '#update-fallback-btn', region: 'cn', url: () => 'https://releases.example.test/Hollowmere-0.4.0.dmg' },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const s = await openLauncher(browser, { clock: true, storage: { region: c.region },
        answers: (g) => g.on('GET', '/_core/update-check', { body: updateFound(c.check) }) });
      try {
        await s.page.waitForSelector(`${c.click}:not([hidden])`);
        await s.page.click(c.click);
        await settle(s.page);
        const calls = (await s.ipcCalls()).filter((x) => x.command === 'open_in_browser');
        assert.deepEqual(calls, [{ command: 'open_in_browser', args: { url: c.url() } }]);
        assert.equal(s.gateway.calls('POST', '/_core/update-download').length, 0);
        assert.deepEqual(s.navigations, []);
      } finally { await s.close(); }
    });
  }

  test('an installer url that is not a web address is not opened in a new window', async () => {
    const s = await openLauncher(browser, { clock: true, bridge: false, answers: (g) => g.on('GET', '/_core/update-check',
      { body: updateFound({ download_url: 'javascript:window.__owned=1', download_state: downloadState({ status: 'error' }) }) }) });
    try {
      await s.page.click('#update-fallback-btn');
      await settle(s.page);
      assert.equal(s.popups.length, 0);
      assert.equal(await s.page.evaluate(() => window.__owned), undefined);
    } finally { await s.close(); }
  });
});
