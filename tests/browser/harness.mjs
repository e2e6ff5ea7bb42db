// Shared helpers of the browser tests: Debian's chromium driven by
// playwright-core against the real plugin binary, a recorder of every request
// a page makes, API seeding, message-box waits and screenshots. Browsers still
// open when a test file's tests end are closed then (plugins and temporary
// directories are released by ../blackbox/lib.mjs).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import { chromium } from 'playwright-core';
import { startPlugin, post, get, tempDir, removeTempDir } from '../blackbox/lib.mjs';

export { startPlugin, post, get };

const here = path.dirname(fileURLToPath(import.meta.url));
export const screenshotDir = path.join(here, 'screenshots');

export const USER = 'operator';
export const PASSWORD = 's3cret pass';

const openBrowsers = new Set();
after(async () => { await Promise.all([...openBrowsers].map((b) => b.close())); });

// `args`: more command-line flags (host mappings, certificate handling).
export async function launchBrowser({ args = [] } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });
  openBrowsers.add(browser);
  browser.on('disconnected', () => openBrowsers.delete(browser));
  return browser;
}

// Starts the plugin with sign-in on (signIn: true) or off.
export async function startConsole({ signIn = false, env = {}, ...rest } = {}) {
  const auth = signIn ? { PLUGIN_USER: USER, PLUGIN_PASSWORD: PASSWORD } : {};
  return startPlugin({ ...rest, env: { ...auth, ...env } });
}

// A fresh browser context and page. Every request the page makes is kept in
// `requests` ({ method, url, body }); uncaught page errors in `errors`.
// `timezoneId` sets the browser's local time zone (default: the host's);
// `colorScheme` the scheme the browser prefers (default dark, the pages' own
// default, whose colours some tests check).
export async function openPage(browser, { width = 1280, height = 900, timezoneId, colorScheme = 'dark', locale } = {}) {
  const context = await browser.newContext({
    viewport: { width, height }, colorScheme, ...(timezoneId ? { timezoneId } : {}), ...(locale ? { locale } : {}),
  });
  context.setDefaultTimeout(15000);
  let page;
  try {
    page = await context.newPage();
  } catch (e) {
    await context.close();
    throw e;
  }
  const requests = [];
  const errors = [];
  context.on('request', (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() }));
  page.on('pageerror', (e) => errors.push(e));
  return { context, page, requests, errors };
}

// Asserts that every request went to the plugin itself and nowhere else.
export function assertOnlyPlugin(requests, plugin) {
  const want = new URL(plugin.url).host;
  const foreign = requests.map((r) => r.url).filter((u) => {
    if (u.startsWith('data:') || u.startsWith('about:')) return false;
    return new URL(u).host !== want;
  });
  assert.deepEqual(foreign, [], 'requests to another host');
}

// API requests of one path (pathname only), optionally of one method.
export function apiCalls(requests, pathname, method) {
  return requests.filter((r) => new URL(r.url).pathname === pathname && (!method || r.method === method));
}

// Signs in through the API and returns the Cookie header value.
export async function apiSignIn(plugin) {
  const res = await post(plugin.url, '/api/login', { username: USER, password: PASSWORD });
  assert.equal(res.status, 200);
  const set = res.headers.get('set-cookie') || '';
  const m = /frp_plugin_sid=([0-9a-f]+)/.exec(set);
  assert.ok(m, `no session cookie in ${set}`);
  return `frp_plugin_sid=${m[1]}`;
}

// Fills the policy through the API: block list names, expiry entries [name, date],
// and the allowlist-only flag.
export async function seed(plugin, { names = [], expiry = [], allowlistOnly, cookie } = {}) {
  const headers = cookie ? { Cookie: cookie } : {};
  for (const name of names) {
    const r = await post(plugin.url, '/api/add', { name }, headers);
    assert.equal(r.json?.ok, true, `seed add ${name}: ${r.text}`);
  }
  for (const [name, date] of expiry) {
    const r = await post(plugin.url, '/api/expiry/add', { name, expiry: date }, headers);
    assert.equal(r.json?.ok, true, `seed expiry ${name}: ${r.text}`);
  }
  if (allowlistOnly !== undefined) {
    const r = await post(plugin.url, '/api/settings', { expiryAllowlistOnly: allowlistOnly }, headers);
    assert.equal(r.json?.ok, true, `seed setting: ${r.text}`);
  }
}

export async function apiState(plugin, cookie) {
  const headers = cookie ? { Cookie: cookie } : {};
  const list = await get(plugin.url, '/api/list', { headers });
  const exp = await get(plugin.url, '/api/expiry/list', { headers });
  const set = await get(plugin.url, '/api/settings', { headers });
  return { names: list.json.names, items: exp.json.items, allowlistOnly: set.json.expiryAllowlistOnly };
}

// Opens the control page and waits until the start-up loads have been
// handled: both policy tables, the seen proxies and the users rendered, and
// both switches enabled (until a setting has arrived its switch is disabled
// and off, whatever the setting). The loads answer independently, so one in
// place says nothing of the others; a test that reads one section, or ends
// the session, before the rest have come in would race them.
export async function openControlPage(page, plugin) {
  await page.goto(plugin.url + '/');
  await page.waitForSelector('#list tr');
  await page.waitForSelector('#expiryList tr');
  await page.waitForSelector('#seenList tr');
  await page.waitForSelector('#expiryAllowlistOnly:enabled');
  await page.waitForSelector('#usersList tr');
  await page.waitForSelector('#usersOnly:enabled');
}

// Writes the block list and expiry files into a new directory, for policies too
// large to seed through the API: { names: [...], expiry: { name: date } }.
// Returns { dir, pluginDir }.
function writePolicyFiles({ names = [], expiry = {} }) {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  fs.writeFileSync(path.join(dir, 'blocked_proxies.json'), JSON.stringify({ names }));
  fs.writeFileSync(path.join(pluginDir, 'expiry_proxies.json'), JSON.stringify({ expiry }));
  return { dir, pluginDir };
}

// Runs `body({ plugin, context, page, requests, errors })` against a fresh plugin
// (started with `env`) whose policy is seeded with `state` through the API or
// with `files` through its files (see writePolicyFiles), in a fresh page that
// is already on the control page unless `open` is false. `viewport` gives
// { width, height, timezoneId }; `now`, when given, fixes the page's clock
// (Date) at that time. Afterwards it checks that the page talked to the
// plugin only and threw no uncaught errors.
export async function withControlPage(browser, { env = {}, state = {}, files, open = true, viewport, now } = {}, body) {
  const where = files ? writePolicyFiles(files) : undefined;
  let plugin;
  let ctx;
  try {
    plugin = await startConsole({ env, ...(where ? { cwd: where.dir, pluginDir: where.pluginDir } : {}) });
    ctx = await openPage(browser, viewport);
    if (now !== undefined) await ctx.context.clock.setFixedTime(now);
    await seed(plugin, state);
    if (open) await openControlPage(ctx.page, plugin);
    await body({ plugin, ...ctx });
    assertOnlyPlugin(ctx.requests, plugin);
    assert.deepEqual(ctx.errors, [], 'no uncaught page errors');
  } finally {
    await ctx?.context.close();
    await plugin?.close();
    if (where) removeTempDir(where.dir);
  }
}

// Runs `action` and waits until message box `id` shows `text` with class
// ok (ok = true) or err. The box is emptied first so that an earlier message
// with the same text cannot satisfy the wait.
export async function expectMsg(page, id, text, ok, action) {
  await page.evaluate((i) => { document.getElementById(i).textContent = ''; }, id);
  await action();
  await page.waitForFunction(([i, t, cls]) => {
    const el = document.getElementById(i);
    return el.textContent === t && el.className === `msg ${cls}` && getComputedStyle(el).display !== 'none';
  }, [id, text, ok ? 'ok' : 'err'], { timeout: 10000 });
}

// The data-row names of a table body, in order, and the visible texts of all its rows.
export async function tableRows(page, tbodyId) {
  return page.evaluate((id) => Array.from(document.getElementById(id).rows).map((r) => ({
    block: r.getAttribute('data-block'),
    expiry: r.getAttribute('data-expiry'),
    noMatch: r.hasAttribute('data-search-no-match'),
    visible: getComputedStyle(r).display !== 'none',
    cells: Array.from(r.cells).map((c) => c.textContent),
    editing: !!r.querySelector('input'),
  })), tbodyId);
}

export async function visibleNames(page, tbodyId, attr) {
  const rows = await tableRows(page, tbodyId);
  return rows.filter((r) => r.visible && r[attr] !== null).map((r) => r[attr]);
}

// Waits until the table body holds exactly these data-row names (rows that the
// search hides are not in the table at all).
export async function waitForRows(page, tbodyId, attr, names) {
  await page.waitForFunction(([id, a, want]) => {
    const got = Array.from(document.getElementById(id).rows)
      .filter((r) => r.hasAttribute(a)).map((r) => r.getAttribute(a));
    return JSON.stringify(got) === JSON.stringify(want);
  }, [tbodyId, attr, names], { timeout: 5000 });
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  // From the top, so the sticky header is drawn in its place.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(screenshotDir, name), fullPage: true });
}

// Counts, in the page, the JSON replies its scripts have read and acted on:
// after a reply's json() resolves, the page's own continuation runs in the
// same microtask round, before the counter (bumped by a later task) moves.
// Waiting for the count proves the page has handled a reply, so that a check
// that nothing was shown can follow without a fixed wait. Applies to the
// current document and to later loads.
const jsonReadHook = () => {
  if (window.__jsonRead) return;
  window.__jsonRead = {};
  const read = Response.prototype.json;
  Response.prototype.json = function () {
    const pathname = new URL(this.url).pathname;
    const bump = () => setTimeout(() => { window.__jsonRead[pathname] = (window.__jsonRead[pathname] || 0) + 1; }, 0);
    return read.call(this).then((v) => { bump(); return v; }, (e) => { bump(); throw e; });
  };
};
export async function trackRepliesRead(page) {
  await page.addInitScript(jsonReadHook);
  await page.evaluate(jsonReadHook);
}
// Resolves once the page has read and handled `count` JSON replies from `pathname`.
export async function repliesRead(page, pathname, count = 1) {
  await page.waitForFunction(([p, n]) => (window.__jsonRead?.[p] || 0) >= n, [pathname, count]);
}
