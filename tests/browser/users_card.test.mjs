// Browser tests of the Users card against the real plugin: a new user's token
// shown once beside its frpc.toml lines and gone after a reload, a new token
// on rotation, the users-only switch's preview of the unlisted users seen
// logging in (driven by frps's Login body) and its confirmation, and the card
// at phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withControlPage, launchBrowser, openControlPage, apiCalls, expectMsg, post, get } from './harness.mjs';

const T = { timeout: 120_000 };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// frps's Login body: the token in content.metas.
function login(plugin, user, token) {
  return post(plugin.url, '/handler?version=0.1.0&op=Login', JSON.stringify({
    version: '0.1.0', op: 'Login',
    content: { version: '0.61.0', hostname: 'laptop', os: 'linux', arch: 'amd64', user, timestamp: 1734480000,
      privilege_key: '9c1f', run_id: '', pool_count: 1, metas: token === undefined ? null : { token },
      client_address: '203.0.113.7:51234' },
  }));
}
const loginReason = async (plugin, user, token) => {
  const r = (await login(plugin, user, token)).json;
  return r.reject ? r.reject_reason : 'allowed';
};
const snippetOf = (name, token) => `user = "${name}"\nmetadatas.token = "${token}"\n`;

// The token the page was answered with, once the action has been taken.
async function tokenReply(page, route, action) {
  const replyP = page.waitForResponse((r) => r.url().endsWith(route) && r.request().method() === 'POST');
  await action();
  const reply = await (await replyP).json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.token;
}

test('an added user: its token shown once beside the frpc.toml lines, then nowhere after a reload', T, async () => {
  await withControlPage(browser, {}, async ({ plugin, page, context, requests }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: plugin.url });
    await page.fill('#userName', 'alice');
    await page.fill('#userPorts', '6000-6010');
    await page.fill('#userDomains', 'a.example.com, b.example.com');
    const token = await tokenReply(page, '/api/users/add', () => page.click('#addUser'));
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/users/add', 'POST')[0].body),
      { name: 'alice', ports: '6000-6010', domains: ['a.example.com', 'b.example.com'] });
    await page.waitForSelector('#userToken:not([hidden])');
    assert.equal(await page.textContent('#userSnippet'), snippetOf('alice', token));
    await page.waitForSelector('#usersList tr[data-user="alice"] .tag-allowed');
    assert.equal(await page.inputValue('#userName'), '', 'the form is emptied');
    await page.click('#copySnippet');
    await page.waitForFunction(() => document.getElementById('copySnippet').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), snippetOf('alice', token));
    // The token shown is the one the hook takes.
    assert.equal(await loginReason(plugin, 'alice', token), 'allowed');

    await openControlPage(page, plugin);  // a reload
    await page.waitForSelector('#usersList tr[data-user="alice"]');
    assert.equal(await page.isHidden('#userToken'), true);
    const everywhere = await page.evaluate(() => document.documentElement.outerHTML + JSON.stringify(localStorage) +
      JSON.stringify(sessionStorage));
    assert.ok(!everywhere.includes(token), 'the token is nowhere on the reloaded page');
    const listing = (await get(plugin.url, '/api/users')).text;
    assert.ok(!listing.includes(token));

    // A new token: asked first, shown once, and the old one no longer logs in.
    await page.click('#usersList tr[data-user="alice"] .btn-user-token');
    await page.waitForSelector('#confirmModal.is-open');
    const fresh = await tokenReply(page, '/api/users/token', () => page.click('#confirmModalOk'));
    assert.notEqual(fresh, token);
    await page.waitForFunction((t) => document.getElementById('userSnippet').textContent === t, snippetOf('alice', fresh));
    assert.equal(await loginReason(plugin, 'alice', token), 'Invalid token');
    assert.equal(await loginReason(plugin, 'alice', fresh), 'allowed');
    await page.click('#hideToken');
    assert.equal(await page.textContent('#userSnippet'), '');
  });
});

test('disable, cut off and remove each ask first; the badge follows the state', T, async () => {
  await withControlPage(browser, {}, async ({ plugin, page, requests }) => {
    assert.equal((await post(plugin.url, '/api/users/add', { name: 'bob', expiry: '01-01-2000' })).json.ok, true);
    assert.equal((await post(plugin.url, '/api/users/add', { name: 'carol' })).json.ok, true);
    await openControlPage(page, plugin);
    await page.waitForSelector('#usersList tr[data-user="bob"] .tag-expired');
    // The search narrows the list, and says when nothing matches.
    const rows = () => page.$$eval('#usersList tr', (r) => r.map((x) => x.getAttribute('data-user') || x.textContent));
    await page.fill('#searchUsers', 'CAR');
    assert.deepEqual(await rows(), ['carol']);
    assert.equal(await page.textContent('#usersCount'), '1 of 2 match');
    await page.fill('#searchUsers', 'nobody');
    assert.deepEqual(await rows(), ['No matching users']);
    await page.fill('#searchUsers', '');
    assert.deepEqual(await rows(), ['bob', 'carol']);

    // Cancelled: nothing sent.
    await page.click('#usersList tr[data-user="carol"] .btn-user-toggle');
    await page.waitForSelector('#confirmModal.is-open');
    await page.click('#confirmModalCancel');
    assert.equal(apiCalls(requests, '/api/users/update', 'POST').length, 0);
    await expectMsg(page, 'usersMsg', 'Disabled carol', true, async () => {
      await page.click('#usersList tr[data-user="carol"] .btn-user-toggle');
      await page.click('#confirmModalOk');
    });
    await page.waitForSelector('#usersList tr[data-user="carol"] .tag-disabled');
    assert.equal(await loginReason(plugin, 'carol', 'x'.repeat(43)), 'Invalid token');

    // No frps dashboard here: the cut-off tells why it failed.
    await page.click('#usersList tr[data-user="carol"] .btn-user-kill');
    await page.click('#confirmModalOk');
    await page.waitForSelector('.notice.err[data-name="carol"]');
    assert.match(await page.textContent('.notice[data-name="carol"] .notice-text'), /^Failed to fetch client IP: /);

    await page.click('#usersList tr[data-user="bob"] .btn-user-remove');
    await page.click('#confirmModalOk');
    await page.waitForFunction(() => !document.querySelector('#usersList tr[data-user="bob"]'));
    assert.deepEqual((await get(plugin.url, '/api/users')).json.users.map((u) => u.name), ['carol']);
  });
});

test('the users-only switch lists the unlisted users seen logging in and goes on only once confirmed', T, async () => {
  await withControlPage(browser, { open: false }, async ({ plugin, page, requests }) => {
    const { token } = (await post(plugin.url, '/api/users/add', { name: 'alice' })).json;
    assert.equal(await loginReason(plugin, 'alice', token), 'allowed');
    assert.equal(await loginReason(plugin, 'mallory', undefined), 'allowed');  // unlisted, switch off: as before
    await openControlPage(page, plugin);
    await page.waitForSelector('#usersOnlyWarn:not([hidden])');
    assert.equal(await page.textContent('#usersOnlyWarnText'),
      '1 user logged in over the last 24 hours is not listed and would be refused if this is turned on:');
    assert.deepEqual(await page.$$eval('#usersOnlyWarnNames span', (s) => s.map((x) => x.textContent)), ['mallory']);

    const toggle = page.locator('label.toggle-row', { has: page.locator('#usersOnly') });
    await toggle.click();
    await page.waitForSelector('#confirmModal.is-open');
    assert.equal(await page.textContent('#confirmModalDetail'), 'mallory');
    await page.click('#confirmModalCancel');
    await page.waitForFunction(() => !document.getElementById('usersOnly').checked);
    assert.equal(apiCalls(requests, '/api/users/settings', 'POST').length, 0, 'nothing saved when cancelled');
    assert.equal((await get(plugin.url, '/api/users')).json.usersOnly, false);

    await expectMsg(page, 'usersOnlyMsg', 'Saved', true, async () => {
      await toggle.click();
      await page.waitForSelector('#confirmModal.is-open');
      await page.click('#confirmModalOk');
    });
    assert.equal((await get(plugin.url, '/api/users')).json.usersOnly, true);
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/users/settings', 'POST')[0].body), { usersOnly: true });
    assert.equal(await loginReason(plugin, 'mallory', undefined), 'User not allowed');
    assert.equal(await loginReason(plugin, 'alice', token), 'allowed');
    // Off again without a question.
    await expectMsg(page, 'usersOnlyMsg', 'Saved', true, () => toggle.click());
    assert.equal((await get(plugin.url, '/api/users')).json.usersOnly, false);
  });
});

test('the Users cards fit a 400 px wide screen', T, async () => {
  await withControlPage(browser, { viewport: { width: 400, height: 900 }, open: false }, async ({ plugin, page }) => {
    const long = 'u'.repeat(64);
    assert.equal((await post(plugin.url, '/api/users/add', { name: long, ports: '6000-6010,7000,7100-7200',
      domains: ['a-very-long-subdomain-name.customer.example.com'], subdomains: ['x'.repeat(60)],
      note: 'n'.repeat(256), expiry: '31-12-2099' })).json.ok, true);
    await login(plugin, long, 'wrong');
    for (let i = 0; i < 3; i++) await login(plugin, 'unlisted-' + 'z'.repeat(50) + i, undefined);
    await openControlPage(page, plugin);
    await page.waitForSelector('#usersOnlyWarn:not([hidden])');
    await page.fill('#userName', 'd'.repeat(64));
    await page.click('#addUser');
    await page.waitForSelector('#userToken:not([hidden])');
    await page.waitForSelector(`#usersList tr[data-user="${'d'.repeat(64)}"]`);
    const overflow = await page.evaluate(() => {
      const cards = Array.from(document.querySelectorAll('.card')).filter((c) =>
        c.querySelector('#userName, #usersOnly, #usersList'));
      return {
        cards: cards.length,
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        wide: cards.filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.querySelector('h3, .toggle-label').textContent),
        outside: Array.from(cards[2].querySelectorAll('button, td')).filter((el) => {
          const r = el.getBoundingClientRect();
          const box = cards[2].getBoundingClientRect();
          return r.right > box.right + 0.5 || r.left < box.left - 0.5;
        }).length,
      };
    });
    assert.deepEqual(overflow, { cards: 3, page: 0, wide: [], outside: 0 });
  });
});
