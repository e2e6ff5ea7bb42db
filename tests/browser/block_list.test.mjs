// Browser tests of the control page's block list section against the real
// plugin (sign-in off): adding, the table filter, rename in place, removal
// through the confirm dialog, names with markup characters, message boxes and
// the narrow-screen layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  withControlPage, launchBrowser, apiCalls, apiState, expectMsg, tableRows, visibleNames, waitForRows,
  trackRepliesRead, repliesRead,
} from './harness.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Runs `body` with a fresh plugin holding `names` and the control page open on it.
async function withPage(names, body, viewport) {
  await withControlPage(browser, { state: { names }, viewport }, body);
}

test('frame: title, fonts from /assets, no sign-out button while sign-in is off', T, async () => {
  // A name in the table makes the page use the mono face too.
  await withPage(['n'], async ({ page, requests }) => {
    assert.equal(await page.title(), 'Orvane Proxy Control');
    assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat');
    assert.equal(await page.evaluate(() => document.querySelector('.header-actions').hidden), true);
    assert.equal(await page.isVisible('#logout'), false);
    assert.deepEqual(await page.$$eval('main > section > h2', (hs) => hs.map((h) => h.firstChild.textContent.trim())),
      ['Activity', 'Online now', 'Block list', 'Access policy', 'Expiry dates', 'Users', 'Notifications']);
    await page.evaluate(() => document.fonts.ready);
    assert.equal(await page.evaluate(() => document.fonts.check('16px "DM Sans"')), true);
    assert.equal(await page.evaluate(() => document.fonts.check('16px "JetBrains Mono"')), true);
    for (const f of ['/assets/dm-sans-latin.woff2', '/assets/jetbrains-mono-latin.woff2']) {
      assert.equal(apiCalls(requests, f).length, 1, `${f} requested once`);
    }
    // The four start-up loads.
    for (const p of ['/api/list', '/api/settings', '/api/expiry/list', '/api/activity']) {
      assert.equal(apiCalls(requests, p, 'GET').length, 1, `${p} loaded at start`);
    }
  });
});

test('empty block list shows its empty row whatever the query', T, async () => {
  await withPage([], async ({ page }) => {
    const check = async () => {
      const rows = await tableRows(page, 'list');
      assert.equal(rows.length, 1);
      assert.deepEqual(rows[0].cells, ['No blocked proxies']);
      assert.equal(rows[0].visible, true);
      assert.equal(await page.getAttribute('#list td.empty', 'colspan'), '2');
    };
    await check();
    await page.fill('#searchBlock', 'zzz');
    await check();
  });
});

test('add: trims the name, reports, reloads; blank or refused names are reported', T, async () => {
  await withPage(['existing'], async ({ page, plugin, requests }) => {
    await expectMsg(page, 'addMsg', 'Added', true, async () => {
      await page.fill('#name', '  web-1  ');
      await page.click('#add');
    });
    await waitForRows(page, 'list', 'data-block', ['existing', 'web-1']);
    assert.equal(await page.inputValue('#name'), '');
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/add')[0].body), { name: 'web-1', version: 0 });
    assert.deepEqual((await apiState(plugin)).names, ['existing', 'web-1']);

    const before = apiCalls(requests, '/api/add').length;
    for (const typed of ['', '   ']) {
      await expectMsg(page, 'addMsg', 'Enter a proxy name', false, async () => {
        await page.fill('#name', typed);
        await page.click('#add');
      });
    }
    // Enter in the field does nothing.
    await page.fill('#name', 'via-enter');
    await page.press('#name', 'Enter');

    // The server never stores a name beginning with "#": its refusal is shown
    // and the field keeps its text.
    await expectMsg(page, 'addMsg', 'Failed to save', false, async () => {
      await page.fill('#name', '#comment');
      await page.click('#add');
    });
    assert.equal(await page.inputValue('#name'), '#comment');
    // Had Enter sent anything, it would have gone before this add.
    assert.deepEqual(apiCalls(requests, '/api/add').slice(before).map((r) => JSON.parse(r.body)), [{ name: '#comment', version: 0 }]);
  });
});

test('names holding <, & and " are shown literally and acted on exactly', T, async () => {
  const odd = ['a<b&"c"', '<img src=x onerror="window.hit=1">', 'x&amp;y', 'tab>end'];
  await withPage(odd, async ({ page, plugin, requests }) => {
    const sorted = (await apiState(plugin)).names;
    const rows = await tableRows(page, 'list');
    assert.equal(rows.length, odd.length, 'one row per name, markup intact');
    assert.deepEqual(rows.map((r) => r.block), sorted);
    assert.deepEqual(rows.map((r) => r.cells[0]), sorted);
    assert.equal(await page.locator('#list img').count(), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    for (const r of rows) assert.equal(r.cells.length, 2);

    // Rename the first odd name to another odd name.
    const row = page.locator('#list tr[data-block]').filter({ hasText: 'a<b&"c"' });
    await row.locator('.btn-edit-block').click();
    assert.equal(await page.inputValue('#list input'), 'a<b&"c"');
    await page.fill('#list input', 'q"<&>');
    await expectMsg(page, 'addMsg', 'Updated', true, () => page.click('#list .btn-edit[title="Save"]'));
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/rename')[0].body), { oldName: 'a<b&"c"', newName: 'q"<&>', version: 1 });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#list tr'))
      .some((r) => r.getAttribute('data-block') === 'q"<&>' && r.cells[0].textContent === 'q"<&>'));

    // Remove the img name through the dialog; the dialog shows it as text.
    const imgRow = page.locator('#list tr[data-block]').filter({ hasText: '<img' });
    await imgRow.locator('.btn-remove').click();
    await page.waitForSelector('#confirmModal.is-open');
    assert.equal(await page.textContent('#confirmModalDetail'), '<img src=x onerror="window.hit=1">');
    await page.click('#confirmModalOk');
    await page.waitForFunction(() => document.querySelectorAll('#list tr[data-block]').length === 3);
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/remove')[0].body), { name: '<img src=x onerror="window.hit=1">', version: 1 });
    assert.ok(!(await apiState(plugin)).names.includes('<img src=x onerror="window.hit=1">'));
    assert.equal(await page.evaluate(() => window.hit), undefined);
  });
});

test('filter: trimmed, case-free match; one no-match row; edit rows match by old name', T, async () => {
  await withPage(['alpha', 'Beta-Two', 'gamma'], async ({ page }) => {
    await page.fill('#searchBlock', '  BETA ');
    assert.deepEqual(await visibleNames(page, 'list', 'block'), ['Beta-Two']);

    await page.fill('#searchBlock', 'a');
    assert.deepEqual(await visibleNames(page, 'list', 'block'), ['Beta-Two', 'alpha', 'gamma']);

    for (const q of ['nothing', 'nothing-at-all']) {
      await page.fill('#searchBlock', q);
      const rows = await tableRows(page, 'list');
      const noMatch = rows.filter((r) => r.noMatch);
      assert.equal(noMatch.length, 1, 'exactly one no-match row');
      assert.deepEqual(noMatch[0].cells, ['No matching proxies']);
      assert.equal(await page.getAttribute('#list tr[data-search-no-match] td', 'colspan'), '2');
      assert.equal(await page.getAttribute('#list tr[data-search-no-match]', 'data-search-no-match'), '1');
      assert.deepEqual(await visibleNames(page, 'list', 'block'), []);
    }
    await page.fill('#searchBlock', '');
    const all = await tableRows(page, 'list');
    assert.equal(all.filter((r) => r.noMatch).length, 0);
    assert.deepEqual(all.filter((r) => r.visible).map((r) => r.block), ['Beta-Two', 'alpha', 'gamma']);

    // A row in edit mode is matched by its old name, not by the typed text.
    await page.locator('#list tr[data-block="gamma"] .btn-edit-block').click();
    await page.fill('#list tr[data-block="gamma"] input', 'zzz');
    await page.fill('#searchBlock', 'gam');
    assert.deepEqual(await visibleNames(page, 'list', 'block'), ['gamma']);
    await page.fill('#searchBlock', 'zzz');
    assert.deepEqual(await visibleNames(page, 'list', 'block'), []);

    // The query survives a reload of the table.
    await page.fill('#searchBlock', 'ALP');
    await page.fill('#name', 'alpine');
    await page.click('#add');
    // Rows the query hides are not in the table: the reload shows in the count.
    await page.waitForFunction(() => document.getElementById('blockCount').textContent === '2 of 4 match');
    assert.equal(await page.inputValue('#searchBlock'), 'ALP');
    assert.deepEqual(await visibleNames(page, 'list', 'block'), ['alpha', 'alpine']);
  });
});

test('edit mode: rename, unchanged save, refused rename, blank name, cancel, reload ends all edits', T, async () => {
  await withPage(['one', 'two', 'three'], async ({ page, plugin, requests }) => {
    const edit = (name) => page.locator(`#list tr[data-block="${name}"] .btn-edit-block`).click();
    const save = (name) => page.locator(`#list tr[data-block="${name}"] button[title="Save"]`).click();
    const cancel = (name) => page.locator(`#list tr[data-block="${name}"] button[title="Cancel"]`).click();

    // Edit mode: one field holding the name, selected and focused; save and cancel.
    await edit('one');
    const state = await page.evaluate(() => {
      const row = document.querySelector('#list tr[data-block="one"]');
      const input = row.querySelector('input');
      return {
        cells: Array.from(row.cells).map((c) => c.className),
        focused: document.activeElement === input,
        selected: input.value.substring(input.selectionStart, input.selectionEnd),
        buttons: Array.from(row.querySelectorAll('button')).map((b) => [b.className, b.title, b.getAttribute('aria-label')]),
      };
    });
    assert.deepEqual(state.cells, ['name edit-cell', 'actions col-actions edit-cell']);
    assert.equal(state.focused, true);
    assert.equal(state.selected, 'one');
    assert.deepEqual(state.buttons, [
      ['btn btn-sm btn-icon btn-edit', 'Save', 'Save'],
      ['btn btn-sm btn-icon btn-cancel-action', 'Cancel', 'Cancel'],
    ]);

    // Unchanged (after trimming) save sends nothing and reloads.
    await page.fill('#list input', '  one ');
    const lists = apiCalls(requests, '/api/list').length;
    await save('one');
    await page.waitForFunction(() => !document.querySelector('#list input'));
    assert.equal(apiCalls(requests, '/api/rename').length, 0);
    assert.equal(apiCalls(requests, '/api/list').length, lists + 1);

    // Blank name: message, edit row stays.
    await edit('one');
    await expectMsg(page, 'addMsg', 'Enter a proxy name', false, async () => {
      await page.fill('#list input', '   ');
      await save('one');
    });
    assert.equal(await page.locator('#list tr[data-block="one"] input').count(), 1);

    // Duplicate: the server's refusal, edit row stays with the typed text.
    await expectMsg(page, 'addMsg', 'Not found, duplicate name, or failed to save', false, async () => {
      await page.fill('#list input', 'two');
      await save('one');
    });
    assert.equal(await page.inputValue('#list tr[data-block="one"] input'), 'two');

    // A successful rename.
    await expectMsg(page, 'addMsg', 'Updated', true, async () => {
      await page.fill('#list input', ' uno ');
      await save('one');
    });
    await waitForRows(page, 'list', 'data-block', ['three', 'two', 'uno']);
    assert.deepEqual((await apiState(plugin)).names, ['three', 'two', 'uno']);

    // Cancel brings the row back as it stands on the server.
    await edit('two');
    await page.fill('#list input', 'changed');
    await cancel('two');
    await page.waitForFunction(() => !document.querySelector('#list input'));
    assert.deepEqual((await tableRows(page, 'list')).map((r) => r.cells[0]), ['three', 'two', 'uno']);

    // Enter and Escape do nothing in an edit row.
    await edit('two');
    await page.press('#list input', 'Enter');
    await page.press('#list input', 'Escape');
    assert.equal(await page.locator('#list input').count(), 1);
    const renames = apiCalls(requests, '/api/rename').length;

    // Two rows in edit mode; a successful add reloads the table and ends both.
    await edit('three');
    assert.equal(await page.locator('#list input').count(), 2);
    await page.fill('#name', 'four');
    await page.click('#add');
    await waitForRows(page, 'list', 'data-block', ['four', 'three', 'two', 'uno']);
    await page.waitForFunction(() => !document.querySelector('#list input'));
    assert.equal(apiCalls(requests, '/api/rename').length, renames, 'Enter and Escape sent nothing');
  });
});

test('remove: the dialog answers no by cancel, Escape and the dimmed area; yes removes', T, async () => {
  await withPage(['keep', 'drop'], async ({ page, plugin, requests }) => {
    const open = async () => {
      await page.locator('#list tr[data-block="drop"] .btn-remove').click();
      await page.waitForSelector('#confirmModal.is-open');
    };
    const isOpen = () => page.evaluate(() => document.getElementById('confirmModal').classList.contains('is-open'));

    await open();
    const dialog = await page.evaluate(() => ({
      title: document.getElementById('confirmModalTitle').textContent,
      body: document.getElementById('confirmModalBody').textContent,
      detail: document.getElementById('confirmModalDetail').textContent,
      detailHidden: document.getElementById('confirmModalDetail').hidden,
      ok: document.getElementById('confirmModalOk').textContent,
      ariaHidden: document.getElementById('confirmModal').getAttribute('aria-hidden'),
      focus: document.activeElement.id,
      overflow: document.body.style.overflow,
    }));
    assert.deepEqual(dialog, {
      title: 'Remove from block list', body: 'Remove this proxy from the block list?', detail: 'drop',
      detailHidden: false, ok: 'Remove', ariaHidden: 'false', focus: 'confirmModalOk', overflow: 'hidden',
    });

    // A click inside the box that hits no button changes nothing.
    await page.click('#confirmModalBody');
    assert.equal(await isOpen(), true);

    await page.click('#confirmModalCancel');
    assert.equal(await isOpen(), false);
    assert.equal(await page.evaluate(() => document.body.style.overflow), '');
    assert.equal(await page.getAttribute('#confirmModal', 'aria-hidden'), 'true');

    await open();
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(), false);

    await open();
    await page.mouse.click(5, 5); // the dimmed area, outside the dialog box
    assert.equal(await isOpen(), false);

    assert.deepEqual((await apiState(plugin)).names, ['drop', 'keep']);

    // Enter on the focused confirm button answers yes.
    await open();
    const msgBefore = await page.textContent('#addMsg');
    await page.keyboard.press('Enter');
    await waitForRows(page, 'list', 'data-block', ['keep']);
    // The three answers of no would have been sent before this one.
    assert.equal(apiCalls(requests, '/api/remove').length, 1, 'no answer of no sends anything');
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/remove')[0].body), { name: 'drop', version: 1 });
    assert.deepEqual((await apiState(plugin)).names, ['keep']);
    assert.equal(await page.textContent('#addMsg'), msgBefore, 'a remove shows no message');
  });
});

test('a message box disappears 3 seconds after it was shown', T, async () => {
  await withPage([], async ({ page }) => {
    await expectMsg(page, 'addMsg', 'Enter a proxy name', false, () => page.click('#add'));
    const shownAt = Date.now();
    const colours = await page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('addMsg'));
      return [s.color, s.backgroundColor];
    });
    assert.deepEqual(colours, ['rgb(251, 113, 133)', 'rgba(251, 113, 133, 0.12)']);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('addMsg')).display === 'none',
      null, { timeout: 5000 });
    const elapsed = Date.now() - shownAt;
    assert.ok(elapsed >= 2500, `hidden after ${elapsed} ms`);

    await expectMsg(page, 'addMsg', 'Added', true, async () => {
      await page.fill('#name', 'n1');
      await page.click('#add');
    });
    const ok = await page.evaluate(() => getComputedStyle(document.getElementById('addMsg')).color);
    assert.equal(ok, 'rgb(74, 222, 128)');
  });
});

test('narrow screen (520px): add buttons take the full width below their fields', T, async () => {
  const measure = (page) => page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect();
    return { name: r('#name'), add: r('#add'), expName: r('#expiryName'), expDate: r('#expiryDate'), addExp: r('#addExpiry') };
  });
  await withPage(['n'], async ({ page }) => {
    const m = await measure(page);
    assert.equal(Math.round(m.add.width), Math.round(m.name.width), 'add button as wide as the field');
    assert.ok(m.add.top >= m.name.bottom, 'below the field');
    for (const k of ['expName', 'expDate', 'addExp']) {
      assert.equal(Math.round(m[k].width), Math.round(m.name.width), `${k} full width`);
    }
    assert.ok(m.expDate.top >= m.expName.bottom && m.addExp.top >= m.expDate.bottom, 'stacked in one column');
  }, { width: 520, height: 900 });

  await withPage(['n'], async ({ page }) => {
    const m = await measure(page);
    assert.ok(m.add.width < m.name.width / 2, 'wide screen: add button keeps its own width');
    assert.equal(Math.round(m.expName.top), Math.round(m.expDate.top), 'wide screen: expiry fields side by side');
    assert.ok(m.addExp.left > m.expDate.right, 'wide screen: add button right of the date field');
  }, { width: 1280, height: 900 });
});

test('a refused remove shows the reply\'s error and keeps the row', T, async () => {
  // The server's reply when the block list file cannot be written, produced
  // in the browser; a reply without `error` shows nothing.
  const replies = [
    ['{"error":"Failed to save","ok":false}\n', 'Failed to save'],
    ['{"ok":false}\n', null],
  ];
  for (const [body, shown] of replies) {
    await withPage(['keep', 'drop'], async ({ page, context, requests }) => {
      await context.route('**/api/remove', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body }));
      const lists = apiCalls(requests, '/api/list').length;
      await page.evaluate(() => { document.getElementById('addMsg').textContent = ''; });
      await trackRepliesRead(page);
      await page.click('#list tr[data-block="drop"] .btn-remove');
      await page.click('#confirmModalOk');
      await repliesRead(page, '/api/remove');
      if (shown) {
        await page.waitForFunction((t) => {
          const el = document.getElementById('addMsg');
          return el.textContent === t && el.className === 'msg err' && getComputedStyle(el).display !== 'none';
        }, shown);
      } else {
        assert.equal(await page.textContent('#addMsg'), '', 'nothing shown');
      }
      assert.equal(apiCalls(requests, '/api/remove').length, 1);
      assert.equal(apiCalls(requests, '/api/list').length, lists, 'no reload');
      assert.deepEqual((await tableRows(page, 'list')).map((r) => r.block), ['drop', 'keep']);
    });
  }
});
