import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openLauncher, config } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('the page loads inside the window policy and asks the gateway for its three checks', async () => {
  const s = await openLauncher(browser);
  try {
    const { page, gateway, pageServer } = s;
    assert.equal(await page.title(), 'Hollowmere');
    const logo = await page.locator('img.logo').evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight,
      shown: img.getBoundingClientRect().height, alt: img.alt }));
    assert.deepEqual(logo, { w: 226, h: 60, shown: 30, alt: 'Hollowmere' });
    // Cross-origin: the page is served from one loopback port, the gateway answers on another.
    assert.notEqual(gateway.url, pageServer.url);
    for (const p of ['/_core/status', '/_core/models/status', '/_core/update-check']) {
      const [call] = gateway.calls('GET', p);
      assert.ok(call, `${p} was asked`);
      assert.equal(call.origin, pageServer.url);
    }
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hans');
    await s.waitForText('#ver', `当前版本 v${config.version}（最新）`);
    assert.equal(await page.locator('#tile-grid .tile').count(), 6);
  } finally {
    await s.close();
  }
});
