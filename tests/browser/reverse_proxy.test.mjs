// The console through a real reverse proxy on https (nginx, and Caddy when
// installed), as operators deploy it: Host rewritten or kept, with or without
// forwarded headers, at the site root or under a sub-path. In each setup a
// browser signs in, edits every part of the policy and signs out, the session
// cookie is Secure where the plugin can know the browser used https, every
// request stays under the console's prefix (redirects are relative where no
// prefix is configured), and a POST from another origin of the same site
// (another port) changes nothing. Also: a page on a rebound DNS
// name reaching the plugin with sign-in off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import {
  launchBrowser, startConsole, openPage, apiState, get, USER, PASSWORD,
} from './harness.mjs';
import { freePort, waitForStderr } from '../blackbox/lib.mjs';
import { BROWSER_ARGS, SITE, startNginx, startCaddy } from './reverse_proxy.mjs';

const T = { timeout: 120_000 };

let browser;
before(async () => { browser = await launchBrowser({ args: BROWSER_ARGS }); });
after(async () => { await browser?.close(); });

// The attacker's page: another origin of the same site, which the browser
// sends the console's Lax session cookie from. A no-cors POST with a JSON body
// is what a forged request can send without a preflight.
function attackPage(target) {
  return `<!DOCTYPE html><html><body><script>
fetch(${JSON.stringify(target + 'api/add')}, { method: 'POST', mode: 'no-cors', credentials: 'include',
  headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ name: 'forged' }) })
  .then(() => { document.title = 'sent'; }, () => { document.title = 'sent'; });
</script></body></html>`;
}

// The nginx setups: `locations` given the plugin's and nginx's ports, the
// plugin's extra settings, the prefix the browser uses, and whether the
// plugin can know that the browser used https.
const nginxSetups = [
  {
    name: 'Host $host with forwarded headers, on a non-default port',
    prefix: '/',
    env: () => ({ TRUSTED_PROXIES: '127.0.0.1' }),
    secure: true,
    locations: (up) => `
    location / {
      proxy_pass http://127.0.0.1:${up};
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto $scheme;
      proxy_set_header X-Forwarded-Host $host;
    }`,
  },
  {
    name: 'nginx defaults (Host rewritten, no forwarded headers)',
    prefix: '/',
    env: () => ({}),
    secure: true, // from the sign-in's https Origin
    locations: (up) => `
    location / {
      proxy_pass http://127.0.0.1:${up};
    }`,
  },
  {
    name: 'sub-path with nginx defaults and no setting',
    prefix: '/frp-plugin/',
    cookiePath: '/', // no prefix is known: the cookie covers the site
    env: () => ({}),
    secure: true,
    locations: (up) => `
    location /frp-plugin/ {
      proxy_pass http://127.0.0.1:${up}/;
    }`,
  },
  {
    name: 'sub-path with X-Forwarded-Prefix from a trusted proxy',
    prefix: '/frp-plugin/',
    env: () => ({ TRUSTED_PROXIES: '127.0.0.1/8' }),
    secure: true,
    locations: (up) => `
    location /frp-plugin/ {
      proxy_pass http://127.0.0.1:${up}/;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto $scheme;
      proxy_set_header X-Forwarded-Prefix /frp-plugin;
    }`,
  },
  {
    name: 'sub-path with nginx defaults and PUBLIC_URL',
    prefix: '/frp-plugin/',
    env: (port) => ({ PUBLIC_URL: `https://${SITE}:${port}/frp-plugin/` }),
    secure: true,
    locations: (up) => `
    location /frp-plugin/ {
      proxy_pass http://127.0.0.1:${up}/;
    }`,
  },
];

const caddySetups = [
  {
    name: 'Caddy at the site root',
    prefix: '/',
    env: () => ({ TRUSTED_PROXIES: '127.0.0.1' }),
    secure: true,
    site: (up) => `  reverse_proxy 127.0.0.1:${up}`,
  },
  {
    name: 'Caddy under a sub-path',
    prefix: '/frp-plugin/',
    env: () => ({ TRUSTED_PROXIES: '127.0.0.1' }),
    secure: true,
    site: (up) => `  redir /frp-plugin /frp-plugin/
  handle_path /frp-plugin/* {
    reverse_proxy 127.0.0.1:${up} {
      header_up X-Forwarded-Prefix /frp-plugin
    }
  }`,
  },
];

// Signs in through the proxy, edits the block list, the expiry list and the
// switch, checks the cookie, lets another origin try a forged POST, signs out.
async function operatorSession(plugin, base, setup) {
  const ctx = await openPage(browser);
  const { page, context, requests, errors } = ctx;
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  try {
    await page.goto(base);
    await page.waitForURL(base + 'login');
    await page.fill('#u', USER);
    await page.fill('#p', PASSWORD);
    await Promise.all([page.waitForURL(base), page.click('#btn')]);
    await page.waitForSelector('#list tr');
    await page.waitForSelector('#expiryList tr');
    await page.waitForFunction(() => !document.getElementById('expiryAllowlistOnly').disabled);

    const sid = (await context.cookies()).find((c) => c.name === 'frp_plugin_sid');
    assert.ok(sid, 'session cookie stored');
    assert.equal(sid.secure, setup.secure, 'Secure flag');
    assert.equal(sid.path, setup.cookiePath ?? (setup.prefix === '/' ? '/' : setup.prefix.replace(/\/$/, '')), 'cookie Path');
    const cookie = `frp_plugin_sid=${sid.value}`;

    await page.fill('#name', 'web-1');
    await page.click('#add');
    await page.waitForSelector('#list tr[data-block="web-1"]');
    await page.click('#list tr[data-block="web-1"] .btn-remove');
    await page.click('#confirmModalOk');
    await page.waitForSelector('#list tr[data-block="web-1"]', { state: 'detached' });

    await page.fill('#expiryName', 'trial');
    await page.fill('#expiryDate', '31-12-2030');
    await page.click('#addExpiry');
    await page.waitForSelector('#expiryList tr[data-expiry="trial"]');
    await page.click('#expiryList tr[data-expiry="trial"] .btn-remove-expiry');
    await page.click('#confirmModalOk');
    await page.waitForSelector('#expiryList tr[data-expiry="trial"]', { state: 'detached' });

    await page.click('.toggle-label');
    await page.waitForFunction(() => document.getElementById('settingsMsg').textContent === 'Saved');
    assert.deepEqual(await apiState(plugin, cookie), { names: [], items: [], allowlistOnly: true });

    // The forged POST from another origin of the same site, with the session.
    const attacker = await context.newPage();
    await attacker.goto(`https://${SITE}:${setup.attackPort}/attack.html`);
    await attacker.waitForFunction(() => document.title === 'sent');
    await waitForStderr(plugin, /refused cross-origin request: POST \/api\/add client=127\.0\.0\.1/);
    await attacker.close();
    assert.deepEqual((await apiState(plugin, cookie)).names, [], 'the forged add changed nothing');

    await Promise.all([page.waitForURL(base + 'login'), page.click('#logout')]);
    assert.equal((await get(plugin.url, '/api/list', { headers: { Cookie: cookie } })).status, 401, 'session ended');
    await page.goto(base);
    await page.waitForURL(base + 'login');

    // Every request of the console's pages stayed under its prefix and found its target.
    const console = requests.map((r) => new URL(r.url)).filter((u) => u.port === String(setup.port));
    assert.ok(console.length > 0);
    assert.deepEqual(console.filter((u) => !u.pathname.startsWith(setup.prefix)).map((u) => u.pathname), []);
    assert.ok(console.some((u) => u.pathname === `${setup.prefix}assets/dm-sans-latin.woff2`), 'fonts loaded');
    assert.deepEqual(failed.filter((f) => !f.includes('attack')), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

async function runSetup(setup, startProxy) {
  const port = await freePort();
  const attackPort = await freePort();
  const plugin = await startConsole({ signIn: true, env: setup.env(port) });
  let proxy;
  try {
    const base = `https://${SITE}:${port}${setup.prefix}`;
    proxy = await startProxy(plugin.port, port, attackPort, base);
    await operatorSession(plugin, base, { ...setup, port, attackPort });
  } finally {
    await proxy?.stop();
    await plugin.close();
  }
}

for (const setup of nginxSetups) {
  test(`nginx: ${setup.name}`, T, () => runSetup(setup, (up, port, attackPort, base) =>
    startNginx({ port, attackPort, locations: setup.locations(up), pages: { 'attack.html': attackPage(base) } })));
}

const haveCaddy = fs.existsSync(process.env.CADDY_PATH || '/usr/bin/caddy');
for (const setup of caddySetups) {
  test(setup.name, { ...T, skip: haveCaddy ? false : 'caddy is not installed' }, () => runSetup(setup, (up, port, attackPort, base) =>
    startCaddy({ port, attackPort, site: setup.site(up), pages: { 'attack.html': attackPage(base) } })));
}

// A plain http server for a page of another origin on 127.0.0.1.
async function servePage(html) {
  const port = await freePort();
  const server = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end(html); });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { port, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('sign-in off: a rebound DNS name is refused, an allowed one is served, and another origin cannot post', T, async () => {
  const plugin = await startConsole({ env: { ALLOWED_HOSTS: SITE } });
  const attacker = await servePage(attackPage(`http://127.0.0.1:${plugin.port}/`));
  const { page, context } = await openPage(browser);
  try {
    const refused = await page.goto(`http://rebind.test:${plugin.port}/`);
    assert.equal(refused.status(), 403);
    assert.deepEqual(JSON.parse(await page.textContent('body')), { error: 'Host not allowed', ok: false });
    await waitForStderr(plugin, `refused request for host "rebind.test:${plugin.port}" client=127.0.0.1`);

    const served = await page.goto(`http://${SITE}:${plugin.port}/`);
    assert.equal(served.status(), 200);
    await page.waitForSelector('#list tr');

    await page.goto(`http://127.0.0.1:${attacker.port}/`);
    await page.waitForFunction(() => document.title === 'sent');
    await waitForStderr(plugin, /refused cross-origin request: POST \/api\/add client=127\.0\.0\.1 origin="http:\/\/127\.0\.0\.1:\d+" sec-fetch-site="(same|cross)-site"/);
    assert.deepEqual((await apiState(plugin)).names, []);
  } finally {
    await context.close();
    await attacker.close();
    await plugin.close();
  }
});

// nginx's defaults write Host as the upstream's address (an IP literal), so a
// page on a rebound DNS name passes the Host check; its changes still carry
// the name it was loaded from in Origin.
test('sign-in off behind nginx defaults: a rebound page cannot change the policy; an allowed name can', T, async () => {
  const port = await freePort();
  const attackPort = await freePort();
  const plugin = await startConsole({ env: { ALLOWED_HOSTS: SITE } });
  const { page, context } = await openPage(browser);
  let proxy;
  try {
    proxy = await startNginx({ port, attackPort, locations: `
    location / {
      proxy_pass http://127.0.0.1:${plugin.port};
    }` });
    // rebind.test resolves to the proxy, as a rebound name does.
    const served = await page.goto(`https://rebind.test:${port}/`);
    assert.equal(served.status(), 200, 'the page itself passes: nginx wrote an IP address as Host');
    const res = await page.evaluate(async () => {
      const r = await fetch('api/add', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: 'rebound' }) });
      return { status: r.status, body: await r.json() };
    });
    assert.deepEqual(res, { status: 403, body: { error: 'Host not allowed', ok: false } });
    await waitForStderr(plugin, `refused request from origin "https://rebind.test:${port}": POST /api/add client=127.0.0.1`);
    assert.deepEqual((await apiState(plugin)).names, []);

    // The operator's name for the console, through the same proxy, works.
    await page.goto(`https://${SITE}:${port}/`);
    await page.waitForSelector('#list tr');
    await page.fill('#name', 'web-1');
    await page.click('#add');
    await page.waitForSelector('#list tr[data-block="web-1"]');
    assert.deepEqual((await apiState(plugin)).names, ['web-1']);
  } finally {
    await context.close();
    await proxy?.stop();
    await plugin.close();
  }
});
