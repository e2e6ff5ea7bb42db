// Browser tests of the kill button against the real plugin, a fake frps
// dashboard (a small HTTP server here) and an iptables stand-in first on the
// plugin's PATH; plus the page's handling of kill replies the server cannot
// be made to give.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  withControlPage, launchBrowser, apiCalls,
} from './harness.mjs';
import { tempDir } from '../blackbox/lib.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
let dashboard;
let dashboardURL;
let binDir;
const iptablesLog = () => path.join(binDir, 'calls.log');

before(async () => {
  browser = await launchBrowser();
  dashboard = http.createServer((req, res) => {
    const json = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.url === '/api/proxies/web') return json(200, { clientID: 'c1' });
    if (req.url === '/api/clients') return json(200, [{ clientID: 'c1', clientIP: '127.0.0.9' }]);
    return json(404, { msg: 'not found' });
  });
  await new Promise((r) => dashboard.listen(0, '127.0.0.1', r));
  dashboardURL = `http://127.0.0.1:${dashboard.address().port}`;

  // iptables stand-in: logs its arguments; fails while a file "fail" sits beside it.
  binDir = tempDir('orvane-iptables-');
  const script = path.join(binDir, 'iptables');
  fs.writeFileSync(script, [
    '#!/bin/sh',
    'dir=$(dirname "$0")',
    'echo "$*" >> "$dir/calls.log"',
    '[ -f "$dir/fail" ] && exit 1',
    'exit 0',
    '',
  ].join('\n'));
  fs.chmodSync(script, 0o755);
});
after(async () => {
  // Each step runs even when an earlier one fails, so nothing is left open.
  try {
    await browser?.close();
  } finally {
    dashboard?.closeAllConnections();
    await new Promise((r) => (dashboard ? dashboard.close(r) : r()));
    if (binDir) fs.rmSync(binDir, { recursive: true, force: true });
  }
});

async function withPage(body) {
  await withControlPage(browser, {
    env: {
      PATH: `${binDir}:${process.env.PATH}`,
      FRPS_DASHBOARD_URL: dashboardURL,
      FRPS_USER: 'admin',
      FRPS_PASSWORD: 'dashpass',
      FRPS_BIND_PORT: '7000',
    },
    state: { names: ['ghost', 'web'] },
  }, body);
}

// Clicks the row's kill button and answers the confirmation: it names the proxy.
async function kill(page, name, confirm = true) {
  await page.click(`#list tr[data-block="${name}"] .btn-kill`);
  await page.waitForSelector('#confirmModal.is-open');
  assert.equal(await page.textContent('#confirmModalDetail'), name);
  assert.equal(await page.textContent('#confirmModalOk'), 'Kill');
  await page.click(confirm ? '#confirmModalOk' : '#confirmModalCancel');
}

// Waits for the notice of `name` to show `text` in state ok or err, inside the
// viewport, and returns it.
async function expectNotice(page, name, text, ok) {
  const notice = page.locator(`#notices .notice[data-name="${name}"]`);
  await page.waitForFunction(([n, t, cls]) => {
    const el = [...document.querySelectorAll('#notices .notice')].find((e) => e.getAttribute('data-name') === n);
    return el && el.querySelector('.notice-text').textContent === t && el.classList.contains(cls);
  }, [name, text, ok ? 'ok' : 'err'], { timeout: 10000 });
  assert.equal(await notice.locator('.notice-name').textContent(), name);
  assert.ok(await notice.isVisible());
  const box = await notice.boundingBox();
  const view = page.viewportSize();
  assert.ok(box.y >= 0 && box.y + box.height <= view.height && box.x >= 0 && box.x + box.width <= view.width,
    `notice in view: ${JSON.stringify(box)} in ${JSON.stringify(view)}`);
  return notice;
}

test('kill asks first, naming the proxy; cancel sends nothing', T, async () => {
  await withPage(async ({ page, requests }) => {
    await kill(page, 'web', false);
    assert.equal(await page.locator('#confirmModal.is-open').count(), 0);
    assert.equal(apiCalls(requests, '/api/kill').length, 0);
    assert.equal(await page.locator('#notices .notice').count(), 0);
  });
});

test('kill cuts the client found through the dashboard and leaves the table alone', T, async () => {
  fs.rmSync(iptablesLog(), { force: true });
  await withPage(async ({ page, requests }) => {
    // An open edit row shows that the table is not reloaded by a kill.
    await page.click('#list tr[data-block="ghost"] .btn-edit-block');
    const lists = apiCalls(requests, '/api/list').length;

    await kill(page, 'web');
    await expectNotice(page, 'web', 'Disconnected client 127.0.0.9', true);
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/kill')[0].body), { name: 'web' });
    assert.equal(apiCalls(requests, '/api/list').length, lists);
    assert.equal(await page.locator('#list tr[data-block="ghost"] input').count(), 1, 'edit row still open');

    const calls = fs.readFileSync(iptablesLog(), 'utf8').trim().split('\n');
    assert.deepEqual(calls, [
      '-I INPUT -s 127.0.0.9 -p tcp --dport 7000 -j REJECT --reject-with tcp-reset',
      '-D INPUT -s 127.0.0.9 -p tcp --dport 7000 -j REJECT --reject-with tcp-reset',
    ]);
  });
});

test('kill refusals stay in view, one notice per proxy, until dismissed', T, async () => {
  await withPage(async ({ page }) => {
    // The page scrolled to the bottom: the notice is still in the viewport.
    await page.setViewportSize({ width: 1280, height: 400 });
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.clock.install();
    await kill(page, 'ghost');
    const ghost = await expectNotice(page, 'ghost', 'Proxy offline or not found', false);
    fs.writeFileSync(path.join(binDir, 'fail'), '');
    try {
      await kill(page, 'web');
      await expectNotice(page, 'web', 'Failed to kill (need root?)', false);
    } finally {
      fs.rmSync(path.join(binDir, 'fail'), { force: true });
    }
    // Time passing does not take them away; only the close button does.
    await page.clock.fastForward('01:00');
    assert.equal(await page.locator('#notices .notice').count(), 2);
    assert.ok(await ghost.isVisible());
    assert.equal(await page.textContent('#addMsg'), '', 'nothing in the add card');
    await ghost.locator('.notice-close').click();
    assert.deepEqual(await page.locator('#notices .notice').evaluateAll((els) => els.map((e) => e.getAttribute('data-name'))),
      ['web']);
  });
});

// Replies of /api/kill produced in the browser, for the page's fallbacks.
const replies = [
  { body: '{"ok":true}', msg: 'Disconnected', ok: true },
  { body: '{"clientIP":"","ok":true}', msg: 'Disconnected', ok: true },
  { body: '{"ok":false}', msg: 'Failed to kill', ok: false },
  { body: '{"error":"","ok":false}', msg: 'Failed to kill', ok: false },
  { body: '{"error":"Too many kills in progress","ok":false}', msg: 'Too many kills in progress', ok: false },
];
for (const r of replies) {
  test(`kill reply ${r.body} shows "${r.msg}"`, T, async () => {
    await withPage(async ({ page, context }) => {
      await context.route('**/api/kill', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: r.body }));
      await kill(page, 'web');
      await expectNotice(page, 'web', r.msg, r.ok);
    });
  });
}
