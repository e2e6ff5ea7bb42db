// Browser tests of the sections' navigation, the wide and narrow layouts and
// the Online now card, against the real plugin polling a fake frps dashboard:
// at 1280 px the navigation stands beside the content and the lists side by
// side, at 400 px everything stacks without sideways scrolling (light and
// dark); a deep link lands on its section; the card lists the dashboard's
// proxies, narrows them with the search, orders them by a column, blocks a
// name from its row and draws a proxy's 7-day traffic; a 100,000-row fleet
// keeps only a window of rows in the page while it scrolls and searches; and
// a load that fails never looks like an empty list.
import path from 'node:path';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, withControlPage, openControlPage, apiState, apiCalls, expectMsg, screenshot, screenshotDir,
} from './harness.mjs';
import { get, waitFor } from '../blackbox/lib.mjs';
import { startFakeDashboard } from '../fixtures/fake-dashboard.mjs';

const T = { timeout: 180_000 }; // a hung browser step fails the test instead of the run

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const proxy = (name, clientID, extra = {}) => ({
  name, conf: { name, type: 'tcp', remotePort: 6000 }, clientVersion: '0.60.0', todayTrafficIn: 10,
  todayTrafficOut: 20, curConns: 1, lastStartTime: '12-18 06:00:00', lastCloseTime: '', status: 'online',
  clientID, ...extra,
});

// The dashboard of one frps: four proxies of two clients (alice, bob).
const PROXIES = [
  proxy('web1', 'c1', { curConns: 5, todayTrafficIn: 3000, todayTrafficOut: 100 }),
  proxy('web2', 'c2', { curConns: 0, status: 'offline' }),
  proxy('db', 'c1', { curConns: 2, todayTrafficIn: 50 }),
  proxy('api', 'c2', { curConns: 9, todayTrafficIn: 700 }),
];

async function dashboard() {
  return startFakeDashboard({
    '/api/serverinfo': { body: { version: '0.61.1', bindPort: 7000, totalTrafficIn: 5 * 1024 * 1024, totalTrafficOut: 2048,
      curConns: 16, clientCounts: 2, proxyTypeCount: { tcp: PROXIES.length } } },
    '/api/proxy/tcp': { body: { proxies: PROXIES } },
    '/api/clients': { body: [
      { key: 'k1', user: 'alice', clientID: 'c1', runID: 'r1', hostname: 'h1', clientIP: '10.0.0.5', version: '0.61.0', online: true },
      { key: 'k2', user: 'bob', clientID: 'c2', runID: 'r2', hostname: 'h2', clientIP: '10.0.0.6', version: '0.59.0', online: true },
    ] },
  });
}

// Runs `body` on the control page of a plugin polling `dash`, opened at
// `hash` once the plugin has read the dashboard.
async function withLivePage(dash, { viewport, colorScheme, hash = '', state } = {}, body) {
  await withControlPage(browser, {
    env: { FRPS_DASHBOARD_URL: dash.url, LIVE_INTERVAL: '1', PLUGIN_INSTANCE: 'solo' },
    open: false, state, viewport: { ...viewport, colorScheme },
  }, async (ctx) => {
    await waitFor('the first poll', async () => (await get(ctx.plugin.url, '/api/live')).json?.proxies?.length === PROXIES.length, 15000);
    if (hash) {
      await ctx.page.goto(ctx.plugin.url + '/' + hash);
    } else {
      await openControlPage(ctx.page, ctx.plugin);
    }
    await ctx.page.waitForSelector('#onlineList tr.online-row');
    await body(ctx);
  });
}

// The names of the rows in the Online now table, in order.
const onlineNames = (page) => page.$$eval('#onlineList tr.online-row', (rs) => rs.map((r) => r.getAttribute('data-online')));
const waitOnline = (page, names) => page.waitForFunction((want) => JSON.stringify(Array.from(
  document.querySelectorAll('#onlineList tr.online-row'), (r) => r.getAttribute('data-online'))) === JSON.stringify(want), names);

const boxes = (page) => page.evaluate(() => {
  const r = (sel) => {
    const b = document.querySelector(sel).getBoundingClientRect();
    return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, width: b.width };
  };
  return {
    nav: r('#sectionNav'), main: r('main'), online: r('#online'), activity: r('#activity'), blocked: r('#blocked'),
    policy: r('#policy'), expiry: r('#expiry'), users: r('#users'), scroll: r('#onlineScroll'),
    page: document.documentElement.scrollWidth, theme: document.documentElement.getAttribute('data-theme'),
    tableFits: document.getElementById('onlineScroll').scrollWidth <= document.getElementById('onlineScroll').clientWidth,
    bg: getComputedStyle(document.body).backgroundColor,
  };
});

test('1280 px: navigation beside the content, lists side by side; 400 px: one column, no sideways scrolling; light and dark', T, async () => {
  const dash = await dashboard();
  try {
    for (const colorScheme of ['light', 'dark']) {
      await withLivePage(dash, { viewport: { width: 1280, height: 900 }, colorScheme, state: { names: ['web2'], expiry: [['db', '31-12-2099']] } },
        async ({ page }) => {
          const b = await boxes(page);
          assert.equal(b.theme, colorScheme);
          assert.ok(b.nav.right <= b.main.left, `navigation left of the content: ${JSON.stringify([b.nav, b.main])}`);
          assert.ok(b.nav.top < b.main.top + 40 && b.nav.width < 250, 'navigation a column at the side');
          assert.ok(Math.abs(b.blocked.top - b.expiry.top) < 2, 'block list and expiry dates on one line');
          assert.ok(b.blocked.right <= b.expiry.left, 'block list left of expiry dates');
          assert.ok(b.policy.top >= b.blocked.bottom && Math.abs(b.policy.left - b.blocked.left) < 1, 'access policy below the block list');
          for (const wide of ['online', 'activity', 'users']) {
            assert.ok(Math.abs(b[wide].left - b.blocked.left) < 1 && Math.abs(b[wide].right - b.expiry.right) < 1, `${wide} spans both columns`);
          }
          assert.ok(b.main.width > 900, `the content uses the width: ${b.main.width}`);
          assert.ok(b.activity.top >= b.online.bottom - 1 || b.online.top >= b.activity.bottom - 1, 'sections do not overlap');
          assert.equal(b.tableFits, true, 'every column of the proxy table in view');
          assert.equal(b.page, 1280, 'no sideways scrolling');
          await screenshot(page, `online-1280-${colorScheme}.png`);
        });
      await withLivePage(dash, { viewport: { width: 400, height: 900 }, colorScheme, state: { names: ['web2'] } }, async ({ page }) => {
        const b = await boxes(page);
        assert.equal(b.theme, colorScheme);
        assert.ok(b.nav.bottom <= b.main.top + 1, 'navigation above the content');
        const order = ['activity', 'online', 'blocked', 'policy', 'expiry', 'users'];
        for (let i = 1; i < order.length; i++) {
          assert.ok(b[order[i]].top >= b[order[i - 1]].bottom - 1, `${order[i]} below ${order[i - 1]}`);
        }
        for (const s of order) assert.ok(b[s].left >= 0 && b[s].right <= 400, `${s} within the screen`);
        assert.ok(b.scroll.right <= 400, 'the table scrolls inside its box');
        assert.equal(b.page, 400, 'no sideways scrolling');
        await screenshot(page, `online-400-${colorScheme}.png`);
      });
    }
  } finally {
    await dash.close();
  }
});

test('a deep link lands on its section; the navigation goes to the others', T, async () => {
  const dash = await dashboard();
  try {
    await withLivePage(dash, { viewport: { width: 1280, height: 700 }, hash: '#online' }, async ({ page }) => {
      // The loads of the start have all come in: the section is still in place.
      for (const sel of ['#list tr', '#expiryList tr', '#seenList tr', '#usersList tr']) await page.waitForSelector(sel);
      const at = async (id) => page.evaluate((i) => {
        const header = document.querySelector('header').getBoundingClientRect().bottom;
        return { top: document.getElementById(i).getBoundingClientRect().top, header,
          current: document.querySelector('#sectionNav a[aria-current]')?.getAttribute('href') };
      }, id);
      await page.waitForFunction(() => window.scrollY > 0);
      let a = await at('online');
      assert.ok(a.top >= a.header - 1 && a.top < a.header + 40, `#online at the top: ${JSON.stringify(a)}`);
      assert.equal(a.current, '#online');

      await page.click('#sectionNav a[href="#users"]');
      await page.waitForFunction(() => location.hash === '#users');
      await page.waitForFunction(() => {
        const t = document.getElementById('users').getBoundingClientRect().top;
        return t >= 0 && t < document.querySelector('header').getBoundingClientRect().bottom + 40;
      });
      a = await at('users');
      assert.equal(a.current, '#users');
    });
  } finally {
    await dash.close();
  }
});

test('Online now: totals, rows, search, sort, Block from a row and the 7-day traffic chart', T, async () => {
  const dash = await dashboard();
  try {
    await withLivePage(dash, { viewport: { width: 1280, height: 900 }, state: { expiry: [['db', '31-12-2099']] } }, async ({ page, plugin, requests }) => {
      // The instance with its state and the server's totals.
      const inst = await page.$eval('#onlineInstances .online-instance', (e) => ({ name: e.getAttribute('data-instance'),
        state: e.querySelector('.tag').textContent, totals: e.querySelector('.online-totals').textContent }));
      assert.deepEqual(inst, { name: 'solo', state: 'ok', totals: 'frps 0.61.1 · 4 proxies · 2 clients · 16 connections · in 5.0 MiB · out 2.0 KiB' });
      assert.deepEqual(await onlineNames(page), ['api', 'db', 'web1', 'web2']);
      const cells = await page.$$eval('#onlineList tr[data-online="db"] td', (tds) => tds.map((td) => td.textContent));
      assert.deepEqual(cells.slice(0, 9), ['dbtcpexpiry 31-12-2099', 'online', 'alice', '10.0.0.5', '0.61.0', '2', '50 B', '20 B', 'solo']);
      assert.equal(await page.textContent('#onlineCount'), '4 proxies');

      // The search narrows by name, user or address.
      await page.fill('#searchOnline', 'WEB');
      await waitOnline(page, ['web1', 'web2']);
      assert.equal(await page.textContent('#onlineCount'), '2 of 4 match');
      await page.fill('#searchOnline', '10.0.0.6');
      await waitOnline(page, ['api', 'web2']);
      await page.fill('#searchOnline', 'nothing');
      await page.waitForSelector('#onlineList tr[data-search-no-match]');
      await page.fill('#searchOnline', '');
      await waitOnline(page, ['api', 'db', 'web1', 'web2']);

      // A column's button orders by it, again the other way round.
      await page.click('.data-table-online .sort-btn[data-sort="curConns"]');
      await waitOnline(page, ['web2', 'db', 'web1', 'api']);
      assert.equal(await page.getAttribute('th.col-curConns', 'aria-sort'), 'ascending');
      await page.click('.data-table-online .sort-btn[data-sort="curConns"]');
      await waitOnline(page, ['api', 'web1', 'db', 'web2']);
      await page.click('.data-table-online .sort-btn[data-sort="todayTrafficIn"]');
      await waitOnline(page, ['web2', 'db', 'api', 'web1']);
      // The order holds while searching.
      await page.fill('#searchOnline', 'w');
      await waitOnline(page, ['web2', 'web1']);
      await page.fill('#searchOnline', '');

      // Block from a row: the name is on the block list, the row says so.
      await expectMsg(page, 'onlineMsg', 'Blocked web1', true, () => page.click('#onlineList tr[data-online="web1"] .btn-online-block'));
      assert.deepEqual((await apiState(plugin)).names, ['web1']);
      await page.waitForSelector('#onlineList tr[data-online="web1"] .tag-blocked');
      assert.equal(await page.locator('#onlineList tr[data-online="web1"] .btn-online-block').count(), 0);
      await page.waitForSelector('#list tr[data-block="web1"]');
      // Kill and Cut off ask first, then send the row's proxy and user; their
      // outcome is a notice (here refusals: the dashboard knows no such proxy
      // by name, bob is not a listed user).
      const actions = [
        ['web2', '.btn-online-kill', '/api/kill', { name: 'web2' }],
        ['api', '.btn-online-cut', '/api/users/kill', { name: 'bob' }],
      ];
      for (const [row, button, route, body] of actions) {
        await page.click(`#onlineList tr[data-online="${row}"] ${button}`);
        await page.waitForSelector('#confirmModal.is-open');
        assert.equal(await page.textContent('#confirmModalDetail'), body.name);
        await page.click('#confirmModalOk');
        await page.waitForSelector(`#notices .notice[data-name="${body.name}"]:is(.ok, .err)`);
        assert.deepEqual(apiCalls(requests, route, 'POST').map((r) => JSON.parse(r.body)), [body]);
      }

      // Set expiry fills the expiry list's add form.
      await page.click('#onlineList tr[data-online="db"] .btn-online-expiry');
      assert.equal(await page.inputValue('#expiryName'), 'db');
      assert.equal(await page.inputValue('#expiryDate'), '31-12-2099');

      // The traffic chart, today last: the dashboard's list starts with today.
      dash.set('/api/traffic/api', { body: { name: 'api', trafficIn: [7000, 0, 0, 0, 0, 0, 1000], trafficOut: [0, 0, 0, 0, 0, 0, 3500] } });
      await page.click('#onlineList tr[data-online="api"] .online-name');
      await page.waitForSelector('#onlineTrafficChart svg rect.bar');
      const bars = await page.$$eval('#onlineTrafficChart rect.bar', (rs) => rs.map((r) => ({
        cls: r.getAttribute('class'), h: Number(r.getAttribute('height')) })));
      assert.equal(bars.length, 14, 'in and out for 7 days');
      const ins = bars.filter((x) => x.cls === 'bar bar-in').map((x) => x.h);
      const outs = bars.filter((x) => x.cls === 'bar bar-out').map((x) => x.h);
      assert.ok(ins[6] > 0 && ins[6] === Math.max(...ins, ...outs), `today's in is the highest: ${ins}`);
      assert.ok(ins[0] > 0 && Math.abs(ins[0] / ins[6] - 1 / 7) < 0.01, 'six days ago: a seventh of today');
      assert.ok(outs[0] > 0 && Math.abs(outs[0] / ins[6] - 0.5) < 0.01);
      assert.deepEqual(ins.slice(1, 6), [0, 0, 0, 0, 0]);
      assert.equal(await page.textContent('#onlineTrafficTitle'), 'Traffic of api, last 7 days');
      assert.deepEqual(await page.$$eval('#onlineTrafficLegend li', (ls) => ls.map((l) => l.textContent)), ['In 7.8 KiB', 'Out 3.4 KiB']);
      assert.ok(dash.requests.some((r) => r.url === '/api/traffic/api'));
      await page.locator('#online').screenshot({ path: path.join(screenshotDir, 'online-card.png') });
      // A proxy the dashboard does not know: the reply's error in the chart's place.
      await page.click('#onlineList tr[data-online="db"] .online-name');
      await page.waitForFunction(() => document.querySelector('#onlineTrafficChart .online-error')?.textContent === 'Proxy not found');
      await page.click('#onlineTrafficClose');
      assert.equal(await page.isVisible('#onlineTraffic'), false);

      // refreshOnline() reads the live data again and keeps the search and an
      // open chart: a proxy that came up meanwhile joins the rows.
      await page.click('#onlineList tr[data-online="api"] .online-name');
      await page.waitForSelector('#onlineTrafficChart svg');
      await page.click('.data-table-online .sort-btn[data-sort="name"]');
      await page.fill('#searchOnline', 'web');
      await waitOnline(page, ['web1', 'web2']);
      dash.set('/api/proxy/tcp', { body: { proxies: [...PROXIES, proxy('web3', 'c2')] } });
      await waitFor('the poll with web3', async () => (await get(plugin.url, '/api/live?q=web3')).json.proxies.length === 1, 15000);
      await page.evaluate(() => refreshOnline());
      await waitOnline(page, ['web1', 'web2', 'web3']);
      assert.equal(await page.inputValue('#searchOnline'), 'web');
      assert.equal(await page.textContent('#onlineCount'), '3 of 5 match');
      assert.equal(await page.isVisible('#onlineTrafficChart svg'), true, 'the chart stays open');
    });
  } finally {
    await dash.close();
  }
});

// The plugin keeps at most 50,000 rows per instance, so 100,000 rows are a
// fleet's; the page's api/live requests are answered here from 100,000
// generated rows, a page at a time as the plugin pages them (limit, cursor).
function fleetRows(n) {
  const rows = new Array(n);
  for (let i = 0; i < n; i++) {
    const name = 'p' + String(i).padStart(6, '0');
    rows[i] = { name, type: 'tcp', status: 'online', user: 'u' + (i % 100), clientIP: '10.1.' + (i >> 8 & 255) + '.' + (i & 255),
      version: '0.61.0', curConns: i % 7, todayTrafficIn: i, todayTrafficOut: n - i,
      instance: i % 2 ? 'host-b' : 'host-a', blocked: false, expiry: null };
  }
  return rows;
}

test('100,000 rows: only a window of them in the page, scrolling and searching answer', T, async () => {
  const N = 100000;
  const rows = fleetRows(N);
  const instances = ['host-a', 'host-b'].map((instance) => ({ instance, state: 'ok', reason: '', error: '', age: 1,
    server: { version: '0.61.1', bindPort: 7000, totalTrafficIn: 1, totalTrafficOut: 1, curConns: 1, clientCounts: 1, proxyTypeCount: { tcp: N / 2 } },
    proxies: N / 2, clients: 1, dropped: 0 }));
  await withControlPage(browser, { open: false, viewport: { width: 1280, height: 900 } }, async ({ plugin, page, context }) => {
    await context.route(/\/api\/live\?/, (route) => {
      const u = new URL(route.request().url());
      const limit = Math.min(Number(u.searchParams.get('limit') || 100), 1000);
      const from = u.searchParams.get('cursor') ? Number(u.searchParams.get('cursor')) : 0;
      return route.fulfill({ json: { instances, proxies: rows.slice(from, from + limit), interval: 10,
        next: from + limit < N ? String(from + limit) : null } });
    });
    // When the first reply of api/live has been read and when the first rows
    // are in the page, from the start of the navigation.
    await page.addInitScript(() => {
      const read = Response.prototype.json;
      Response.prototype.json = function () {
        const live = new URL(this.url).pathname.endsWith('/api/live');
        return read.call(this).then((v) => {
          if (live && window.__liveRead === undefined) window.__liveRead = performance.now();
          return v;
        });
      };
      new MutationObserver((_, seen) => {
        if (!document.querySelector('#onlineList tr.online-row')) return;
        window.__firstRows = performance.now();
        seen.disconnect();
      }).observe(document, { childList: true, subtree: true });
    });
    const started = Date.now();
    await page.goto(plugin.url + '/#online');
    await page.waitForSelector('#onlineList tr.online-row');
    const [liveRead, firstRows] = await page.evaluate(() => [window.__liveRead, window.__firstRows]);
    // Once the policy lists are in (they redraw the badges), the rows in view
    // stay the same elements while the other pages come in.
    for (const sel of ['#list tr', '#expiryList tr']) await page.waitForSelector(sel);
    const loading = await page.evaluate(() => {
      window.__firstRow = document.querySelector('#onlineList tr.online-row');
      return document.getElementById('onlineProgress').textContent;
    });
    assert.match(loading, /^Loading [\d,]+ of 100,000/);
    await page.waitForFunction(() => document.getElementById('onlineCount').textContent === '100,000 proxies', null, { timeout: 60000 });
    const allRows = Date.now() - started;
    assert.equal(await page.evaluate(() => window.__firstRow.isConnected), true, 'the first row kept');
    const domRows = () => page.$$eval('#onlineList tr.online-row', (rs) => rs.length);
    assert.ok(await domRows() < 100, `a window of rows: ${await domRows()}`);
    assert.deepEqual((await onlineNames(page)).slice(0, 3), ['p000000', 'p000001', 'p000002']);

    // Scrolled to the middle and to the end: the rows there, still a window.
    const scrollTo = (where) => page.evaluate((w) => {
      const box = document.getElementById('onlineScroll');
      box.scrollTop = w === 'end' ? box.scrollHeight : box.scrollHeight / 2;
    }, where);
    await scrollTo('middle');
    await page.waitForSelector('#onlineList tr[data-online="p050000"]');
    assert.ok(await domRows() < 100);
    await scrollTo('end');
    await page.waitForSelector('#onlineList tr[data-online="p099999"]');
    const lastRow = await page.evaluate(() => {
      const box = document.getElementById('onlineScroll').getBoundingClientRect();
      const r = document.querySelector('#onlineList tr[data-online="p099999"]').getBoundingClientRect();
      return { inBox: r.bottom <= box.bottom + 1 && r.top >= box.top, next: document.querySelector('#onlineList tr[data-online="p099999"]').nextElementSibling };
    });
    assert.deepEqual(lastRow, { inBox: true, next: null }, 'the last row at the end of the box');

    // A search and a sort over all of them, timed in the page.
    const timed = (fn, arg) => page.evaluate(([f, a]) => {
      const t0 = performance.now();
      if (f === 'search') {
        const field = document.getElementById('searchOnline');
        field.value = a;
        field.dispatchEvent(new Event('input'));
      } else {
        document.querySelector('.data-table-online .sort-btn[data-sort="' + a + '"]').click();
      }
      return performance.now() - t0;
    }, [fn, arg]);
    const search = await timed('search', 'p09999');
    await waitOnline(page, ['p099990', 'p099991', 'p099992', 'p099993', 'p099994', 'p099995', 'p099996', 'p099997', 'p099998', 'p099999']);
    assert.equal(await page.textContent('#onlineCount'), '10 of 100,000 match');
    const clear = await timed('search', '');
    await page.waitForFunction(() => document.getElementById('onlineCount').textContent === '100,000 proxies');
    // A new order starts at its top.
    await scrollTo('middle');
    await page.waitForSelector('#onlineList tr[data-online="p050000"]');
    const sort = await timed('sort', 'todayTrafficOut');
    await page.waitForFunction(() => document.querySelector('#onlineList tr.online-row')?.getAttribute('data-online') === 'p099999');
    assert.ok(await domRows() < 100);
    await screenshot(page, 'online-100000.png');
    console.log(`# 100,000 rows: first rows ${Math.round(firstRows)} ms after the navigation began, ` +
      `${Math.round(firstRows - liveRead)} ms after the first reply was read, all read after ${allRows} ms; ` +
      `search ${search.toFixed(1)} ms, search cleared ${clear.toFixed(1)} ms, sort ${sort.toFixed(1)} ms`);
  });
});

test('a live load that fails is shown as a failure, never as an empty list', T, async () => {
  const replies = [
    [{ status: 404, contentType: 'text/html', body: '<html><body>404 Not Found</body></html>' }, 'Unexpected reply (HTTP 404)'],
    [{ status: 200, contentType: 'application/json', body: '{"ok":true}' }, 'Failed to load the live data'],
  ];
  for (const [reply, why] of replies) {
    await withControlPage(browser, { open: false }, async ({ plugin, page }) => {
      await page.route(/\/api\/live\?/, (route) => route.fulfill(reply));
      await page.goto(plugin.url + '/');
      await page.waitForSelector('#onlineList td.load-error');
      assert.equal(await page.textContent('#onlineList td.load-error'), 'Failed to load the live data');
      assert.deepEqual(await page.$eval('#onlineMsg', (m) => [m.textContent, m.className]), [why, 'msg err']);
      assert.equal(await page.textContent('#onlineCount'), '');
    });
  }
});
