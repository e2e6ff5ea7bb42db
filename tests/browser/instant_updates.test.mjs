// Instant updates across a fleet: two plugins share one real etcd; the control
// page is open on host B in Chromium. An edit made through host A's API
// reaches B's open page within a second, without a reload, while B's search
// text, scroll position and an open edit form stay as the operator left them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';
import { hook } from '../blackbox/lib.mjs';
import {
  launchBrowser, openPage, openControlPage, startConsole, seed, post, get, assertOnlyPlugin, apiCalls, waitForRows,
} from './harness.mjs';

const T = { timeout: 120_000 };
// The name field of the expiry row in edit mode.
const EDIT_NAME = '#expiryList tr[data-expiry="dated"] td.name input';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function fleetHost(t, cluster, instance) {
  const h = await startConsole({
    env: {
      POLICY_STORE: 'etcd', ETCD_ENDPOINTS: cluster.endpointList(), ETCD_PREFIX: `/orvane-events-${process.pid}/`,
      PLUGIN_INSTANCE: instance, FRPS_DASHBOARD_URL: 'http://127.0.0.1:9', LIVE_INTERVAL: '0',
    },
  });
  t.after(() => h.close());
  return h;
}

// Polls `check` (async) until true; fails with `what` after `ms`.
async function until(what, check, ms = 10000) {
  const start = Date.now();
  while (!(await check())) {
    if (Date.now() - start > ms) assert.fail(`${what}: not within ${ms} ms`);
    await new Promise((r) => setImmediate(r));
  }
}

test('an edit on host A appears on the page open on host B within a second, keeping its search, scroll and edit', T, async (t) => {
  const cluster = await startEtcdCluster({ size: 1 });
  t.after(() => cluster.close());
  const a = await fleetHost(t, cluster, 'host-a');
  const b = await fleetHost(t, cluster, 'host-b');
  await seed(a, { names: ['alpha-web', 'beta-db'], expiry: [['dated', '01-01-2099']] });
  await until('B holds A\'s names', async () => (await hook(b.url, 'beta-db')).json.reject_reason === 'Proxy Blocked');

  const { context, page, requests, errors } = await openPage(browser, { width: 1280, height: 600 });
  t.after(() => context.close());
  await openControlPage(page, b);
  await waitForRows(page, 'list', 'data-block', ['alpha-web', 'beta-db']);
  await until('the page\'s stream is open on B', async () => /^orvane_event_streams 1$/m.test((await get(b.url, '/metrics')).text));
  // The operator's state: a search, an expiry row in edit mode, the page scrolled.
  await page.evaluate(() => { window.notReloaded = true; });
  await page.fill('#searchBlock', 'web');
  await waitForRows(page, 'list', 'data-block', ['alpha-web']);
  await page.click('#expiryList tr[data-expiry="dated"] .btn-edit-expiry');
  await page.fill(EDIT_NAME, 'dated-renamed');
  await page.evaluate(() => window.scrollTo(0, 300));
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 0, 'the page scrolls');
  const listsBefore = apiCalls(requests, '/api/list', 'GET').length;

  // The edit on A: the clock runs from the request to the row on B's page.
  const t0 = Date.now();
  const res = await post(a.url, '/api/add', { name: 'gamma-web' });
  assert.equal(res.json?.ok, true, res.text);
  await page.waitForFunction(() => !!document.querySelector('#list tr[data-block="gamma-web"]'), null,
    { timeout: 1000, polling: 10 });
  const took = Date.now() - t0;
  t.diagnostic(`edit on A to row on B's page: ${took} ms`);

  // The search still narrows the new list; nothing else moved.
  await waitForRows(page, 'list', 'data-block', ['alpha-web', 'gamma-web']);
  assert.equal(await page.inputValue('#searchBlock'), 'web');
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'no reload');
  assert.equal(await page.evaluate(() => window.scrollY), scrolled);
  assert.equal(await page.inputValue(EDIT_NAME), 'dated-renamed');
  assert.ok(apiCalls(requests, '/api/list', 'GET').length > listsBefore, 'the block list was read again');

  // An expiry change made on A reaches B too, but the open edit form is left
  // alone (its own save or cancel reads the list again). A block list edit
  // made after it shows on the page once the expiry event has come before it.
  assert.equal((await post(a.url, '/api/expiry/add', { name: 'later', expiry: '01-01-2098' })).json?.ok, true);
  assert.equal((await post(a.url, '/api/add', { name: 'delta-web' })).json?.ok, true);
  await waitForRows(page, 'list', 'data-block', ['alpha-web', 'delta-web', 'gamma-web']);
  assert.equal(await page.inputValue(EDIT_NAME), 'dated-renamed');
  await page.click('#expiryList tr[data-expiry="dated"] .btn-cancel-action');
  await waitForRows(page, 'expiryList', 'data-expiry', ['dated', 'later']);

  assertOnlyPlugin(requests, b);
  assert.deepEqual(errors, [], 'no uncaught page errors');
});
