// Browser tests of the activity section and the expiry list's sorting and
// filters against the real plugin (sign-in off): the chart draws stacked bars
// for a scripted series in both ranges, the expiry list sorts by date and
// filters expired and soon-expiring entries, a seen proxy's Block button blocks
// the name for the hook, and the allowlist-only switch warns about exactly the
// seen names without an expiry entry and asks before it goes on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  withControlPage, launchBrowser, openControlPage, expectMsg, visibleNames, apiCalls, apiState, screenshot,
} from './harness.mjs';
import { hook, sleep } from '../blackbox/lib.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const MINUTE = 60000;
const NOW = Date.parse('2026-03-10T12:00:30Z');

// A reply of api/activity with the given values: { result: { minutesAgo: n } }.
function scripted(values, names = []) {
  const start = Math.floor(NOW / MINUTE) * MINUTE - 1439 * MINUTE;
  const series = { start, step: MINUTE };
  for (const r of ['allowed', 'blocked', 'expired', 'invalid_json', 'not_allowed']) {
    series[r] = new Array(1440).fill(0);
    for (const [ago, n] of Object.entries(values[r] || {})) series[r][1439 - Number(ago)] = n;
  }
  return { matched: names.length, names, now: NOW, seen: names.length, series, unrecorded: 0 };
}

const bars = (page) => page.$$eval('#activityChart rect.bar', (rs) => rs.map((r) => ({
  result: r.getAttribute('class').replace('bar bar-', ''),
  minute: Number(r.getAttribute('data-minute')),
  y: Number(r.getAttribute('y')),
  height: Number(r.getAttribute('height')),
  fill: getComputedStyle(r).fill,
})));
// The On / Off text beside the switch.
const stateText = (page) => page.$eval('#allowlistState', (e) => getComputedStyle(e, '::after').content.replace(/"/g, ''));
const legend = (page) => page.$$eval('#chartLegend li', (ls) => ls.map((l) => l.textContent));

test('the chart stacks the scripted decisions per minute, for the last hour and the last day', T, async () => {
  const reply = scripted({
    allowed: { 0: 10, 1: 4, 100: 20 },
    blocked: { 0: 5 },
    expired: { 9: 2 },
    not_allowed: { 39: 1 },
    invalid_json: { 0: 7 },
  });
  await withControlPage(browser, { open: false, now: NOW }, async ({ plugin, page, context }) => {
    await context.route('**/api/activity*', (route) => route.fulfill({ json: reply }));
    await page.goto(plugin.url + '/');
    await page.waitForSelector('#activityChart rect.bar');
    const hour = await bars(page);
    const at = (result, minute) => hour.find((b) => b.result === result && b.minute === minute);
    assert.deepEqual(hour.map((b) => `${b.result}@${b.minute}`).sort(),
      ['allowed@58', 'allowed@59', 'blocked@59', 'expired@50', 'invalid_json@59', 'not_allowed@20']);
    // Heights in proportion, blocked stacked on top of allowed in the same minute.
    assert.ok(Math.abs(at('allowed', 59).height - 2 * at('blocked', 59).height) < 0.05, 'heights in proportion');
    assert.ok(Math.abs(at('allowed', 59).height / at('allowed', 58).height - 2.5) < 0.01);
    assert.ok(Math.abs(at('blocked', 59).y + at('blocked', 59).height - at('allowed', 59).y) < 0.05, 'stacked');
    // Invalid JSON, refused like the metrics count it, stacked on top.
    assert.ok(Math.abs(at('invalid_json', 59).y + at('invalid_json', 59).height - at('blocked', 59).y) < 0.05, 'stacked on top');
    // The five results in five colours of the page.
    const fills = ['allowed', 'blocked', 'expired', 'not_allowed', 'invalid_json'].map((r) => hour.find((b) => b.result === r).fill);
    assert.equal(new Set(fills).size, 5, `distinct colours ${fills}`);
    assert.deepEqual(fills.slice(0, 3), ['rgb(45, 212, 191)', 'rgb(251, 113, 133)', 'rgb(251, 191, 36)']);
    assert.deepEqual(await legend(page), ['Allowed 14', 'Blocked 5', 'Expired 2', 'Not allowed 1', 'Invalid JSON 7']);
    assert.equal(await page.getAttribute('#range1h', 'aria-pressed'), 'true');

    await page.click('#range24h');
    await page.waitForFunction(() => document.querySelectorAll('#activityChart rect.bar').length === 7);
    const day = await bars(page);
    assert.ok(day.some((b) => b.result === 'allowed' && b.minute === 1339), 'the bar of 100 minutes ago');
    assert.deepEqual(await legend(page), ['Allowed 34', 'Blocked 5', 'Expired 2', 'Not allowed 1', 'Invalid JSON 7']);
    // At 400 px the chart fits the card.
    await page.setViewportSize({ width: 400, height: 900 });
    await page.waitForFunction(() => document.querySelector('#activityChart svg').getBoundingClientRect().right <= 400);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 400, 'no sideways scrolling');
    await screenshot(page, 'activity-chart-400.png');
  });

  // An empty series draws no bars and says so; a reply without the expected
  // shape shows an error instead of a chart.
  await withControlPage(browser, { open: false, now: NOW }, async ({ plugin, page, context }) => {
    await context.route('**/api/activity*', (route) => route.fulfill({ json: scripted({}) }));
    await page.goto(plugin.url + '/');
    await page.waitForSelector('#activityChart .chart-empty');
    assert.equal(await page.textContent('#activityChart .chart-empty'), 'No decisions in the last hour');
    assert.equal((await bars(page)).length, 0);
    await context.unroute('**/api/activity*');
    await context.route('**/api/activity*', (route) => route.fulfill({ status: 500, body: 'oops' }));
    await expectMsg(page, 'activityMsg', 'Unexpected reply (HTTP 500)', false, () => page.click('#refreshActivity'));
    // The message comes first; the table shows the failure once the load has ended.
    await page.waitForSelector('#seenList td.load-error');
    assert.equal(await page.textContent('#seenList td.load-error'), 'Failed to load the seen proxies');
    await context.unroute('**/api/activity*');
    await context.route('**/api/activity*', (route) => route.fulfill({ json: { names: [] } }));
    await expectMsg(page, 'activityMsg', 'Unexpected reply to the activity request', false, () => page.click('#refreshActivity'));
  });
});

test('the expiry list sorts by date and filters expired and soon-expiring entries', T, async () => {
  // 10 March 2026 in UTC.
  const entries = [
    ['alpha', '01-06-2026'], ['bravo', '09-03-2026'], ['charlie', '10-03-2026'], ['delta', '11-03-2026'],
    ['echo', '17-03-2026'], ['foxtrot', '18-03-2026'], ['golf', '08-04-2026'], ['hotel', '01-01-2020'],
  ];
  await withControlPage(browser, { state: { expiry: entries }, now: NOW, viewport: { width: 1280, height: 900, timezoneId: 'UTC' } },
    async ({ page }) => {
      const shown = () => visibleNames(page, 'expiryList', 'expiry');
      assert.deepEqual(await shown(), entries.map(([n]) => n).sort());
      await page.selectOption('#expirySort', 'date');
      assert.deepEqual(await shown(), ['hotel', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'alpha']);
      await page.selectOption('#expiryShow', 'expired');
      assert.deepEqual(await shown(), ['hotel', 'bravo', 'charlie']);
      assert.equal(await page.textContent('#expiryCount'), '3 of 8 match');
      await page.selectOption('#expiryShow', 'week');
      assert.deepEqual(await shown(), ['delta', 'echo']);
      await page.selectOption('#expiryShow', 'month');
      assert.deepEqual(await shown(), ['delta', 'echo', 'foxtrot', 'golf']);
      // The search narrows further; by name again keeps the filter.
      await page.fill('#searchExpiry', 'o');
      assert.deepEqual(await shown(), ['echo', 'foxtrot', 'golf']);
      await page.selectOption('#expirySort', 'name');
      assert.deepEqual(await shown(), ['echo', 'foxtrot', 'golf']);
      await page.fill('#searchExpiry', 'zzz');
      assert.deepEqual(await page.$$eval('#expiryList tr[data-search-no-match]', (r) => r.length), 1);
      await page.fill('#searchExpiry', '');
      await page.selectOption('#expiryShow', 'all');
      assert.equal(await page.textContent('#expiryCount'), '8 entries');

      // The last 7 days stand out from the rest of the 30.
      const badge = (name) => page.$eval(`#expiryList tr[data-expiry="${name}"] .expiry-state`,
        (b) => [b.textContent, getComputedStyle(b).backgroundColor]);
      assert.deepEqual(await badge('echo'), ['expires in 7 days', 'rgb(251, 191, 36)']);
      assert.deepEqual(await badge('foxtrot'), ['expires in 8 days', 'rgba(251, 191, 36, 0.1)']);
      // A name cut short in its cell can be read whole.
      assert.equal(await page.getAttribute('#expiryList tr[data-expiry="alpha"] td.name', 'title'), 'alpha');
      assert.match(await page.textContent('#expiry .card .hint >> nth=0'), /From this date \(DD-MM-YYYY\), 00:00 local time/);
    });
});

test('Block on a seen proxy blocks it for the hook; Set expiry fills the add form', T, async () => {
  await withControlPage(browser, { open: false, state: { expiry: [['db', '01-01-2099']] } }, async ({ plugin, page }) => {
    assert.equal((await hook(plugin.url, 'web')).json.reject, false);
    await hook(plugin.url, 'db', 'NewProxy');
    // The tags of the seen rows come from the block and expiry lists, which
    // load on their own: all start-up loads are in before the rows are read.
    await openControlPage(page, plugin);
    await page.waitForSelector('#seenList tr[data-seen="web"] .btn-seen-block');
    const row = (n) => `#seenList tr[data-seen="${n}"]`;
    assert.deepEqual(await page.$$eval('#seenList tr[data-seen]', (rs) => rs.map((r) => r.getAttribute('data-seen'))), ['db', 'web']);
    assert.match(await page.textContent(`${row('web')} td.seen-last`), /^allowed\s*just now$/);
    assert.equal(await page.textContent(`${row('web')} td.seen-counts`), '1 allowed');
    assert.equal(await page.textContent(`${row('db')} .tag-expiry`), 'expiry 01-01-2099');

    await expectMsg(page, 'seenMsg', 'Blocked web', true, () => page.click(`${row('web')} .btn-seen-block`));
    await page.waitForSelector(`${row('web')} .tag-blocked`);
    assert.equal(await page.$(`${row('web')} .btn-seen-block`), null, 'no Block button once blocked');
    assert.deepEqual((await apiState(plugin)).names, ['web']);
    assert.equal((await hook(plugin.url, 'web')).json.reject_reason, 'Proxy Blocked');
    await page.waitForSelector('#list tr[data-block="web"]');

    // At 400 px a row stacks: the whole name, then its decision and counts,
    // then the buttons, without sideways scrolling.
    await page.setViewportSize({ width: 400, height: 900 });
    const cells = await page.$$eval(`${row('db')} td`, (tds) => tds.map((td) => td.getBoundingClientRect())
      .map((r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom })));
    for (const c of cells) assert.ok(c.right <= 400, `cell inside the viewport: ${JSON.stringify(c)}`);
    assert.ok(cells[1].top >= cells[0].bottom - 1 && cells[3].top >= cells[1].bottom - 1, 'name, decision, buttons stacked');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 400, 'no sideways scrolling');
    await screenshot(page, 'activity-seen-400.png');

    await page.click(`${row('db')} .btn-seen-expiry`);
    assert.equal(await page.inputValue('#expiryName'), 'db');
    assert.equal(await page.inputValue('#expiryDate'), '01-01-2099');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'expiryDate');
  });
});

test('the allowlist-only switch names the seen proxies it would refuse and asks first', T, async () => {
  await withControlPage(browser, { open: false, state: { expiry: [['listed', '01-01-2099'], ['old', '01-01-2020']] } },
    async ({ plugin, page, requests }) => {
      for (const n of ['listed', 'a<b', 'stranger', 'old']) {
        await hook(plugin.url, n);
        // Apart on the millisecond clock, so "last seen" orders them as called.
        await sleep(3);
      }
      // The warning is drawn once the seen names are in and again when the
      // expiry list arrives (which takes names off it): both must be in before
      // it is read, and the switch must show the setting before it is flipped.
      await openControlPage(page, plugin);
      await page.waitForSelector('#allowlistWarn:not([hidden]) span');
      assert.equal(await stateText(page), 'Off');
      assert.equal(await page.textContent('#allowlistWarnText'),
        '2 proxies seen in the last 24 hours have no expiry entry and would be refused if this is turned on:');
      assert.deepEqual(await page.$$eval('#allowlistWarnNames span', (s) => s.map((e) => e.textContent)), ['stranger', 'a<b']);

      // Cancelled: nothing is sent and the switch stays off.
      await page.click('.toggle-label');
      await page.waitForSelector('#confirmModal.is-open');
      assert.equal(await page.textContent('#confirmModalBody'),
        '2 proxies seen in the last 24 hours have no expiry entry and would be refused. Turn it on?');
      assert.equal(await page.textContent('#confirmModalDetail'), 'stranger, a<b');
      await page.click('#confirmModalCancel');
      await page.waitForFunction(() => !document.getElementById('expiryAllowlistOnly').checked);
      assert.equal(await stateText(page), 'Off');
      assert.equal(apiCalls(requests, '/api/settings', 'POST').length, 0);
      assert.equal((await apiState(plugin)).allowlistOnly, false);

      // An expiry entry for one of them takes it off the list.
      await expectMsg(page, 'expiryMsg', 'Added', true, async () => {
        await page.fill('#expiryName', 'stranger');
        await page.fill('#expiryDate', '01-01-2099');
        await page.click('#addExpiry');
      });
      await page.waitForFunction(() => document.querySelectorAll('#allowlistWarnNames span').length === 1);
      assert.equal(await page.textContent('#allowlistWarnText'),
        '1 proxy seen in the last 24 hours has no expiry entry and would be refused if this is turned on:');

      // Confirmed: saved, On, and the warning goes.
      await page.click('.toggle-label');
      await page.waitForSelector('#confirmModal.is-open');
      assert.equal(await page.textContent('#confirmModalDetail'), 'a<b');
      await expectMsg(page, 'settingsMsg', 'Saved', true, () => page.click('#confirmModalOk'));
      assert.equal(await stateText(page), 'On');
      assert.equal(await page.isHidden('#allowlistWarn'), true);
      assert.equal((await apiState(plugin)).allowlistOnly, true);
      assert.equal((await hook(plugin.url, 'a<b')).json.reject_reason, 'Proxy not allowed');

      // Turning it off asks nothing.
      await expectMsg(page, 'settingsMsg', 'Saved', true, () => page.click('.toggle-label'));
      assert.equal(await stateText(page), 'Off');
      assert.equal(await page.isVisible('#confirmModal.is-open'), false);
    });
});

test('with more names than the first request lists, the rest follows page by page for the search and the warning', T, async () => {
  await withControlPage(browser, { open: false }, async ({ plugin, page, requests }) => {
    // More than the first request and one more page list.
    const names = Array.from({ length: 1230 }, (_, i) => `p-${String(i).padStart(4, '0')}`);
    await Promise.all([0, 1, 2, 3, 4].map(async (k) => {
      for (let i = k; i < names.length; i += 5) await hook(plugin.url, names[i]);
    }));
    // One of the oldest names is seen again while the pages are read: it moves
    // ahead of the cursor, out of the pages still to come.
    let renewed = false;
    await page.route('**/api/activity?*after=*', async (route) => {
      if (!renewed) {
        renewed = true;
        await hook(plugin.url, 'p-0000');
      }
      await route.continue();
    });
    await page.goto(plugin.url + '/');
    await page.waitForFunction(() => document.getElementById('seenCount').textContent === '1,230 entries');
    assert.equal(renewed, true);
    const calls = apiCalls(requests, '/api/activity', 'GET').map((r) => new URL(r.url).searchParams);
    // The first names, the pages after them, then the newest page once more
    // for the names seen again meanwhile.
    assert.deepEqual(calls.map((p) => p.get('limit')), ['200', '1000', '1000', '1000']);
    assert.deepEqual(calls.map((p) => p.has('after')), [false, true, true, false]);
    assert.notEqual(calls[1].get('after'), calls[2].get('after'));
    // The least recently seen names are only in the last reply; the renewed
    // one is listed once, among the newest.
    await page.fill('#searchSeen', 'p-000');
    await page.waitForFunction(() => document.querySelectorAll('#seenList tr[data-seen]').length === 10);
    assert.equal(await page.$$eval('#seenList tr[data-seen="p-0000"]', (r) => r.length), 1);
    const warned = await page.$$eval('#allowlistWarnNames span', (s) => s.map((e) => e.textContent));
    assert.equal(warned.length, 200);
    assert.equal(await page.textContent('#allowlistWarnNames em'), 'and 1,030 more');
    assert.match(await page.textContent('#allowlistWarnText'), /^1,230 proxies seen/);
  });
});
