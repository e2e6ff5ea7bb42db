// The management API, the control page and the font assets against the real
// executable with sign-in off: each route wired to its handler, the edits
// reaching the hook and the files; and edits forged by another site refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { postFrom } from './client_address.mjs';
import { get, hook, post, repoRoot, splitLanguageData, startPlugin } from './lib.mjs';

const OK = '{"ok":true}\n';
const NAME_REQUIRED = '{"error":"Name is required","ok":false}\n';

// Sends each [method, path, body, expected reply text] row in order.
async function runRows(base, rows) {
  for (const [method, p, body, reply] of rows) {
    const res = method === 'POST'
      ? await post(base, p, body)
      : await get(base, p, { method, ...(body === undefined ? {} : { body }) });
    const what = `${method} ${p} ${body}`;
    assert.equal(res.status, 200, what);
    assert.equal(res.headers.get('content-type'), 'application/json', what);
    assert.equal(res.text, reply, what);
  }
}

function assertPlain(res, status, text) {
  assert.equal(res.status, status);
  assert.equal(res.text, `${text}\n`);
  assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
}

describe('management API', () => {
  let plugin;
  before(async () => { plugin = await startPlugin(); });
  after(async () => { await plugin.stop(); });

  // The handlers' full reply tables are unit tests; here each route answers once
  // through the real process, its edits reach the hook at once, and the files
  // land in the working directory and PLUGIN_DIR.
  test('each route is wired and its reply reaches the client', async () => {
    await runRows(plugin.url, [
      ['GET', '/api/list', undefined, '{"names":[]}\n'],
      ['POST', '/api/add', { name: ' web ' }, OK],
      ['POST', '/api/rename', { oldName: 'web', newName: 'a<&>b' }, OK],
      ['GET', '/api/list', undefined, '{"names":["a\\u003c\\u0026\\u003eb"]}\n'],
    ]);
    assert.match((await hook(plugin.url, 'a<&>b')).text, /Proxy Blocked/);
    assert.equal(fs.readFileSync(path.join(plugin.dir, 'blocked_proxies.json'), 'utf8'),
      '{\n  "names": [\n    "a\\u003c\\u0026\\u003eb"\n  ]\n}\n');
    await runRows(plugin.url, [
      ['POST', '/api/remove', { name: 'a<&>b' }, OK],
      ['GET', '/api/list', undefined, '{"names":[]}\n'],
    ]);

    await runRows(plugin.url, [
      ['GET', '/api/expiry/list', undefined, '{"items":[]}\n'],
      ['POST', '/api/expiry/add', { name: 'web', expiry: '01-02-2030' }, OK],
      ['POST', '/api/expiry/add', { name: 'gone', expiry: '01-02-2030' }, OK],
      ['POST', '/api/expiry/update', { oldName: 'web', name: 'api', expiry: '03-03-2030' }, OK],
      ['POST', '/api/expiry/remove', { name: 'gone' }, OK],
      ['GET', '/api/expiry/list', undefined, '{"items":[{"Name":"api","Expiry":"03-03-2030"}]}\n'],
    ]);
    assert.equal(fs.readFileSync(path.join(plugin.pluginDir, 'expiry_proxies.json'), 'utf8'),
      '{\n  "expiry": {\n    "api": "03-03-2030"\n  }\n}\n');

    await runRows(plugin.url, [
      ['GET', '/api/settings', undefined, '{"expiryAllowlistOnly":false}\n'],
      ['POST', '/api/settings', { expiryAllowlistOnly: true }, OK],
    ]);
    assert.equal(fs.readFileSync(path.join(plugin.pluginDir, 'plugin_settings.json'), 'utf8'),
      '{\n  "expiryAllowlistOnly": true\n}\n');
    assert.match((await hook(plugin.url, 'unlisted')).text, /Proxy not allowed/);
    assert.match((await hook(plugin.url, 'api')).text, /"reject":false/);
    await runRows(plugin.url, [['POST', '/api/settings', { expiryAllowlistOnly: false }, OK]]);

    // No dashboard is needed to see the kill route check its request.
    await runRows(plugin.url, [['POST', '/api/kill', {}, NAME_REQUIRED]]);
  });

  test('a wrong method is answered with plain-text 405', async () => {
    assertPlain(await get(plugin.url, '/api/add', { method: 'GET' }), 405, 'method not allowed');
    assert.equal((await get(plugin.url, '/api/list')).text, '{"names":[]}\n');
  });
});

describe('settings write failure', () => {
  test('reports the error text and leaves the old value in effect', async () => {
    const plugin = await startPlugin();
    try {
      fs.rmSync(plugin.pluginDir, { recursive: true });
      const res = await post(plugin.url, '/api/settings', { expiryAllowlistOnly: true });
      assert.equal(res.status, 200);
      assert.deepEqual(Object.keys(res.json), ['error', 'ok']);
      assert.equal(res.json.ok, false);
      assert.match(res.json.error, /plugin_settings\.json/);
      assert.equal((await get(plugin.url, '/api/settings')).text, '{"expiryAllowlistOnly":false}\n');
      assert.equal((await hook(plugin.url, 'unlisted')).json.reject, false);
    } finally {
      await plugin.stop();
    }
  });
});

describe('pages and assets with sign-in off', () => {
  let plugin;
  before(async () => { plugin = await startPlugin(); });
  after(async () => { await plugin.stop(); });

  test('the control page hides its sign-out button', async () => {
    const page = fs.readFileSync(path.join(repoRoot, 'plugin/pages/index.html'), 'utf8');
    const expected = page.replace('<div class="header-actions">', '<div class="header-actions" hidden>');
    assert.notEqual(expected, page);
    for (const method of ['GET', 'POST', 'DELETE']) {
      const res = await get(plugin.url, '/', { method });
      assert.equal(res.status, 200, method);
      const served = splitLanguageData(res.text);
      assert.equal(served.page, expected, method);
      assert.equal(served.data?.lang, 'en', method);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(res.headers.get('x-frame-options'), 'DENY');
      assert.equal(res.headers.get('content-security-policy'), "frame-ancestors 'none'");
      assert.equal(res.headers.get('referrer-policy'), 'no-referrer');
    }
  });

  test('unknown paths fall through to the control page route and get 404', async () => {
    for (const p of ['/favicon.ico', '/api/list/', '/handler/', '/api/nope', '/index.html']) {
      assertPlain(await get(plugin.url, p), 404, '404 page not found');
    }
  });

  test('font files are served from the executable', async () => {
    for (const font of ['dm-sans-latin.woff2', 'jetbrains-mono-latin.woff2']) {
      const bytes = fs.readFileSync(path.join(repoRoot, 'plugin/pages/fonts', font));
      const res = await fetch(`${plugin.url}/assets/${font}`);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'font/woff2');
      assert.equal(res.headers.get('cache-control'), 'public, max-age=31536000, immutable');
      assert.deepEqual(Buffer.from(await res.arrayBuffer()), bytes);

      const head = await fetch(`${plugin.url}/assets/${font}`, { method: 'HEAD' });
      assert.equal(head.status, 200);
      assert.equal(head.headers.get('content-type'), 'font/woff2');
      assert.equal((await head.arrayBuffer()).byteLength, 0);
    }
    assertPlain(await get(plugin.url, '/assets/dm-sans-latin.woff2', { method: 'POST' }), 405,
      'method not allowed');
    for (const p of ['/assets/login.html', '/assets/index.html', '/assets/missing.woff2', '/assets/OFL.txt',
      '/assets/fonts/dm-sans-latin.woff2', '/assets/']) {
      assertPlain(await get(plugin.url, p), 404, '404 page not found');
    }
  });
});

// The status line of the reply to one raw request; the body is sent whole.
function statusOf(port, head, body) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => { sock.write(head); sock.end(body); });
    let data = '';
    sock.setTimeout(5000, () => sock.destroy(new Error('no reply')));
    sock.on('data', (d) => { data += d; if (data.includes('\r\n')) { sock.destroy(); resolve(data.split('\r\n')[0]); } });
    sock.on('error', (e) => (data ? resolve(data.split('\r\n')[0]) : reject(e)));
    sock.on('close', () => resolve(data.split('\r\n')[0]));
  });
}

describe('console body limit', () => {
  test('the sign-in page, the metrics page and the control page take at most 64 KiB', async () => {
    const plugin = await startPlugin();
    try {
      for (const p of ['/login', '/metrics', '/']) {
        for (const [size, over] of [[64 * 1024, false], [64 * 1024 + 1, true]]) {
          const head = `GET ${p} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: ${size}\r\n\r\n`;
          const line = await statusOf(plugin.port, head, 'b'.repeat(size));
          if (over) assert.match(line, /^HTTP\/1\.1 413 /, `${p} ${size}`);
          else assert.match(line, /^HTTP\/1\.1 [23]\d\d /, `${p} ${size}`);
        }
      }
    } finally {
      await plugin.stop();
    }
  });
});

describe('edits from another site', () => {
  const FORGED = '{"error":"Cross-origin request refused","ok":false}\n';
  for (const signInOn of [false, true]) {
    test(`are refused and change nothing (sign-in ${signInOn ? 'on' : 'off'})`, async () => {
      const env = signInOn ? { PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw-1' } : {};
      const plugin = await startPlugin({ env });
      try {
        let cookie = {};
        if (signInOn) {
          const res = await post(plugin.url, '/api/login', { username: 'op', password: 'pw-1' });
          cookie = { Cookie: res.headers.getSetCookie()[0].split(';')[0] };
        }
        const own = new URL(plugin.url);
        const other = `http://${own.hostname}:${Number(own.port) === 65535 ? 1 : Number(own.port) + 1}`;
        const forgeries = [
          { Origin: other },
          { Origin: plugin.url, 'Sec-Fetch-Site': 'cross-site' },
          { Origin: 'null' },
          { 'Sec-Fetch-Site': 'same-site' },
        ];
        const edits = [
          ['/api/add', { name: 'victim' }],
          ['/api/expiry/add', { name: 'victim', expiry: '01-01-2000' }],
          ['/api/settings', { expiryAllowlistOnly: true }],
          ['/api/kill', { name: 'victim' }],
          ['/api/logout', ''],
        ];
        for (const forged of forgeries) {
          for (const [p, body] of edits) {
            // A text/plain form post, as a page on another site can send without asking.
            const res = await postFrom('127.0.0.1', plugin.url, p, typeof body === 'string' ? body : JSON.stringify(body),
              { ...cookie, ...forged, 'Content-Type': 'text/plain' });
            assert.equal(res.status, 403, `${p} ${JSON.stringify(forged)}`);
            assert.equal(res.text, FORGED);
            assert.deepEqual(res.headers.getSetCookie(), [], p);
          }
        }
        assert.equal((await get(plugin.url, '/api/list', { headers: cookie })).text, '{"names":[]}\n');
        assert.equal((await get(plugin.url, '/api/expiry/list', { headers: cookie })).text, '{"items":[]}\n');
        assert.equal((await get(plugin.url, '/api/settings', { headers: cookie })).text, '{"expiryAllowlistOnly":false}\n');
        assert.equal((await hook(plugin.url, 'victim')).text, '{"reject":false,"unchange":true}\n');
        for (const f of ['blocked_proxies.json', 'plugin/expiry_proxies.json', 'plugin/plugin_settings.json']) {
          assert.equal(fs.existsSync(path.join(plugin.dir, f)), false, f);
        }
        // The page's own requests, and scripts that send no Origin, still work.
        const same = { ...cookie, Origin: plugin.url, 'Sec-Fetch-Site': 'same-origin' };
        assert.equal((await postFrom('127.0.0.1', plugin.url, '/api/add', { name: 'mine' }, same)).text, OK);
        assert.equal((await post(plugin.url, '/api/add', { name: 'script' }, cookie)).text, OK);
        assert.equal((await get(plugin.url, '/api/list', { headers: cookie })).text, '{"names":["mine","script"]}\n');
      } finally {
        await plugin.stop();
      }
    });
  }
});
