// The pages' languages: the browser's language picks the translation, the
// language switch overrides it and is kept across reloads, and every text a
// page marks for translation (or passes to T()/fmt() in its script) has an
// entry in every translation table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startConsole, openPage, screenshot, PASSWORD } from './harness.mjs';
import { repoRoot } from '../blackbox/lib.mjs';

const T = { timeout: 180_000 };
const pagesDir = path.join(repoRoot, 'plugin', 'pages');

let browser;
let signIn;
before(async () => {
  browser = await launchBrowser();
  signIn = await startConsole({ signIn: true });
});
after(async () => {
  await browser?.close();
  await signIn?.close();
});

async function loginTexts(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    h1: document.querySelector('h1').textContent,
    button: document.getElementById('btn').textContent,
    theme: document.querySelector('.theme-switch span').textContent,
    switchValue: document.getElementById('langSwitch').value,
    switchNames: Array.from(document.getElementById('langSwitch').options).map((o) => o.textContent),
  }));
}

test('the sign-in page follows the browser language, and the switch overrides it across reloads', T, async () => {
  const { context, page, errors } = await openPage(browser, { locale: 'zh-CN' });
  try {
    await page.goto(signIn.url + '/login');
    let t = await loginTexts(page);
    assert.deepEqual([t.lang, t.h1, t.button, t.theme, t.switchValue], ['zh-CN', '登录', '登录', '主题', 'zh-CN']);
    assert.equal(t.title, '登录 — Orvane 代理控制台');
    assert.deepEqual(t.switchNames, ['English', '简体中文']);
    await screenshot(page, 'login-zh-CN.png');

    // A refusal from the API is shown in the page's language.
    await page.fill('#u', 'operator');
    await page.fill('#p', PASSWORD + 'x');
    await page.click('#btn');
    await page.waitForFunction(() => document.getElementById('err').classList.contains('show'));
    assert.equal(await page.textContent('#err'), '用户名或密码错误');

    // The switch: English, kept through a reload though the browser still asks for Chinese.
    await Promise.all([page.waitForEvent('load'), page.selectOption('#langSwitch', 'en')]);
    t = await loginTexts(page);
    assert.deepEqual([t.lang, t.h1, t.theme, t.switchValue], ['en', 'Sign in', 'Theme', 'en']);
    await page.reload();
    t = await loginTexts(page);
    assert.deepEqual([t.lang, t.h1], ['en', 'Sign in']);

    await Promise.all([page.waitForEvent('load'), page.selectOption('#langSwitch', 'zh-CN')]);
    assert.equal((await loginTexts(page)).h1, '登录');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a browser asking for a language without a table gets English', T, async () => {
  const { context, page } = await openPage(browser, { locale: 'fr-FR' });
  try {
    await page.goto(signIn.url + '/login');
    const t = await loginTexts(page);
    assert.deepEqual([t.lang, t.h1, t.switchValue], ['en', 'Sign in', 'en']);
  } finally {
    await context.close();
  }
});

// The texts a page hands to the translation: data-i18n elements (their text
// or the attribute's value), data-i18n-attr attributes, and string literals
// passed to T() or fmt().
function markedTexts(html) {
  const found = new Set();
  const decode = (s) => s.replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"');
  for (const m of html.matchAll(/<(\w+)[^>]*\sdata-i18n(?:="([^"]*)")?[\s>][^>]*?>?([^<]*)</g)) {
    const key = decode((m[2] || m[3]).trim());
    if (key) found.add(key);
  }
  for (const m of html.matchAll(/<[^>]*\sdata-i18n-attr="([^"]+)"[^>]*>/g)) {
    for (const a of m[1].split(' ').filter(Boolean)) {
      const v = m[0].match(new RegExp(`\\s${a}="([^"]*)"`));
      if (v) found.add(decode(v[1]));
    }
  }
  for (const m of html.matchAll(/\b(?:T|fmt)\(\s*'((?:[^'\\]|\\.)*)'/g)) found.add(m[1].replace(/\\'/g, "'"));
  const title = html.match(/<title>([^<]*)<\/title>/);
  if (title) found.add(decode(title[1]));
  return found;
}

test('every marked text has a translation in every table', () => {
  const tables = fs.readdirSync(pagesDir).filter((f) => /^lang-.+\.json$/.test(f));
  assert.ok(tables.length > 0);
  for (const page of ['login.html', 'index.html']) {
    const texts = markedTexts(fs.readFileSync(path.join(pagesDir, page), 'utf8'));
    if (page === 'login.html') assert.ok(texts.has('Sign in') && texts.has('{n} seconds'), 'the check reads the page');
    for (const file of tables) {
      const table = JSON.parse(fs.readFileSync(path.join(pagesDir, file), 'utf8'));
      assert.equal(typeof table.name, 'string', file);
      const missing = [...texts].filter((t) => typeof table.texts[t] !== 'string' || table.texts[t] === '');
      assert.deepEqual(missing, [], `${file} lacks texts of ${page}`);
      // A translation keeps the {fields} its English text fills in.
      for (const t of texts) {
        const want = (t.match(/\{\w+\}/g) || []).sort();
        assert.deepEqual((table.texts[t].match(/\{\w+\}/g) || []).sort(), want, `${file}: ${t}`);
      }
    }
  }
});
