// Browser tests of the control page with sign-in on: a 401 from any request
// sends the browser to the sign-in page without changing anything, sign-out,
// and screenshots of the page with data at desktop and phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, startConsole, openPage, openControlPage, assertOnlyPlugin, apiCalls, apiSignIn, seed,
  apiState, post, get, screenshot, USER, PASSWORD,
} from './harness.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
let plugin;
let cookie;

before(async () => {
  browser = await launchBrowser();
  plugin = await startConsole({ signIn: true });
  cookie = await apiSignIn(plugin);
  await seed(plugin, {
    cookie,
    names: ['edge-gw', 'home-nas', 'office-rdp', 'stage-api', 'a<b&"c"'],
    expiry: [['home-nas', '31-12-2026'], ['contractor-vpn-with-a-rather-long-name', '15-03-2027'], ['trial-box', '01-07-2026']],
  });
});
after(async () => {
  await browser?.close();
  await plugin?.close();
});

// A page signed in through the sign-in form, on the control page.
async function signedIn(viewport) {
  const ctx = await openPage(browser, viewport);
  try {
    await ctx.page.goto(plugin.url + '/login');
    await ctx.page.fill('#u', USER);
    await ctx.page.fill('#p', PASSWORD);
    await Promise.all([ctx.page.waitForURL(plugin.url + '/'), ctx.page.click('#btn')]);
    await openControlPage(ctx.page, plugin);
  } catch (e) {
    await ctx.context.close();
    throw e;
  }
  return ctx;
}

// Ends the page's session on the server, as another tab's sign-out would.
async function endSession(context) {
  const sid = (await context.cookies()).find((c) => c.name === 'frp_plugin_sid');
  assert.ok(sid, 'page holds a session cookie');
  const res = await post(plugin.url, '/api/logout', '', { Cookie: `frp_plugin_sid=${sid.value}` });
  assert.equal(res.json?.ok, true);
}

// Each action's request meets a 401; the browser must land on /login and the
// policy must stay unchanged.
const actions = [
  { name: 'add', run: async (page) => { await page.fill('#name', 'sneaky'); await page.click('#add'); }, path: '/api/add' },
  {
    name: 'kill',
    prepare: async (page) => {
      await page.click('#list tr[data-block="edge-gw"] .btn-kill');
      await page.waitForSelector('#confirmModal.is-open');
    },
    run: (page) => page.click('#confirmModalOk'),
    path: '/api/kill',
  },
  {
    name: 'rename',
    prepare: async (page) => {
      await page.click('#list tr[data-block="edge-gw"] .btn-edit-block');
      await page.fill('#list input', 'renamed');
    },
    run: (page) => page.click('#list button[title="Save"]'),
    path: '/api/rename',
  },
  {
    name: 'remove',
    prepare: async (page) => {
      await page.click('#list tr[data-block="edge-gw"] .btn-remove');
      await page.waitForSelector('#confirmModal.is-open');
    },
    run: (page) => page.click('#confirmModalOk'),
    path: '/api/remove',
  },
  { name: 'cancel of an edit (list reload)', prepare: (page) => page.click('#list tr[data-block="edge-gw"] .btn-edit-block'), run: (page) => page.click('#list button[title="Cancel"]'), path: '/api/list' },
  {
    name: 'expiry add',
    run: async (page) => {
      await page.fill('#expiryName', 'sneaky');
      await page.fill('#expiryDate', '01-01-2030');
      await page.click('#addExpiry');
    },
    path: '/api/expiry/add',
  },
  {
    name: 'expiry update',
    prepare: (page) => page.click('#expiryList tr[data-expiry="trial-box"] .btn-edit-expiry'),
    run: async (page) => {
      await page.fill('#expiryList input >> nth=1', '02-02-2030');
      await page.click('#expiryList button[title="Save"]');
    },
    path: '/api/expiry/update',
  },
];

for (const a of actions) {
  test(`a 401 on ${a.name} sends the browser to the sign-in page`, T, async () => {
    const before = await apiState(plugin, cookie);
    const { context, page, requests } = await signedIn();
    try {
      if (a.prepare) await a.prepare(page);
      await endSession(context);
      const calls = apiCalls(requests, a.path).length;
      await Promise.all([page.waitForURL(plugin.url + '/login'), a.run(page)]);
      assert.equal(apiCalls(requests, a.path).length, calls + 1, `${a.path} was sent`);
      await page.waitForSelector('#f');
      assert.equal(await page.title(), 'Sign in — Orvane Proxy Control');
      assert.deepEqual(await apiState(plugin, cookie), before, 'nothing changed');
      assertOnlyPlugin(requests, plugin);
    } finally {
      await context.close();
    }
  });
}

test('a 401 on the switch puts it back and goes to the sign-in page', T, async () => {
  const { context, page, requests } = await signedIn();
  try {
    const was = await page.evaluate(() => document.getElementById('expiryAllowlistOnly').checked);
    // The switch position as the page is left, carried over in sessionStorage.
    await page.evaluate(() => window.addEventListener('pagehide', () => {
      sessionStorage.setItem('switch', String(document.getElementById('expiryAllowlistOnly').checked));
    }));
    await endSession(context);
    await Promise.all([page.waitForURL(plugin.url + '/login'), page.click('.toggle-row')]);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('switch')), String(was));
    assert.equal((await apiState(plugin, cookie)).allowlistOnly, was);
    assertOnlyPlugin(requests, plugin);
  } finally {
    await context.close();
  }
});

test('a 401 on a start-up load sends the browser to the sign-in page', T, async () => {
  const { context, page } = await signedIn();
  try {
    // The session ends while the page is being loaded again: the page itself is
    // served, its start-up loads are answered 401.
    let ended = false;
    await context.route('**/api/**', async (route) => {
      if (!ended) { ended = true; await endSession(context); }
      await route.continue();
    });
    const statuses = [];
    context.on('response', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) statuses.push(r.status()); });
    await page.reload({ waitUntil: 'commit' });
    // Each refused load moves the browser, so one navigation may cut short
    // another: wait for the sign-in form rather than for one navigation.
    await page.waitForSelector('#f');
    assert.equal(page.url(), plugin.url + '/login');
    assert.ok(statuses.includes(401), `a start-up load was refused (${statuses})`);
  } finally {
    await context.close();
  }
});

test('sign-out ends the session and shows the sign-in page', T, async () => {
  const { context, page, requests } = await signedIn();
  try {
    assert.equal(await page.evaluate(() => document.querySelector('.header-actions').hidden), false);
    assert.equal(await page.getAttribute('#logout', 'title'), 'Sign out');
    const sid = (await context.cookies()).find((c) => c.name === 'frp_plugin_sid').value;
    await Promise.all([page.waitForURL(plugin.url + '/login'), page.click('#logout')]);
    const [out] = apiCalls(requests, '/api/logout', 'POST');
    assert.equal(out.body, null, 'sign-out sends no body');
    await page.waitForSelector('#f');
    const res = await get(plugin.url, '/api/list', { headers: { Cookie: `frp_plugin_sid=${sid}` } });
    assert.equal(res.status, 401, 'old session no longer valid');
    await page.goto(plugin.url + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    assertOnlyPlugin(requests, plugin);
  } finally {
    await context.close();
  }
});

test('screenshots of the control page with data at desktop and phone width', T, async () => {
  for (const width of [1280, 400]) {
    const { context, page, requests, errors } = await signedIn({ width, height: 900 });
    try {
      await page.waitForFunction(() => document.querySelectorAll('#list tr[data-block]').length === 5);
      await screenshot(page, `control-${width}.png`);

      // Edit rows and the open dialog, for a look at those states too.
      await page.click('#list tr[data-block="home-nas"] .btn-edit-block');
      await page.click('#expiryList tr[data-expiry="trial-box"] .btn-edit-expiry');
      await page.fill('#searchBlock', 'o');
      await screenshot(page, `control-editing-${width}.png`);
      await page.click('#list tr[data-block="office-rdp"] .btn-remove');
      await page.waitForSelector('#confirmModal.is-open');
      await page.screenshot({ path: new URL(`./screenshots/control-dialog-${width}.png`, import.meta.url).pathname });
      await page.click('#confirmModalCancel');
      assertOnlyPlugin(requests, plugin);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});
