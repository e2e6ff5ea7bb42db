// Browser tests of the sign-in page: success and refusal, the browser's own
// required-field check, the error box for odd replies and network failure,
// fonts served by the plugin itself, and screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, startConsole, openPage, assertOnlyPlugin, apiCalls, screenshot, USER, PASSWORD,
} from './harness.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
let plugin;

before(async () => {
  browser = await launchBrowser();
  plugin = await startConsole({ signIn: true });
});
after(async () => {
  await browser?.close();
  await plugin?.close();
});

async function openLogin(opts) {
  const ctx = await openPage(browser, opts);
  try {
    await ctx.page.goto(plugin.url + '/login');
    await ctx.page.waitForSelector('#f');
  } catch (e) {
    await ctx.context.close();
    throw e;
  }
  return ctx;
}

async function errorBox(page) {
  return page.evaluate(() => {
    const el = document.getElementById('err');
    return { text: el.textContent, shown: el.classList.contains('show') && getComputedStyle(el).display !== 'none' };
  });
}

test('sign-in page: markup, fonts from the plugin itself, no other host', T, async () => {
  const { context, page, requests } = await openLogin();
  try {
    assert.equal(await page.title(), 'Sign in — Orvane Proxy Control');
    assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat');
    assert.equal(await page.textContent('.brand'), 'Orvane Proxy Plugin');
    assert.equal(await page.textContent('h1'), 'Sign in');
    assert.equal(await page.getAttribute('#u', 'autocomplete'), 'username');
    assert.equal(await page.getAttribute('#p', 'type'), 'password');
    assert.equal((await errorBox(page)).shown, false);
    await page.evaluate(() => document.fonts.ready);
    assert.equal(await page.evaluate(() => document.fonts.check('700 16px "DM Sans"')), true);
    const font = apiCalls(requests, '/assets/dm-sans-latin.woff2');
    assert.equal(font.length, 1, 'DM Sans comes from /assets/');
    assertOnlyPlugin(requests, plugin);
  } finally {
    await context.close();
  }
});

test('wrong password shows the refusal, keeps the fields and re-enables the button', T, async () => {
  const { context, page } = await openLogin();
  try {
    await page.fill('#u', USER);
    await page.fill('#p', 'wrong');
    await page.click('#btn');
    await page.waitForFunction(() => document.getElementById('err').classList.contains('show'));
    assert.deepEqual(await errorBox(page), { text: 'Invalid username or password', shown: true });
    assert.equal(await page.isEnabled('#btn'), true);
    assert.equal(await page.inputValue('#u'), USER);
    assert.equal(await page.inputValue('#p'), 'wrong');
    assert.equal(new URL(page.url()).pathname, '/login');

    // A second submission hides the old message and disables the button while
    // its request is under way.
    let during;
    await context.route('**/api/login', async (route) => {
      during = await page.evaluate(() => ({
        shown: document.getElementById('err').classList.contains('show'),
        disabled: document.getElementById('btn').disabled,
      }));
      await route.continue();
    });
    await page.press('#p', 'Enter');
    await page.waitForFunction(() => document.getElementById('err').classList.contains('show')
      && !document.getElementById('btn').disabled);
    assert.deepEqual(during, { shown: false, disabled: true });
  } finally {
    await context.close();
  }
});

test('empty fields: the browser refuses and no request is sent', T, async () => {
  const { context, page, requests } = await openLogin();
  try {
    for (const [u, p] of [['', ''], [USER, ''], ['', PASSWORD]]) {
      await page.fill('#u', u);
      await page.fill('#p', p);
      await page.click('#btn');
      const invalid = await page.evaluate(() => !document.getElementById('f').checkValidity());
      assert.equal(invalid, true, `form with [${u}] [${p}] is invalid`);
    }
    assert.equal((await errorBox(page)).shown, false);
    // A valid form is sent; had the refused ones been sent, they would come first.
    await page.fill('#u', USER);
    await page.fill('#p', 'not-the-password');
    await page.click('#btn');
    await page.waitForFunction(() => document.getElementById('err').classList.contains('show'));
    assert.deepEqual(apiCalls(requests, '/api/login').map((r) => JSON.parse(r.body)),
      [{ username: USER, password: 'not-the-password' }]);
  } finally {
    await context.close();
  }
});

test('user name is sent as typed; the server trims it and the browser lands on the control page', T, async () => {
  const { context, page, requests } = await openLogin();
  try {
    await page.fill('#u', `  ${USER} `);
    await page.fill('#p', PASSWORD);
    await Promise.all([page.waitForURL(plugin.url + '/'), page.click('#btn')]);
    const [call] = apiCalls(requests, '/api/login', 'POST');
    assert.deepEqual(JSON.parse(call.body), { username: `  ${USER} `, password: PASSWORD });
    await page.waitForSelector('#list tr');
    assert.equal(await page.title(), 'Orvane Proxy Control');
    assert.equal(await page.isVisible('#logout'), true, 'sign-out button shown while sign-in is on');
    const cookies = await context.cookies();
    assert.ok(cookies.some((c) => c.name === 'frp_plugin_sid' && c.httpOnly));
    assertOnlyPlugin(requests, plugin);
  } finally {
    await context.close();
  }
});

test('blank password is sent as typed and refused', T, async () => {
  const { context, page, requests } = await openLogin();
  try {
    await page.fill('#u', USER);
    await page.fill('#p', '   ');
    await page.click('#btn');
    await page.waitForFunction(() => document.getElementById('err').classList.contains('show'));
    assert.equal((await errorBox(page)).text, 'Invalid username or password');
    assert.equal(JSON.parse(apiCalls(requests, '/api/login')[0].body).password, '   ');
  } finally {
    await context.close();
  }
});

// Replies the real server never gives to this page, produced by intercepting
// the request in the browser.
const oddReplies = [
  { name: 'plain-text error page', reply: { status: 405, contentType: 'text/plain', body: 'method not allowed\n' }, want: 'Sign in failed' },
  { name: 'failure without error member', reply: { status: 500, contentType: 'application/json', body: '{"ok":false}' }, want: 'Sign in failed' },
  { name: 'failure with its own error', reply: { status: 400, contentType: 'application/json', body: '{"error":"Invalid JSON","ok":false}' }, want: 'Invalid JSON' },
  { name: 'too many attempts (429)', reply: { status: 429, contentType: 'application/json', body: '{"error":"Too many attempts, try again later","ok":false}\n' }, want: 'Too many attempts, try again later' },
  { name: 'too many attempts with a wait in seconds', reply: { status: 429, contentType: 'application/json', headers: { 'Retry-After': '42' }, body: '{"error":"Too many attempts, try again later","ok":false}\n' }, want: 'Too many attempts, try again in 42 seconds' },
  { name: 'too many attempts with a wait in minutes', reply: { status: 429, contentType: 'application/json', headers: { 'Retry-After': '899' }, body: '{"error":"Too many attempts, try again later","ok":false}\n' }, want: 'Too many attempts, try again in 15 minutes' },
  { name: 'too many attempts with an unreadable wait', reply: { status: 429, contentType: 'application/json', headers: { 'Retry-After': 'soon' }, body: '{"error":"Too many attempts, try again later","ok":false}\n' }, want: 'Too many attempts, try again later' },
  { name: 'success status without ok', reply: { status: 200, contentType: 'application/json', body: '{"ok":false,"error":"nope <b>x</b>"}' }, want: 'nope <b>x</b>' },
  { name: 'empty body', reply: { status: 200, contentType: 'application/json', body: '' }, want: 'Sign in failed' },
  { name: 'network failure', abort: true, want: 'Network error' },
];

for (const c of oddReplies) {
  test(`error box for ${c.name}`, T, async () => {
    const { context, page } = await openLogin();
    try {
      await context.route('**/api/login', (route) => (c.abort ? route.abort() : route.fulfill(c.reply)));
      await page.fill('#u', USER);
      await page.fill('#p', PASSWORD);
      await page.click('#btn');
      await page.waitForFunction(() => document.getElementById('err').classList.contains('show'));
      assert.deepEqual(await errorBox(page), { text: c.want, shown: true });
      assert.equal(await page.evaluate(() => document.querySelector('#err *')), null, 'shown as text');
      assert.equal(await page.isEnabled('#btn'), true);
      assert.equal(new URL(page.url()).pathname, '/login');
    } finally {
      await context.close();
    }
  });
}

test('screenshots of the sign-in page at desktop and phone width', T, async () => {
  for (const width of [1280, 400]) {
    const { context, page, requests } = await openLogin({ width, height: 800 });
    try {
      const box = await page.locator('.panel').boundingBox();
      if (width === 400) assert.equal(Math.round(box.width), 400 - 2 * 24, 'panel fills the narrow screen');
      else assert.equal(Math.round(box.width), 400, 'panel is at most 400px wide');
      await screenshot(page, `login-${width}.png`);
      assertOnlyPlugin(requests, plugin);
    } finally {
      await context.close();
    }
  }
});

// Every custom property the document root defines, with its value.
const rootProperties = (page) => page.evaluate(() => {
  const props = {};
  for (const sheet of document.styleSheets) {
    for (const rule of sheet.cssRules) {
      if (rule.selectorText !== ':root') continue;
      for (const name of rule.style) if (name.startsWith('--')) props[name] = rule.style.getPropertyValue(name).trim();
    }
  }
  return props;
});

test('the sign-in page and the control page share one palette', T, async () => {
  const { context, page } = await openLogin();
  try {
    const login = await rootProperties(page);
    const loginBg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.fill('#u', USER);
    await page.fill('#p', PASSWORD);
    await Promise.all([page.waitForURL(plugin.url + '/'), page.click('#btn')]);
    await page.waitForSelector('#list tr');
    const control = await rootProperties(page);
    // The control page also sets the corner radius of its cards.
    const { '--radius': radius, ...colours } = control;
    assert.equal(radius, '12px');
    assert.deepEqual(login, colours);
    assert.equal(login['--bg'], '#0b0f17');
    assert.equal(loginBg, await page.evaluate(() => getComputedStyle(document.body).backgroundColor));
  } finally {
    await context.close();
  }
});
