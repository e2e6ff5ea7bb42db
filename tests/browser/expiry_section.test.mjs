// Browser tests of the control page's expiry section against the real plugin
// (sign-in off): adding with its checks, the filter over names and dates,
// editing in place, removal through the confirm dialog and odd names.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  withControlPage, launchBrowser, apiCalls, apiState, expectMsg, tableRows, visibleNames, waitForRows,
  trackRepliesRead, repliesRead, post,
} from './harness.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withPage(expiry, body) {
  await withControlPage(browser, { state: { expiry } }, body);
}

const rowSel = (name) => `#expiryList tr[data-expiry="${name}"]`;

test('empty expiry list shows its empty row whatever the query', T, async () => {
  await withPage([], async ({ page }) => {
    for (const q of ['', '2026']) {
      await page.fill('#searchExpiry', q);
      const rows = await tableRows(page, 'expiryList');
      assert.equal(rows.length, 1);
      assert.deepEqual(rows[0].cells, ['No expiry dates set']);
      assert.equal(rows[0].visible, true);
    }
    assert.equal(await page.getAttribute('#expiryList td.empty', 'colspan'), '3');
  });
});

test('rows show name and date with edit and remove buttons', T, async () => {
  await withPage([['web', '31-12-2030'], ['a<b&"c"', '01-02-2031']], async ({ page }) => {
    const rows = await tableRows(page, 'expiryList');
    assert.deepEqual(rows.map((r) => [r.expiry, ...r.cells]),
      [['a<b&"c"', 'a<b&"c"', '01-02-2031', ''], ['web', 'web', '31-12-2030', '']]);
    const buttons = await page.$$eval(`${rowSel('web')} button`, (bs) => bs.map((b) =>
      [b.className, b.title, b.getAttribute('aria-label'), b.getAttribute('data-name'), b.querySelectorAll('svg.btn-icon-svg').length]));
    assert.deepEqual(buttons, [
      ['btn btn-sm btn-icon btn-edit btn-edit-expiry', 'Edit', 'Edit', null, 1],
      ['btn btn-sm btn-icon btn-danger btn-remove-expiry', 'Remove', 'Remove', 'web', 1],
    ]);
  });
});

test('add: checks both fields, sends trimmed texts, shows the server refusal', T, async () => {
  await withPage([], async ({ page, plugin, requests }) => {
    const cases = [
      { name: '', date: '01-01-2030', msg: 'Enter a proxy name' },
      { name: '   ', date: '01-01-2030', msg: 'Enter a proxy name' },
      { name: 'web', date: '', msg: 'Enter expiry date (DD-MM-YYYY)' },
      { name: 'web', date: '  ', msg: 'Enter expiry date (DD-MM-YYYY)' },
    ];
    for (const c of cases) {
      await expectMsg(page, 'expiryMsg', c.msg, false, async () => {
        await page.fill('#expiryName', c.name);
        await page.fill('#expiryDate', c.date);
        await page.click('#addExpiry');
      });
    }
    assert.equal(apiCalls(requests, '/api/expiry/add').length, 0, 'nothing sent');

    // A date in another form is sent as typed; the server refuses it.
    await expectMsg(page, 'expiryMsg', 'Failed to save or invalid date (use DD-MM-YYYY)', false, async () => {
      await page.fill('#expiryName', 'web');
      await page.fill('#expiryDate', '2030-01-01');
      await page.click('#addExpiry');
    });
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/expiry/add')[0].body), { name: 'web', expiry: '2030-01-01', version: 0 });
    assert.equal(await page.inputValue('#expiryName'), 'web', 'fields keep their text');
    assert.equal(await page.inputValue('#expiryDate'), '2030-01-01');

    await expectMsg(page, 'expiryMsg', 'Added', true, async () => {
      await page.fill('#expiryName', '  web  ');
      await page.fill('#expiryDate', ' 15-06-2030 ');
      await page.click('#addExpiry');
    });
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/expiry/add')[1].body), { name: 'web', expiry: '15-06-2030', version: 0 });
    await waitForRows(page, 'expiryList', 'data-expiry', ['web']);
    assert.equal(await page.inputValue('#expiryName'), '');
    assert.equal(await page.inputValue('#expiryDate'), '');
    assert.deepEqual((await apiState(plugin)).items, [{ Name: 'web', Expiry: '15-06-2030' }]);
  });
});

test('filter matches name or date text; edit rows match by name only', T, async () => {
  const entries = [['alpha', '01-01-2030'], ['beta2031', '05-05-2029'], ['Gamma', '09-09-2031']];
  await withPage(entries, async ({ page }) => {
    await page.fill('#searchExpiry', ' 2031 ');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), ['Gamma', 'beta2031']);
    await page.fill('#searchExpiry', 'GAM');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), ['Gamma']);
    await page.fill('#searchExpiry', '31-12');
    const rows = await tableRows(page, 'expiryList');
    assert.deepEqual(rows.filter((r) => r.noMatch).map((r) => r.cells), [['No matching proxies']]);
    assert.equal(await page.getAttribute('#expiryList tr[data-search-no-match] td', 'colspan'), '3');
    await page.fill('#searchExpiry', '');
    assert.equal((await tableRows(page, 'expiryList')).filter((r) => r.noMatch).length, 0);
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), ['Gamma', 'alpha', 'beta2031']);

    await page.locator(`${rowSel('Gamma')} .btn-edit-expiry`).click();
    await page.fill('#searchExpiry', '09-09');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), [], 'date of an edit row is not matched');
    await page.fill('#searchExpiry', 'gamma');
    assert.deepEqual(await visibleNames(page, 'expiryList', 'expiry'), ['Gamma']);
  });
});

test('edit mode: fields, checks, refused and successful updates, cancel', T, async () => {
  await withPage([['web', '01-01-2030'], ['db', '02-02-2030']], async ({ page, plugin, requests }) => {
    const save = () => page.click(`${rowSel('web')} button[title="Save"]`);
    await page.locator(`${rowSel('web')} .btn-edit-expiry`).click();
    const state = await page.evaluate((sel) => {
      const row = document.querySelector(sel);
      const inputs = row.querySelectorAll('input');
      return {
        cells: Array.from(row.cells).map((c) => c.className),
        values: Array.from(inputs).map((i) => [i.value, i.placeholder, i.autocomplete]),
        focused: document.activeElement === inputs[0],
        selectedLength: inputs[0].selectionEnd - inputs[0].selectionStart,
      };
    }, rowSel('web'));
    assert.deepEqual(state.cells, ['name edit-cell', 'expiry-col edit-cell', 'actions col-actions edit-cell']);
    assert.deepEqual(state.values, [['web', 'Proxy name', 'off'], ['01-01-2030', 'DD-MM-YYYY', 'off']]);
    assert.equal(state.focused, true);
    assert.equal(state.selectedLength, 0, 'name is not selected');

    const [nameField, dateField] = [`${rowSel('web')} input >> nth=0`, `${rowSel('web')} input >> nth=1`];
    await expectMsg(page, 'expiryMsg', 'Enter expiry (DD-MM-YYYY)', false, async () => {
      await page.fill(dateField, ' ');
      await save();
    });
    await expectMsg(page, 'expiryMsg', 'Enter a proxy name', false, async () => {
      await page.fill(nameField, '');
      await save();
    });
    assert.equal(apiCalls(requests, '/api/expiry/update').length, 0);

    // Duplicate name: the server's refusal; edit mode stays with the typed texts.
    await expectMsg(page, 'expiryMsg', 'Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save', false, async () => {
      await page.fill(nameField, 'db');
      await page.fill(dateField, '03-03-2030');
      await save();
    });
    assert.equal(await page.inputValue(nameField), 'db');
    assert.equal(await page.inputValue(dateField), '03-03-2030');

    // Unchanged values are still sent.
    await expectMsg(page, 'expiryMsg', 'Updated', true, async () => {
      await page.fill(nameField, 'web');
      await page.fill(dateField, '01-01-2030');
      await save();
    });
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/expiry/update').at(-1).body),
      { oldName: 'web', name: 'web', expiry: '01-01-2030', version: 20300101 });
    await page.waitForFunction(() => !document.querySelector('#expiryList input'));

    // Rename and redate.
    await page.locator(`${rowSel('web')} .btn-edit-expiry`).click();
    await expectMsg(page, 'expiryMsg', 'Updated', true, async () => {
      await page.fill(nameField, ' www ');
      await page.fill(dateField, ' 29-02-2032 ');
      await save();
    });
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/expiry/update').at(-1).body),
      { oldName: 'web', name: 'www', expiry: '29-02-2032', version: 20300101 });
    await waitForRows(page, 'expiryList', 'data-expiry', ['db', 'www']);
    assert.deepEqual((await apiState(plugin)).items,
      [{ Name: 'db', Expiry: '02-02-2030' }, { Name: 'www', Expiry: '29-02-2032' }]);

    // Cancel reloads.
    await page.locator(`${rowSel('db')} .btn-edit-expiry`).click();
    await page.fill(`${rowSel('db')} input >> nth=1`, 'garbage');
    await page.click(`${rowSel('db')} button[title="Cancel"]`);
    await page.waitForFunction(() => !document.querySelector('#expiryList input'));
    assert.deepEqual((await tableRows(page, 'expiryList')).map((r) => r.cells.slice(0, 2)),
      [['db', '02-02-2030'], ['www', '29-02-2032']]);
  });
});

test('remove asks first; a name with markup characters is removed exactly', T, async () => {
  const odd = '<b>"x"&y</b>';
  await withPage([['keep', '01-01-2030'], [odd, '02-02-2030']], async ({ page, plugin, requests }) => {
    const btn = page.locator('#expiryList .btn-remove-expiry').first(); // the odd name sorts first
    assert.equal(await btn.getAttribute('data-name'), odd);
    await btn.click();
    await page.waitForSelector('#confirmModal.is-open');
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('confirmModalTitle').textContent,
      document.getElementById('confirmModalBody').textContent,
      document.getElementById('confirmModalDetail').textContent,
      document.getElementById('confirmModalOk').textContent,
    ]), ['Remove expiry', 'Remove the expiry date for this proxy?', odd, 'Remove']);
    await page.click('#confirmModalCancel');

    await btn.click();
    await page.click('#confirmModalOk');
    await waitForRows(page, 'expiryList', 'data-expiry', ['keep']);
    // Cancel would have sent its request before this one.
    assert.equal(apiCalls(requests, '/api/expiry/remove').length, 1);
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/expiry/remove')[0].body), { name: odd, version: 20300202 });
    assert.deepEqual((await apiState(plugin)).items, [{ Name: 'keep', Expiry: '01-01-2030' }]);
  });
});

test('a refused remove shows the reply\'s error and keeps the row', T, async () => {
  // The server's reply when the expiry file cannot be written, produced in the
  // browser; a reply without `error` shows nothing.
  const replies = [
    ['{"error":"Failed to save","ok":false}\n', 'Failed to save'],
    ['{"ok":false}\n', null],
  ];
  for (const [body, shown] of replies) {
    await withPage([['keep', '01-01-2030'], ['drop', '02-02-2030']], async ({ page, context, requests }) => {
      await context.route('**/api/expiry/remove', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body }));
      const lists = apiCalls(requests, '/api/expiry/list').length;
      await page.evaluate(() => { document.getElementById('expiryMsg').textContent = ''; });
      await trackRepliesRead(page);
      await page.click(`${rowSel('drop')} .btn-remove-expiry`);
      await page.click('#confirmModalOk');
      await repliesRead(page, '/api/expiry/remove');
      if (shown) {
        await page.waitForFunction((t) => {
          const el = document.getElementById('expiryMsg');
          return el.textContent === t && el.className === 'msg err' && getComputedStyle(el).display !== 'none';
        }, shown);
      } else {
        assert.equal(await page.textContent('#expiryMsg'), '', 'nothing shown');
      }
      assert.equal(apiCalls(requests, '/api/expiry/remove').length, 1);
      assert.equal(apiCalls(requests, '/api/expiry/list').length, lists, 'no reload');
      assert.deepEqual((await tableRows(page, 'expiryList')).map((r) => r.expiry), ['drop', 'keep']);
    });
  }
});

test('an edit on a view another console changed meanwhile is refused and the row shows the entry as it now is', T, async () => {
  await withPage([['web', '01-01-2030']], async ({ page, plugin, requests }) => {
    await page.locator(`${rowSel('web')} .btn-edit-expiry`).click();
    // Another console changes the date while this one edits.
    assert.deepEqual((await post(plugin.url, '/api/expiry/add', { name: 'web', expiry: '05-05-2030' })).json, { ok: true });
    await expectMsg(page, 'expiryMsg', 'web was changed meanwhile; now it expires on 05-05-2030', false, async () => {
      await page.fill(`${rowSel('web')} input >> nth=1`, '02-02-2030');
      await page.click(`${rowSel('web')} button[title="Save"]`);
    });
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/expiry/update').at(-1).body),
      { oldName: 'web', name: 'web', expiry: '02-02-2030', version: 20300101 });
    await page.waitForFunction(() => document.querySelector('#expiryList tr[data-expiry="web"] .expiry-date')?.textContent === '05-05-2030');
    assert.deepEqual((await apiState(plugin)).items, [{ Name: 'web', Expiry: '05-05-2030' }]);
    // Edited again from what it shows now, the edit holds.
    await page.locator(`${rowSel('web')} .btn-edit-expiry`).click();
    await expectMsg(page, 'expiryMsg', 'Updated', true, async () => {
      await page.fill(`${rowSel('web')} input >> nth=1`, '02-02-2030');
      await page.click(`${rowSel('web')} button[title="Save"]`);
    });
    assert.deepEqual((await apiState(plugin)).items, [{ Name: 'web', Expiry: '02-02-2030' }]);
  });
});

test("badges count days from the plugin's today in its expiry time zone, which the hint names", T, async () => {
  // A plugin whose own clock is a day ahead of the zone it reckons dates in,
  // and a browser whose clock reads 2020: the days are counted from the
  // plugin's today there, not from either clock.
  const zoneToday = (zone, days = 0) => {
    const parts = new Intl.DateTimeFormat('en-GB', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' })
      .formatToParts(new Date());
    const f = (t) => Number(parts.find((p) => p.type === t).value);
    const d = new Date(Date.UTC(f('year'), f('month') - 1, f('day') + days));
    const p = (n) => String(n).padStart(2, '0');
    return `${p(d.getUTCDate())}-${p(d.getUTCMonth() + 1)}-${d.getUTCFullYear()}`;
  };
  const zone = 'Pacific/Pago_Pago';
  for (;;) {
    const today = zoneToday(zone);
    const tomorrow = zoneToday(zone, 1);
    let again = false;
    await withControlPage(browser, { state: { expiry: [['t0', today], ['t1', tomorrow]] }, env: { TZ: 'Pacific/Kiritimati', EXPIRY_TIMEZONE: zone }, now: Date.UTC(2020, 0, 1) }, async ({ page }) => {
      await waitForRows(page, 'expiryList', 'data-expiry', ['t0', 't1']);
      assert.equal(await page.textContent('#expiryZone'), `in ${zone} (the plugin's expiry time zone)`);
      const states = await page.$$eval('#expiryList tr[data-expiry]', (rows) => rows.map((r) => r.querySelector('.expiry-state')?.textContent ?? ''));
      if (zoneToday(zone) !== today) {
        again = true;  // midnight passed there meanwhile
        return;
      }
      assert.deepEqual(states, ['expired', 'expires in 1 day']);
    });
    if (!again) break;
  }
});
