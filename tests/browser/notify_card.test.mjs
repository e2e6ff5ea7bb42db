// The Notifications card against the real plugin and a webhook receiver (a
// small HTTP server here, reached by the plugin, never by the page): the
// webhooks listed without their paths, Send test and each one's last
// delivery, and the card without webhooks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { withControlPage, launchBrowser, expectMsg, tableRows, apiCalls } from './harness.mjs';

const T = { timeout: 120_000 };

let browser;
let receiver;
let base;
const got = [];

before(async () => {
  browser = await launchBrowser();
  receiver = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      got.push(req.url);
      res.statusCode = req.url.startsWith('/fail') ? 500 : 200;
      res.end();
    });
  });
  await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${receiver.address().port}`;
});
after(async () => {
  receiver.closeAllConnections();
  await new Promise((r) => receiver.close(r));
});

test('the card lists the webhooks, sends a test and shows each last delivery', T, async () => {
  const env = { NOTIFY_WEBHOOKS: `slack=${base}/ok/T0/B1/secret-path,json:kill_failed+expiring=${base}/fail/x` };
  await withControlPage(browser, { env }, async ({ page, requests }) => {
    await page.waitForSelector('#notifyList tr[data-webhook]');
    const where = base;
    assert.deepEqual((await tableRows(page, 'notifyList')).map((r) => r.cells), [
      [`${where}/***`, 'slack', 'all', 'none yet', 'NOTIFY_WEBHOOKS', ''],
      [`${where}/***`, 'json', 'expiring, kill_failed', 'none yet', 'NOTIFY_WEBHOOKS', ''],
    ]);
    assert.equal(await page.locator('#notifyList button').count(), 0, 'the environment\'s webhooks have no Remove');
    assert.ok(!(await page.content()).includes('secret-path'), 'the hook path is not shown');
    await expectMsg(page, 'notifyMsg', 'Test failed at 1 of 2 webhooks', false, () => page.click('#notifyTest'));
    assert.equal(apiCalls(requests, '/api/notify/test', 'POST').length, 1);
    assert.deepEqual(got.map((u) => u.split('/')[1]).sort(), ['fail', 'ok']);
    await page.waitForFunction(() => [...document.querySelectorAll('#notifyList tr')].every((tr) => tr.children[3].textContent.startsWith('test:')));
    const last = (await tableRows(page, 'notifyList')).map((r) => r.cells[3]);
    assert.match(last[0], /^test: delivered \(HTTP 200\) at /);
    assert.match(last[1], /^test: failed \(HTTP 500\) at /);
  });
});

test('without webhooks the card says so and the button stays off', T, async () => {
  await withControlPage(browser, {}, async ({ page }) => {
    await page.waitForSelector('#notifyList td.empty');
    assert.equal(await page.textContent('#notifyList td.empty'), 'No webhooks set');
    assert.equal(await page.isDisabled('#notifyTest'), true);
  });
});

test('a webhook added with the form takes only the events ticked, and its Remove takes it away', T, async () => {
  await withControlPage(browser, {}, async ({ page, requests }) => {
    await page.waitForSelector('#notifyEvents .notify-event');
    await page.selectOption('#notifyFormat', 'json');
    await page.fill('#notifyUrl', `${base}/ok/T9/secret-path`);
    await page.uncheck('#notifyAll');
    await page.check('#notifyEvents .notify-event[value="kill_failed"]');
    await page.check('#notifyEvents .notify-event[value="dashboard_down"]');
    await expectMsg(page, 'notifyMsg', 'Webhook added', true, () => page.click('#notifyAddButton'));
    const add = apiCalls(requests, '/api/notify/webhooks/add', 'POST');
    assert.equal(add.length, 1);
    assert.deepEqual(JSON.parse(add[0].body), { format: 'json', url: `${base}/ok/T9/secret-path`, events: ['kill_failed', 'dashboard_down'] });
    await page.waitForSelector('#notifyList tr[data-webhook] button');
    assert.deepEqual((await tableRows(page, 'notifyList')).map((r) => r.cells), [
      [`${base}/***`, 'json', 'kill_failed, dashboard_down', 'none yet', 'page', 'Remove'],
    ]);
    assert.ok(!(await page.content()).includes('secret-path'), 'the hook path is not shown');
    assert.equal(await page.inputValue('#notifyUrl'), '');
    // A URL the plugin refuses is said so, and the field keeps it to correct.
    await page.fill('#notifyUrl', 'ftp://files.example/x');
    await page.check('#notifyAll');
    await page.evaluate(() => document.getElementById('notifyUrl').setAttribute('type', 'text'));
    await expectMsg(page, 'notifyMsg', 'the URL must be an absolute http:// or https:// URL with a host', false, () => page.click('#notifyAddButton'));
    assert.equal(await page.inputValue('#notifyUrl'), 'ftp://files.example/x');
    await expectMsg(page, 'notifyMsg', 'Webhook removed', true, () => page.click('#notifyList button'));
    await page.waitForSelector('#notifyList td.empty');
  });
});
