// Browser tests of the light and dark themes of both pages: the browser's
// colour scheme is followed, the theme switch overrides it before the first
// paint and across reloads, and every visible text (state badges, notices,
// messages, buttons, tables, chart) keeps a readable contrast in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, startConsole, openPage, openControlPage, assertOnlyPlugin, seed, apiCalls, expectMsg, screenshot,
} from './harness.mjs';
import { hook, post, get, waitFor } from '../blackbox/lib.mjs';
import { startFakeDashboard } from '../fixtures/fake-dashboard.mjs';

const T = { timeout: 180_000 }; // a hung browser step fails the test instead of the run

// Page backgrounds of the two themes, as computed on <body>.
const BG = { dark: 'rgb(11, 15, 23)', light: 'rgb(243, 245, 249)' };

let browser;
let plugin; // sign-in off: the control page
let signIn; // sign-in on: the sign-in page
let dash; // the frps dashboard of the control page's Online now card

// Live rows in every state the Online now card shows: online and offline,
// blocked, expired and expiring, with and without a user.
const liveProxy = (name, clientID, status = 'online') => ({ name, conf: { name, type: 'tcp' }, status, clientID, curConns: 1 });

before(async () => {
  browser = await launchBrowser();
  dash = await startFakeDashboard({
    '/api/serverinfo': { body: { version: '0.61.1', curConns: 3, clientCounts: 1, proxyTypeCount: { tcp: 4 } } },
    '/api/proxy/tcp': { body: { proxies: [liveProxy('ghost', 'c1'), liveProxy('old-proxy', 'c1'), liveProxy('soon-proxy', 'c2', 'offline'), liveProxy('free', 'c2')] } },
    '/api/clients': { body: [{ key: 'k1', user: 'alice', clientID: 'c1', clientIP: '10.0.0.5', online: true }] },
  });
  plugin = await startConsole({ env: { FRPS_DASHBOARD_URL: dash.url, LIVE_INTERVAL: '1' } });
  signIn = await startConsole({ signIn: true });
});
after(async () => {
  await browser?.close();
  await plugin?.close();
  await signIn?.close();
  await dash?.close();
});

const pages = [
  { name: 'control page', url: () => plugin.url + '/', ready: '#usersList tr', server: () => plugin },
  { name: 'sign-in page', url: () => signIn.url + '/login', ready: '#f', server: () => signIn },
];

// A fresh context whose browser prefers `scheme`, with an init script that
// notes the theme in force when <body> first appears (before anything of the
// page is painted).
async function openScheme(scheme) {
  const ctx = await openPage(browser, { colorScheme: scheme });
  await ctx.page.addInitScript(() => {
    const seen = new MutationObserver(() => {
      if (!document.body) return;
      window.__themeAtBody = document.documentElement.getAttribute('data-theme');
      seen.disconnect();
    });
    seen.observe(document, { childList: true, subtree: true });
  });
  return ctx;
}

async function theme(page) {
  return page.evaluate(() => ({
    attr: document.documentElement.getAttribute('data-theme'),
    atBody: window.__themeAtBody,
    bg: getComputedStyle(document.body).backgroundColor,
    pick: document.getElementById('themeSwitch').value,
    stored: localStorage.getItem('orvane-theme'),
  }));
}

for (const p of pages) {
  test(`${p.name}: follows the browser's colour scheme, live`, T, async () => {
    for (const scheme of ['dark', 'light']) {
      const other = scheme === 'dark' ? 'light' : 'dark';
      const { context, page, requests, errors } = await openScheme(scheme);
      try {
        await page.goto(p.url());
        await page.waitForSelector(p.ready);
        assert.deepEqual(await theme(page), { attr: scheme, atBody: scheme, bg: BG[scheme], pick: 'auto', stored: null });
        // The scheme changes while the page is open: the page follows it.
        await page.emulateMedia({ colorScheme: other });
        await page.waitForFunction((t) => document.documentElement.getAttribute('data-theme') === t, other);
        assert.equal((await theme(page)).bg, BG[other]);
        assertOnlyPlugin(requests, p.server());
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  test(`${p.name}: the switch overrides the scheme, before the first paint and after a reload`, T, async () => {
    const { context, page, errors } = await openScheme('dark');
    try {
      await page.goto(p.url());
      await page.waitForSelector(p.ready);
      await page.selectOption('#themeSwitch', 'light');
      assert.deepEqual(await theme(page), { attr: 'light', atBody: 'dark', bg: BG.light, pick: 'light', stored: 'light' });

      await page.reload();
      await page.waitForSelector(p.ready);
      // Set before <body> existed: no dark flash while the browser prefers dark.
      assert.deepEqual(await theme(page), { attr: 'light', atBody: 'light', bg: BG.light, pick: 'light', stored: 'light' });
      // A pinned theme ignores the scheme.
      await page.emulateMedia({ colorScheme: 'light' });
      await page.selectOption('#themeSwitch', 'dark');
      await page.reload();
      await page.waitForSelector(p.ready);
      assert.deepEqual(await theme(page), { attr: 'dark', atBody: 'dark', bg: BG.dark, pick: 'dark', stored: 'dark' });

      // Back to auto: the scheme again, and nothing kept.
      await page.selectOption('#themeSwitch', 'auto');
      assert.equal((await theme(page)).attr, 'light');
      await page.reload();
      await page.waitForSelector(p.ready);
      assert.deepEqual(await theme(page), { attr: 'light', atBody: 'light', bg: BG.light, pick: 'auto', stored: null });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}

// Measures, in the page, the contrast of every visible element that shows
// text (its own text nodes, SVG text, select boxes) and of every visible
// button, against the background composed from its ancestors' background
// colours and gradients (each gradient colour counted, the worst one kept).
// Chart bars and legend swatches are parts of a graphic: measured against
// their card. Returns the lowest ratio, every shortfall, and the selectors of
// `required` that matched nothing visible.
function measureContrast(required) {
  const rgba = (s) => [...String(s).matchAll(/rgba?\(([^)]*)\)/g)].map((m) => {
    const v = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
  });
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => { const x = lum(a); const y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const backgrounds = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let under = [[255, 255, 255, 1]];
    for (const e of chain) {
      const cs = getComputedStyle(e);
      const [color] = rgba(cs.backgroundColor);
      if (color && color[3] > 0) under = under.map((u) => over(color, u));
      const stops = cs.backgroundImage === 'none' ? [] : rgba(cs.backgroundImage);
      if (stops.length) under = under.flatMap((u) => stops.map((s) => over(s, u)));
    }
    return under;
  };
  const visible = (el) => el.getClientRects().length > 0
    && el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const describe = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '')
    + (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '');

  const results = [];
  const check = (el, min, colourOf) => {
    const cs = getComputedStyle(el);
    const [fg] = rgba(colourOf(cs));
    if (!fg) return;
    // SVG and graphic parts: against the card (their own fill is the colour).
    const bgs = el instanceof SVGElement || min < 4.5 ? backgrounds(el.closest('.card')) : backgrounds(el);
    const worst = Math.min(...bgs.map((b) => ratio(over(fg, b), b)));
    results.push({ el: describe(el), text: (el.textContent || '').trim().slice(0, 40), ratio: worst, min });
  };
  for (const el of document.querySelectorAll('body *')) {
    if (['SCRIPT', 'STYLE', 'OPTION'].includes(el.tagName) || !visible(el)) continue;
    if (el.closest(':disabled')) continue; // greyed out on purpose
    const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (el instanceof SVGTextElement) check(el, 4.5, (cs) => cs.fill);
    else if (ownText || ['BUTTON', 'SELECT'].includes(el.tagName) || el.matches('.toggle-state')) check(el, 4.5, (cs) => cs.color);
  }
  for (const el of document.querySelectorAll('.chart rect.bar, .chart-legend .swatch')) {
    if (!visible(el)) continue;
    check(el, 3, (cs) => (el instanceof SVGElement ? cs.fill : cs.backgroundColor));
  }
  const missing = required.filter((s) => ![...document.querySelectorAll(s)].some(visible));
  const low = results.filter((r) => r.ratio < r.min);
  const lowest = results.filter((r) => r.min === 4.5).reduce((a, r) => (r.ratio < a.ratio ? r : a), { ratio: Infinity });
  return { lowest, low, missing, count: results.length };
}

// Every element carrying a state that the control page fixture must show.
const controlStates = [
  '.tag-allowed', '.tag-blocked', '.tag-expired', '.tag-soon', '.tag-disabled', '.tag-expiry',
  '.expiry-state-expired', '.expiry-state-soon', '.expiry-state-urgent',
  '.notice.err .notice-text', '.notice .notice-name', '.msg.ok', '.msg.err',
  '.btn-primary', '.btn-danger', '.btn-warn', '.btn-edit', '.btn-ghost', '.seg-btn[aria-pressed="true"]',
  '.data-table th', '.data-table td.name', '.data-table td.expiry-col', '.section-count', '.toggle-state',
  '.chart-legend li', '.chart .axis-text', '.chart-legend .swatch', '#themeSwitch',
  '.section-nav a', '.tag-state-ok', '.online-totals', '.tag-online', '.tag-offline', '.tag-type', '#onlineList .tag-blocked',
  '#onlineList .tag-expired', '#onlineList .tag-expiry', '.online-name', '.sort-btn', '.btn-online-cut',
];
const loginStates = ['.brand', 'h1', '.sub', '.err.show', 'label', '#btn', '#themeSwitch'];

// DD-MM-YYYY `days` from today (UTC), far enough from the edges of a state
// that the plugin's and the browser's idea of today may differ by a day.
function dayFrom(days) {
  const d = new Date(Date.now() + days * 86400_000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getUTCDate())}-${two(d.getUTCMonth() + 1)}-${d.getUTCFullYear()}`;
}

const measured = {};

async function assertContrast(page, required, label) {
  const r = await page.evaluate(measureContrast, required);
  assert.deepEqual(r.missing, [], `${label}: states not on the page`);
  assert.deepEqual(r.low, [], `${label}: contrast below AA`);
  assert.ok(r.count > required.length, `${label}: ${r.count} elements measured`);
  if (!(measured[label]?.ratio <= r.lowest.ratio)) measured[label] = r.lowest;
  return r;
}

test('control page with every state: AA contrast in both themes', T, async () => {
  const { context, page, requests, errors } = await openScheme('dark');
  try {
    await seed(plugin, {
      names: ['ghost', 'web'],
      expiry: [['old-proxy', dayFrom(-3)], ['soon-proxy', dayFrom(20)], ['urgent-proxy', dayFrom(3)], ['far-proxy', dayFrom(400)]],
    });
    for (const [name, expiry, disabled] of [['bob', dayFrom(-3)], ['dave', dayFrom(20)], ['carol', undefined, true], ['erin']]) {
      assert.equal((await post(plugin.url, '/api/users/add', expiry ? { name, expiry } : { name })).json?.ok, true);
      if (disabled) assert.equal((await post(plugin.url, '/api/users/update', { name, disabled: true })).json?.ok, true);
    }
    // Decisions for the chart and the seen proxies: allowed, blocked, expired.
    for (const name of ['free', 'ghost', 'old-proxy']) await hook(plugin.url, name, 'NewProxy');

    await waitFor('the live rows', async () => (await get(plugin.url, '/api/live')).json?.proxies?.length === 4, 15000);

    // The page's clock, stopped once the page is in: its messages hide after a
    // few seconds, and must stay for the measurements.
    await context.clock.install();
    await openControlPage(page, plugin);
    await page.waitForSelector('#onlineList tr.online-row');
    // The navigation's entry of a deep link.
    await page.click('#sectionNav a[href="#online"]');
    await page.waitForSelector('#sectionNav a[aria-current]');
    await page.waitForSelector('#seenList .tag-expired');
    await page.waitForSelector('#usersList .tag-disabled');
    await page.waitForSelector('#chartLegend li');
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
    await expectMsg(page, 'addMsg', 'Added', true, async () => {
      await page.fill('#name', 'added-proxy');
      await page.click('#add');
    });
    await expectMsg(page, 'expiryMsg', 'Failed to save or invalid date (use DD-MM-YYYY)', false, async () => {
      await page.fill('#expiryName', 'x');
      await page.fill('#expiryDate', '2030-01-01');
      await page.click('#addExpiry');
    });
    // A kill the plugin refuses (no frps dashboard here): a notice in its error state.
    await page.click('#list tr[data-block="ghost"] .btn-kill');
    await page.click('#confirmModalOk');
    await page.waitForSelector('#notices .notice.err');
    await page.waitForSelector('#confirmModal.is-open', { state: 'detached' });

    for (const t of ['dark', 'light']) {
      await page.selectOption('#themeSwitch', t);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), t);
      await assertContrast(page, controlStates, `control page, ${t}`);
      await screenshot(page, `theme-control-${t}.png`);
    }

    // A kill still under way, then done: the notice's other two states.
    let release;
    const held = new Promise((r) => { release = r; });
    await context.route('**/api/kill', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    });
    await page.click('#list tr[data-block="web"] .btn-kill');
    await page.click('#confirmModalOk');
    await page.waitForSelector('#notices .notice.busy');
    await page.waitForSelector('#confirmModal.is-open', { state: 'detached' });
    for (const t of ['dark', 'light']) {
      await page.selectOption('#themeSwitch', t);
      await assertContrast(page, [...controlStates, '.notice.busy .notice-text'], `control page, ${t}`);
    }
    release();
    await page.waitForSelector('#notices .notice.ok');
    for (const t of ['dark', 'light']) {
      await page.selectOption('#themeSwitch', t);
      await assertContrast(page, [...controlStates, '.notice.ok .notice-text'], `control page, ${t}`);
    }
    assert.equal(apiCalls(requests, '/api/kill').length, 2);
    assertOnlyPlugin(requests, plugin);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('sign-in page with its error: AA contrast in both themes', T, async () => {
  for (const t of ['dark', 'light']) {
    const { context, page, errors } = await openScheme(t);
    try {
      await page.goto(signIn.url + '/login');
      await page.fill('#u', 'nobody');
      await page.fill('#p', 'wrong');
      await page.click('#btn');
      await page.waitForSelector('#err.show');
      await page.waitForSelector('#btn:enabled');
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), t);
      await assertContrast(page, loginStates, `sign-in page, ${t}`);
      await screenshot(page, `theme-login-${t}.png`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

after(() => {
  // The lowest text contrast found per page and theme, for people reading the log.
  for (const [k, v] of Object.entries(measured)) console.log(`# lowest text contrast, ${k}: ${v.ratio.toFixed(2)}:1 (${v.el} "${v.text}")`);
});
