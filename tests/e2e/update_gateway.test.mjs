// The update banner through the real gateway: a small release server publishes a manifest
// and an installer, the real gateway (the e2e gateway program) checks and downloads,
// and the page goes from the check through the live progress to "ready" with the digest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openLauncher, config, deferred } from './support/harness.mjs';
import { StubServer } from './support/stub_server.mjs';
import { startGateway } from './support/real_gateway.mjs';

// The release host: the manifest, and an installer whose body stops twice: after a first
// quarter (long enough for the gateway to publish progress once the next piece comes), and
// halfway, until the test has seen the progress on the page.
async function releaseServer(installer) {
  const server = await new StubServer().listen();
  const halfway = deferred();
  const installerUrl = `${server.url}/dl/Hollowmere-0.4.0.dmg`;
  server.on('GET', '/hollowmere/latest.json', { body: {
    version: '0.4.0', releaseDate: '2026-12-01', notes: ['Faster boards', 'New templates'],
    platforms: { macos: { url: installerUrl, filename: 'Hollowmere-0.4.0.dmg',
      sha256: crypto.createHash('sha256').update(installer).digest('hex').toUpperCase(), size: installer.length } },
  } });
  server.on('GET', '/dl/Hollowmere-0.4.0.dmg', { async respond(res) {
    const size = installer.length;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
    res.write(installer.subarray(0, size / 4));
    await new Promise((resolve) => setTimeout(resolve, 400));
    res.write(installer.subarray(size / 4, size / 2));
    await halfway.promise;
    res.end(installer.subarray(size / 2));
  } });
  return { server, halfway, url: server.url,
    async close() { halfway.release(); await server.close(); } };
}

let browser;
let tmp;
let release;
let gateway;
const installer = crypto.randomBytes(2 * 1024 * 1024);

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hm-e2e-update-'));
  release = await releaseServer(installer);
  gateway = await startGateway({ env: {
    TMPDIR: tmp,
    HOLLOWMERE_UPDATE_MANIFEST_URL: `${release.url}/hollowmere/latest.json`,
    HOLLOWMERE_UPDATE_DOWNLOAD_DIR: path.join(tmp, 'Downloads'),
    HOLLOWMERE_API_UPSTREAM: 'http://127.0.0.1:1',
    HOLLOWMERE_WEB_UPSTREAM: ' ',
    OLLAMA_HOST: 'http://127.0.0.1:1',
  } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await gateway?.close();
  await release?.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('the banner checks, downloads with live progress and ends ready with the verified digest', async () => {
  const s = await openLauncher(browser, { gatewayUrl: gateway.url });
  const { page } = s;
  const digest = crypto.createHash('sha256').update(installer).digest('hex');
  try {
    await s.waitForText('#update-banner-title', `🔔 发现新版本 v0.4.0（当前 v${config.version}），建议立即更新`);
    assert.equal(await s.text('#update-banner-notes'), 'Faster boards\nNew templates');
    await s.waitForText('#update-download-btn', '下载并升级');
    assert.equal(await s.text('#ver'), `v${config.version} · 发现新版本 v0.4.0`);

    await page.click('#update-download-btn');
    // The progress of the running download, as the 350 ms poll brings it.
    await page.waitForFunction(() => {
      const label = document.getElementById('update-progress-label').textContent;
      const m = label.match(/^(.+) \/ 2\.0 MB \((\d+)%\)$/);
      return m && Number(m[2]) >= 25 && Number(m[2]) <= 50;
    }, null, { polling: 20, timeout: 60000 });
    assert.match(await s.text('#update-download-btn'), /^正在下载 (2[5-9]|[34]\d|50)%…$/);
    assert.equal(await page.locator('#update-download-btn').isDisabled(), true);

    release.halfway.release();
    await s.waitForText('#update-download-btn', '立即安装并重启');
    assert.equal(await s.text('#update-sha-badge'), `SHA-256 已校验 (${digest.slice(0, 12)})`);
    assert.equal(await s.text('#update-progress-label'), '2.0 MB · 100%');
    assert.equal(await page.locator('#update-progress-bar').evaluate((e) => e.style.width), '100%');

    const downloaded = path.join(tmp, 'Downloads', 'Hollowmere-0.4.0.dmg');
    assert.ok(fs.readFileSync(downloaded).equals(installer));
    assert.equal(fs.existsSync(`${downloaded}.part`), false);
    const fetched = release.server.calls('GET', '/dl/Hollowmere-0.4.0.dmg');
    assert.equal(fetched.length, 1);
    assert.equal(fetched[0].userAgent, `Hollowmere/${config.version}`);
  } finally { await s.close(); }
});
