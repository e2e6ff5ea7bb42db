// Replies the page did not expect (a proxy's HTML error page, a refusal, a
// dropped connection) show as errors: a list that failed to load never looks
// empty, the switch never shows a position it does not know, an edit or a
// sign-out that failed says so and the page stays where it is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, withControlPage, openControlPage, apiState, expectMsg } from './harness.mjs';

const T = { timeout: 120_000 };
const HTML_404 = { status: 404, contentType: 'text/html', body: '<html><body>404 Not Found</body></html>' };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const cellText = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('loads that do not answer the expected JSON are shown as errors', T, async () => {
  await withControlPage(browser, { state: { names: ['web'], allowlistOnly: true }, open: false }, async ({ page, plugin }) => {
    await page.route('**/api/list', (route) => route.fulfill(HTML_404));
    await page.route('**/api/settings', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }));
    await page.route(/\/api\/expiry\/list(\?|$)/, (route) => route.abort());
    await page.goto(plugin.url + '/');
    await page.waitForFunction(() => document.querySelector('#list .load-error') && document.querySelector('#expiryList .load-error'));
    assert.equal(await cellText(page, 'list'), 'Failed to load the block list');
    assert.equal(await cellText(page, 'expiryList'), 'Failed to load the expiry list');
    await page.waitForFunction(() => document.getElementById('settingsMsg').textContent === 'Failed to load the setting');
    assert.equal(await page.isDisabled('#expiryAllowlistOnly'), true, 'the switch is not offered in an unknown position');
  });
});

test('an edit or a sign-out that meets an unexpected reply says so', T, async () => {
  await withControlPage(browser, { open: false }, async ({ page, plugin }) => {
    await openControlPage(page, plugin);
    await page.route('**/api/add', (route) => route.fulfill(HTML_404));
    await page.fill('#name', 'web');
    await expectMsg(page, 'addMsg', 'Unexpected reply (HTTP 404)', false, () => page.click('#add'));
    await page.route('**/api/settings', (route) => route.fulfill({ status: 403, contentType: 'application/json',
      body: '{"error":"Cross-origin request refused","ok":false}' }));
    await expectMsg(page, 'settingsMsg', 'Cross-origin request refused', false, () => page.click('.toggle-label'));
    assert.equal(await page.isChecked('#expiryAllowlistOnly'), false, 'the switch went back');
    await page.route('**/api/logout', (route) => route.fulfill({ status: 502, contentType: 'text/html', body: 'Bad Gateway' }));
    await page.evaluate(() => { document.querySelector('.header-actions').hidden = false; });
    await expectMsg(page, 'addMsg', 'Unexpected reply (HTTP 502)', false, () => page.click('#logout'));
    assert.equal(new URL(page.url()).pathname, '/', 'still on the control page');
    assert.deepEqual(await apiState(plugin), { names: [], items: [], allowlistOnly: false });
  });
});
