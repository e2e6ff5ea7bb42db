// The Online now card at scale: a fake frps dashboard lists PROXIES proxies
// (default 50,000, the most the plugin keeps from one dashboard); the real
// plugin polls it; then prints how long /api/live takes for its first page and
// for every page, and, in Debian's chromium (three loads), how long the
// control page takes to paint the card's first rows, to read every row, to
// answer a search over all of them and to sort them. FLEET rows (default
// 100,000, a fleet's worth: two instances at their bound) are then served to
// the page from generated api/live pages, for the same page figures at that
// size. Needs node, npm ci and chromium.
//
// Usage: node bench/online_scale.mjs      (env: BIN=<executable>, PROXIES=50000, FLEET=100000)
import { chromium } from 'playwright-core';
import { startPlugin, get } from '../tests/blackbox/lib.mjs';
import { startFakeDashboard } from '../tests/fixtures/fake-dashboard.mjs';

const PROXIES = Number(process.env.PROXIES || 50000);
const FLEET = Number(process.env.FLEET || 100000);
const name = (i) => 'tenant-' + String(i).padStart(6, '0') + '.web';

const proxies = Array.from({ length: PROXIES }, (_, i) => ({
  name: name(i), conf: { name: name(i), type: 'tcp', remotePort: 10000 + (i % 50000) }, status: i % 10 ? 'online' : 'offline',
  clientID: 'c' + (i % 100), clientVersion: '0.61.0', curConns: i % 7, todayTrafficIn: i * 10, todayTrafficOut: i * 3,
}));
const clients = Array.from({ length: 100 }, (_, i) => ({ key: 'k' + i, clientID: 'c' + i, user: 'user' + i,
  clientIP: '10.0.' + i + '.1', version: '0.61.0', online: true }));
const dash = await startFakeDashboard({
  '/api/serverinfo': { body: { version: '0.61.1', bindPort: 7000, curConns: 1, clientCounts: 100, proxyTypeCount: { tcp: PROXIES } } },
  '/api/proxy/tcp': { body: { proxies } },
  '/api/clients': { body: clients },
});
const plugin = await startPlugin({ exe: process.env.BIN, env: { FRPS_DASHBOARD_URL: dash.url, LIVE_INTERVAL: '10' } });
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
try {
  for (let t0 = Date.now(); ((await get(plugin.url, '/api/live?limit=1')).json.instances[0].proxies || 0) < PROXIES;) {
    if (Date.now() - t0 > 60000) throw new Error('the plugin never read the dashboard');
    await new Promise((r) => setTimeout(r, 100));
  }
  let t = performance.now();
  const first = await get(plugin.url, '/api/live?limit=1000');
  const firstMs = performance.now() - t;
  t = performance.now();
  let pages = 0;
  for (let cursor = ''; ;) {
    const page = await get(plugin.url, '/api/live?limit=1000' + cursor);
    pages++;
    if (page.json.next === null) break;
    cursor = '&cursor=' + encodeURIComponent(page.json.next);
  }
  console.log(`/api/live with ${PROXIES} rows: first page of 1,000 in ${firstMs.toFixed(0)} ms (${(first.text.length / 1024).toFixed(0)} KiB), ` +
    `every row in ${pages} pages in ${(performance.now() - t).toFixed(0)} ms`);

  // Generated pages of api/live for the page side at fleet size.
  const fleet = Array.from({ length: FLEET }, (_, i) => ({ name: name(i), type: 'tcp', status: 'online', user: 'user' + (i % 100),
    clientIP: '10.0.' + (i % 100) + '.1', version: '0.61.0', curConns: i % 7, todayTrafficIn: i, todayTrafficOut: FLEET - i,
    instance: i % 2 ? 'host-b' : 'host-a', blocked: false, expiry: null }));
  const instances = ['host-a', 'host-b'].map((instance) => ({ instance, state: 'ok', reason: '', error: '', age: 1, server: {},
    proxies: FLEET / 2, clients: 50, dropped: 0 }));
  for (const [label, rows, routed] of [[`${PROXIES} rows from the plugin`, PROXIES, false], [`${FLEET} generated rows`, FLEET, true]]) {
    for (let run = 0; run < 3; run++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      if (routed) {
        await page.route(/\/api\/live\?/, (route) => {
          const u = new URL(route.request().url());
          const from = Number(u.searchParams.get('cursor') || 0);
          const limit = Number(u.searchParams.get('limit'));
          return route.fulfill({ json: { instances, proxies: fleet.slice(from, from + limit), interval: 10,
            next: from + limit < FLEET ? String(from + limit) : null } });
        });
      }
      await page.goto(plugin.url + '/#online');
      const painted = await page.evaluate(() => new Promise((resolve) => {
        const check = () => {
          if (document.querySelector('#onlineList tr.online-row')) requestAnimationFrame(() => resolve(performance.now()));
          else requestAnimationFrame(check);
        };
        check();
      }));
      const all = await page.evaluate((n) => new Promise((resolve) => {
        const check = () => {
          if (document.getElementById('onlineCount').textContent === n) resolve(performance.now());
          else requestAnimationFrame(check);
        };
        check();
      }), `${rows.toLocaleString('en-US')} proxies`);
      const timed = (what) => page.evaluate(async (w) => {
        const start = performance.now();
        if (w === 'search') {
          const f = document.getElementById('searchOnline');
          f.value = '9999';
          f.dispatchEvent(new Event('input'));
        } else {
          document.querySelector('.data-table-online .sort-btn[data-sort="todayTrafficOut"]').click();
        }
        await new Promise((r) => requestAnimationFrame(r));
        return performance.now() - start;
      }, what);
      const search = await timed('search');
      const built = await page.$$eval('#onlineList tr.online-row', (r) => r.length);
      const sort = await timed('sort');
      console.log(`page, ${label}: first rows painted ${painted.toFixed(0)} ms after navigation start, every row read ` +
        `${all.toFixed(0)} ms; a search over all ${search.toFixed(0)} ms (${built} rows built), a sort ${sort.toFixed(0)} ms`);
      await context.close();
    }
  }
} finally {
  await browser.close();
  await plugin.close();
  await dash.close();
}
