// Browser tests of how the control page shows its two lists against the real
// plugin (sign-in off): the state next to each expiry date against a fixed
// "today" in the browser's own time zone, the entry counts in the section
// headings under a search, both tables at 400 px with long names, and lists
// of 10,000 entries that load and filter by rendering only what is in view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  withControlPage, launchBrowser, expectMsg, tableRows, visibleNames, waitForRows, screenshot,
} from './harness.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// 20:00 UTC on 9 March 2026 is 09:00 on 10 March 2026 in Auckland (UTC+13), so
// a page that took the UTC date instead of the local one would be a day off.
const NOW = Date.parse('2026-03-09T20:00:00Z');
const AUCKLAND = { width: 1280, height: 900, timezoneId: 'Pacific/Auckland' };

const expiryCell = (page, name) => page.evaluate((n) => {
  const row = Array.from(document.querySelectorAll('#expiryList tr')).find((r) => r.getAttribute('data-expiry') === n);
  const cell = row.querySelector('td.expiry-col');
  const state = cell.querySelector('.expiry-state');
  return {
    date: cell.querySelector('.expiry-date')?.textContent,
    state: state ? state.textContent : null,
    colour: state ? getComputedStyle(state).color : null,
    background: state ? getComputedStyle(state).backgroundColor : null,
  };
}, name);

const DANGER = ['rgb(251, 113, 133)', 'rgba(251, 113, 133, 0.12)'];
const WARN = ['rgb(251, 191, 36)', 'rgba(251, 191, 36, 0.1)'];
// The last 7 days before a date stand out: solid amber.
const URGENT = ['rgb(26, 18, 4)', 'rgb(251, 191, 36)'];

test('each expiry date shows its state against the local date of the browser', T, async () => {
  const cases = [
    ['long-gone', '01-01-2020', 'expired', DANGER],
    ['yesterday', '09-03-2026', 'expired', DANGER],
    ['today', '10-03-2026', 'expired', DANGER],
    ['tomorrow', '11-03-2026', 'expires in 1 day', URGENT],
    ['in-two', '12-03-2026', 'expires in 2 days', URGENT],
    ['in-seven', '17-03-2026', 'expires in 7 days', URGENT],
    ['in-eight', '18-03-2026', 'expires in 8 days', WARN],
    // 30 days on, across the end of New Zealand's summer time on 5 April.
    ['in-thirty', '09-04-2026', 'expires in 30 days', WARN],
    ['in-thirty-one', '10-04-2026', null, null],
    ['next-leap-day', '29-02-2028', null, null],
  ];
  await withControlPage(browser, {
    state: { expiry: cases.map(([name, date]) => [name, date]) }, viewport: AUCKLAND, now: NOW,
  }, async ({ page }) => {
    assert.equal(await page.evaluate(() => new Date().toString().slice(0, 15)), 'Tue Mar 10 2026', 'clock set');
    for (const [name, date, state, colours] of cases) {
      const got = await expiryCell(page, name);
      assert.equal(got.date, date, `${name}: date shown`);
      assert.equal(got.state, state, `${name}: state`);
      if (colours) assert.deepEqual([got.colour, got.background], colours, `${name}: colours`);
    }
    await screenshot(page, 'expiry-states-1280.png');
    // The state is not searched: "expired" matches no name or date.
    await page.fill('#searchExpiry', 'expire');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), []);
    await page.fill('#searchExpiry', '03-2026');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'),
      ['in-eight', 'in-seven', 'in-two', 'today', 'tomorrow', 'yesterday']);
  });
});

test('an added or updated entry gets the state of its new date', T, async () => {
  await withControlPage(browser, { state: { expiry: [['web', '01-01-2031']] }, viewport: AUCKLAND, now: NOW },
    async ({ page }) => {
      assert.equal((await expiryCell(page, 'web')).state, null);
      await expectMsg(page, 'expiryMsg', 'Added', true, async () => {
        await page.fill('#expiryName', 'db');
        await page.fill('#expiryDate', '15-03-2026');
        await page.click('#addExpiry');
      });
      await waitForRows(page, 'expiryList', 'data-expiry', ['db', 'web']);
      assert.equal((await expiryCell(page, 'db')).state, 'expires in 5 days');

      await page.click('#expiryList tr[data-expiry="web"] .btn-edit-expiry');
      await expectMsg(page, 'expiryMsg', 'Updated', true, async () => {
        await page.fill('#expiryList tr[data-expiry="web"] input >> nth=1', '01-03-2026');
        await page.click('#expiryList tr[data-expiry="web"] button[title="Save"]');
      });
      await page.waitForFunction(() => !document.querySelector('#expiryList input'));
      assert.equal((await expiryCell(page, 'web')).state, 'expired');
    });
});

const counts = (page) => page.evaluate(() => [
  document.getElementById('blockCount').textContent,
  document.getElementById('expiryCount').textContent,
]);

test('section headings count the entries and the matches of the search', T, async () => {
  const state = {
    names: ['alpha', 'beta', 'gamma-a'],
    expiry: [['alpha', '01-01-2030'], ['web', '02-02-2031']],
  };
  await withControlPage(browser, { state }, async ({ page }) => {
    assert.deepEqual(await page.$$eval('main > section > h2', (hs) => hs.map((h) => h.firstChild.textContent.trim())),
      ['Activity', 'Online now', 'Block list', 'Access policy', 'Expiry dates', 'Users', 'Notifications']);
    assert.equal(await page.isVisible('#policy > h2 >> .section-count'), false, 'access policy has no count');
    assert.deepEqual(await counts(page), ['3 entries', '2 entries']);

    await page.fill('#searchBlock', 'A');
    assert.deepEqual(await counts(page), ['3 of 3 match', '2 entries']);
    await page.fill('#searchBlock', ' gam ');
    assert.deepEqual(await counts(page), ['1 of 3 match', '2 entries']);
    await page.fill('#searchBlock', 'zzz');
    assert.deepEqual(await counts(page), ['0 of 3 match', '2 entries']);

    await page.fill('#searchExpiry', '2031');
    assert.deepEqual(await counts(page), ['0 of 3 match', '1 of 2 match']);

    // A reload (after an add) keeps the search and counts the new list.
    await page.fill('#searchBlock', 'a');
    await expectMsg(page, 'addMsg', 'Added', true, async () => {
      await page.fill('#name', 'zeta');
      await page.click('#add');
    });
    await waitForRows(page, 'list', 'data-block', ['alpha', 'beta', 'gamma-a', 'zeta']);
    assert.deepEqual(await counts(page), ['4 of 4 match', '1 of 2 match']);
    await page.fill('#searchBlock', '');
    await page.fill('#searchExpiry', '');
    assert.deepEqual(await counts(page), ['4 entries', '2 entries']);
  });

  await withControlPage(browser, { state: { names: ['only'] } }, async ({ page }) => {
    assert.deepEqual(await counts(page), ['1 entry', '0 entries']);
    await page.fill('#searchExpiry', 'x');
    assert.deepEqual(await counts(page), ['1 entry', '0 of 0 match']);
  });
});

test('at 400 px both tables show long proxy names whole', T, async () => {
  const long = [
    'contractor-vpn-with-a-rather-long-name-for-the-eu-office',
    'svc.internal.example-customer.backup-replication-01',
    'x'.repeat(64),
  ];
  const state = {
    names: [...long, 'nas'],
    expiry: [[long[0], '10-03-2026'], [long[1], '20-03-2026'], [long[2], '31-12-2030'], ['nas', '01-03-2026']],
  };
  await withControlPage(browser, { state, viewport: { width: 400, height: 900, timezoneId: 'UTC' }, now: NOW },
    async ({ page }) => {
      // Every name cell holds its whole name without clipping, and is wide
      // enough for a good run of characters on each line.
      const cells = await page.evaluate(() => {
        const mono = document.createElement('span');
        mono.style.cssText = 'font: .85rem "JetBrains Mono", ui-monospace, monospace; position: absolute';
        mono.textContent = 'x'.repeat(10);
        document.body.appendChild(mono);
        const charWidth = mono.getBoundingClientRect().width / 10;
        mono.remove();
        return Array.from(document.querySelectorAll('#list td.name, #expiryList td.name')).map((td) => ({
          table: td.closest('tbody').id,
          text: td.textContent,
          clipped: td.scrollWidth > td.clientWidth + 1,
          charsPerLine: Math.floor((td.clientWidth - 24) / charWidth),
          right: td.getBoundingClientRect().right,
        }));
      });
      assert.equal(cells.length, 8);
      for (const c of cells) {
        assert.equal(c.clipped, false, `${c.table}: ${c.text} is not clipped`);
        assert.ok(c.right <= 400, `${c.table}: ${c.text} inside the viewport`);
        assert.ok(c.charsPerLine >= 14, `${c.table}: ${c.text} gets ${c.charsPerLine} characters a line`);
      }
      // Expiry rows are stacked: the name has the row's full width, the date
      // with its state and the buttons share the line below it.
      const row = await page.evaluate(() => {
        const tr = document.querySelector('#expiryList tr');
        const r = (el) => el.getBoundingClientRect();
        const [name, date, actions] = Array.from(tr.cells).map(r);
        return { tr: r(tr), name, date, actions, state: tr.querySelector('.expiry-state').textContent };
      });
      assert.ok(row.name.width >= row.tr.width - 2, 'name spans the row');
      assert.ok(row.date.top >= row.name.bottom - 1 && row.actions.top >= row.name.bottom - 1, 'date and buttons below the name');
      assert.equal(row.state, 'expires in 1 day', 'in UTC, 10 March is tomorrow');
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 400, 'no sideways scrolling');
      await screenshot(page, 'lists-400.png');

      // Edit rows in the narrow layout.
      await page.click(`#expiryList tr[data-expiry="${long[1]}"] .btn-edit-expiry`);
      await page.click('#list tr[data-block="nas"] .btn-edit-block');
      const fields = await page.evaluate(() => Array.from(document.querySelectorAll('#expiryList input, #list input'))
        .map((i) => i.getBoundingClientRect().width));
      for (const w of fields) assert.ok(w >= 100, `edit field ${w}px wide`);
      await screenshot(page, 'lists-400-editing.png');
    });
});

// 10,000 names and dates, seeded through the files.
function bigPolicy() {
  const names = [];
  const expiry = {};
  for (let i = 0; i < 10000; i++) {
    const id = String(i).padStart(5, '0');
    names.push(`proxy-${id}`);
    expiry[`host-${id}`] = `${String(1 + (i % 28)).padStart(2, '0')}-${String(1 + (i % 12)).padStart(2, '0')}-${2030 + (i % 5)}`;
  }
  return { names, expiry };
}

const dataRows = (page, tbodyId, attr) => page.evaluate(([id, a]) =>
  Array.from(document.getElementById(id).rows).filter((r) => r.hasAttribute(a)).map((r) => r.getAttribute(a)),
[tbodyId, attr]);

test('10,000 entries a list: only rows near the view are built, the search covers them all', T, async () => {
  const policy = bigPolicy();
  await withControlPage(browser, { files: policy }, async ({ page }) => {
    assert.deepEqual(await counts(page), ['10,000 entries', '10,000 entries']);
    const start = await dataRows(page, 'list', 'data-block');
    assert.ok(start.length >= 10 && start.length <= 500, `${start.length} block rows in the table at start`);
    assert.deepEqual(start, policy.names.slice(0, start.length), 'the first entries, in order');
    const startExpiry = await dataRows(page, 'expiryList', 'data-expiry');
    assert.ok(startExpiry.length <= 500, `${startExpiry.length} expiry rows at start`);

    // Typed key by key, as an operator does; each keystroke filters.
    await page.click('#searchBlock');
    await page.keyboard.type('proxy-0999');
    assert.deepEqual(await counts(page), ['10 of 10,000 match', '10,000 entries']);
    assert.deepEqual(await visibleNames(page, 'list', 'block'),
      Array.from({ length: 10 }, (_, i) => `proxy-0999${i}`));
    await page.keyboard.type('9');
    assert.deepEqual(await visibleNames(page, 'list', 'block'), ['proxy-09999']);
    // The last entry of the list is found although its row was never built.
    await page.fill('#searchBlock', 'PROXY-09999');
    assert.deepEqual(await visibleNames(page, 'list', 'block'), ['proxy-09999']);

    // A query matching thousands builds one chunk, and scrolling down brings
    // the next ones, in order.
    await page.fill('#searchBlock', '7');
    const matching = policy.names.filter((n) => n.includes('7'));
    assert.deepEqual(await counts(page), [`${matching.length.toLocaleString('en-US')} of 10,000 match`, '10,000 entries']);
    const first = await dataRows(page, 'list', 'data-block');
    assert.ok(first.length < matching.length && first.length <= 500, `${first.length} rows built for ${matching.length}`);
    assert.deepEqual(first, matching.slice(0, first.length));
    await page.evaluate(() => document.getElementById('list').closest('.card').scrollIntoView({ block: 'end' }));
    await page.waitForFunction((n) => document.querySelectorAll('#list tr[data-block]').length > n, first.length);
    const more = await dataRows(page, 'list', 'data-block');
    assert.deepEqual(more, matching.slice(0, more.length));

    // The expiry search over names and dates of all 10,000 entries.
    const entries = Object.entries(policy.expiry).sort(([a], [b]) => (a < b ? -1 : 1));
    await page.fill('#searchExpiry', '28-12-2034');
    const want = entries.filter(([n, d]) => n.includes('28-12-2034') || d.includes('28-12-2034')).map(([n]) => n);
    assert.ok(want.length > 0);
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), want);
    assert.deepEqual((await counts(page))[1], `${want.length} of 10,000 match`);

    // A row in edit mode keeps its typed text while the search hides and shows it.
    await page.fill('#searchExpiry', 'host-00042');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), ['host-00042']);
    // The click goes to the button itself, not to a point on the screen: the
    // block list above may still be growing after the scroll, and would move
    // the row from under the pointer.
    await page.locator('#expiryList tr[data-expiry="host-00042"] .btn-edit-expiry').dispatchEvent('click');
    await page.fill('#expiryList tr[data-expiry="host-00042"] input >> nth=1', 'typed');
    await page.fill('#searchExpiry', 'host-00043');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), ['host-00043']);
    await page.fill('#searchExpiry', 'host-00042');
    assert.equal(await page.inputValue('#expiryList tr[data-expiry="host-00042"] input >> nth=1'), 'typed');

    const rows = await tableRows(page, 'expiryList');
    assert.equal(rows.filter((r) => r.noMatch).length, 0);
  });
});
