// Browser tests of the allowlist-only switch against the real plugin: start-up
// state, flipping by click and keyboard, and a refused save putting it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  withControlPage, launchBrowser, openControlPage, apiCalls, apiState, expectMsg,
  trackRepliesRead, repliesRead,
} from './harness.mjs';

const T = { timeout: 120_000 }; // a hung browser step fails the test instead of the run

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Runs `body` with a fresh plugin whose setting is `allowlistOnly`; the page is
// not opened yet.
async function withPlugin(allowlistOnly, body) {
  await withControlPage(browser, { state: { allowlistOnly }, open: false }, body);
}

const checked = (page) => page.evaluate(() => document.getElementById('expiryAllowlistOnly').checked);
// Waits until the switch's knob shows `colour`.
const waitForKnob = (page, colour) => page.waitForFunction((c) =>
  getComputedStyle(document.querySelector('.toggle-track'), '::after').backgroundColor === c, colour);

test('the switch is off until the setting arrives, then shows the server setting', T, async () => {
  await withPlugin(true, async ({ plugin, page, context }) => {
    let release;
    const held = new Promise((r) => { release = r; });
    await context.route('**/api/settings', async (route) => { await held; await route.continue(); });
    await page.goto(plugin.url + '/');
    await page.waitForSelector('#list tr');
    assert.equal(await checked(page), false, 'off while the reply is outstanding');
    release();
    await page.waitForFunction(() => document.getElementById('expiryAllowlistOnly').checked);
  });
  await withPlugin(false, async ({ plugin, page }) => {
    await trackRepliesRead(page);
    await openControlPage(page, plugin);
    await repliesRead(page, '/api/settings');  // the setting has arrived and been applied
    assert.equal(await checked(page), false);
  });
});

test('flipping by the row text and by keyboard saves the new position', T, async () => {
  await withPlugin(false, async ({ plugin, page, requests }) => {
    await openControlPage(page, plugin);
    await expectMsg(page, 'settingsMsg', 'Saved', true, () => page.click('.toggle-label'));
    assert.equal(await checked(page), true);
    assert.equal((await apiState(plugin)).allowlistOnly, true);
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/settings', 'POST')[0].body), { expiryAllowlistOnly: true });
    await waitForKnob(page, 'rgb(45, 212, 191)');  // at the end of its transition

    await page.focus('#expiryAllowlistOnly');
    await expectMsg(page, 'settingsMsg', 'Saved', true, () => page.keyboard.press('Space'));
    assert.equal(await checked(page), false);
    assert.equal((await apiState(plugin)).allowlistOnly, false);
    assert.deepEqual(JSON.parse(apiCalls(requests, '/api/settings', 'POST')[1].body), { expiryAllowlistOnly: false });
    await waitForKnob(page, 'rgb(107, 122, 148)');
  });
});

test('a refused save shows the reason and puts the switch back', T, async () => {
  await withPlugin(false, async ({ plugin, page }) => {
    await openControlPage(page, plugin);
    // Without its directory the settings file cannot be written.
    fs.rmSync(plugin.pluginDir, { recursive: true, force: true });
    const replyP = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await page.click('.toggle-row');
    const reply = await (await replyP).json();
    assert.equal(reply.ok, false);
    assert.ok(typeof reply.error === 'string' && reply.error.length > 0);
    await page.waitForFunction((t) => {
      const el = document.getElementById('settingsMsg');
      return el.textContent === t && el.className === 'msg err';
    }, reply.error);
    assert.equal(await checked(page), false, 'switch back in its old position');
    // A setting that was not saved is not in force either: page and server agree.
    assert.equal((await apiState(plugin)).allowlistOnly, false);
  });
});
