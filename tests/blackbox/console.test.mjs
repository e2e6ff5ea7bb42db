// The management API, the control page and the font assets against the real
// executable with sign-in off: every reply byte for byte, the method rules, and
// the files each edit leaves behind; and edits forged by another site refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { postFrom } from './client_address.mjs';
import { get, hook, post, repoRoot, startPlugin } from './lib.mjs';

const OK = '{"ok":true}\n';
const INVALID = '{"error":"Invalid JSON","ok":false}\n';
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

  test('block list edits answer as documented and rewrite the file', async () => {
    const file = path.join(plugin.dir, 'blocked_proxies.json');
    await runRows(plugin.url, [
      ['GET', '/api/list', undefined, '{"names":[]}\n'],
      ['POST', '/api/add', { name: '  web\t' }, OK],
      ['POST', '/api/add', { name: 'web' }, OK],
      ['POST', '/api/add', '{"NAME":"a<&>b"}', OK],
      ['POST', '/api/add', { name: ' \u3000 ' }, NAME_REQUIRED],
      ['POST', '/api/add', {}, NAME_REQUIRED],
      ['POST', '/api/add', { name: '#note' }, '{"error":"Failed to save","ok":false}\n'],
      ['POST', '/api/add', { name: 12 }, INVALID],
      ['POST', '/api/add', 'name=web', INVALID],
      ['POST', '/api/add', '', INVALID],
      ['PUT', '/api/list', 'x', '{"names":["a\\u003c\\u0026\\u003eb","web"]}\n'],
    ]);
    assert.equal(fs.readFileSync(file, 'utf8'),
      '{\n  "names": [\n    "a\\u003c\\u0026\\u003eb",\n    "web"\n  ]\n}\n');

    const renameFailed = '{"error":"Not found, duplicate name, or failed to save","ok":false}\n';
    await runRows(plugin.url, [
      ['POST', '/api/rename', { oldName: ' web ', newName: ' api ' }, OK],
      ['POST', '/api/rename', { oldName: 'web', newName: 'x' }, renameFailed],
      ['POST', '/api/rename', { oldName: 'api', newName: 'a<&>b' }, renameFailed],
      ['POST', '/api/rename', { oldName: 'api', newName: '#x' }, renameFailed],
      ['POST', '/api/rename', { oldName: 'api' }, renameFailed],
      ['POST', '/api/rename', { oldName: 'ghost', newName: 'ghost' }, OK],
      ['POST', '/api/rename', { oldName: 'api', newName: true }, INVALID],
      ['DELETE', '/api/list', undefined, '{"names":["a\\u003c\\u0026\\u003eb","api"]}\n'],
    ]);
    assert.equal(fs.readFileSync(file, 'utf8'),
      '{\n  "names": [\n    "a\\u003c\\u0026\\u003eb",\n    "api"\n  ]\n}\n');

    // The hook sees the change at once.
    assert.match((await hook(plugin.url, 'api')).text, /Proxy Blocked/);

    await runRows(plugin.url, [
      ['POST', '/api/remove', 'not json', '{"ok":false}\n'],
      ['POST', '/api/remove', { name: ['api'] }, '{"ok":false}\n'],
      ['POST', '/api/remove', { name: 'ghost' }, OK],
      ['POST', '/api/remove', {}, OK],
      ['POST', '/api/remove', { name: ' api ' }, OK],
      ['POST', '/api/remove', { name: 'a<&>b' }, OK],
      ['POST', '/api/list', '', '{"names":[]}\n'],
    ]);
    assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "names": []\n}\n');
  });

  test('expiry edits answer as documented and rewrite the file', async () => {
    const file = path.join(plugin.pluginDir, 'expiry_proxies.json');
    const dateRequired = '{"error":"Expiry date is required (DD-MM-YYYY)","ok":false}\n';
    const badDate = '{"error":"Failed to save or invalid date (use DD-MM-YYYY)","ok":false}\n';
    const updateFailed =
      '{"error":"Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save","ok":false}\n';
    await runRows(plugin.url, [
      ['GET', '/api/expiry/list', undefined, '{"items":[]}\n'],
      ['POST', '/api/expiry/add', { name: '', expiry: '' }, NAME_REQUIRED],
      ['POST', '/api/expiry/add', { expiry: '01-02-2030' }, NAME_REQUIRED],
      ['POST', '/api/expiry/add', { name: 'web' }, dateRequired],
      ['POST', '/api/expiry/add', { name: 'web', expiry: ' ' }, dateRequired],
      ['POST', '/api/expiry/add', { name: 'web', expiry: '31-02-2030' }, badDate],
      ['POST', '/api/expiry/add', { name: 'web', expiry: '2030-02-01' }, badDate],
      ['POST', '/api/expiry/add', { name: '#web', expiry: '01-02-2030' }, badDate],
      ['POST', '/api/expiry/add', { name: 'web', expiry: 20300201 }, INVALID],
      ['POST', '/api/expiry/add', { name: ' web ', expiry: ' 01-02-2030 ' }, OK],
      ['POST', '/api/expiry/add', { name: 'b&', expiry: '05-06-2031' }, OK],
      ['POST', '/api/expiry/add', { name: 'web', expiry: '02-02-2030' }, OK],
      ['PATCH', '/api/expiry/list', undefined,
        '{"items":[{"Name":"b\\u0026","Expiry":"05-06-2031"},{"Name":"web","Expiry":"02-02-2030"}]}\n'],
    ]);
    assert.equal(fs.readFileSync(file, 'utf8'),
      '{\n  "expiry": {\n    "b\\u0026": "05-06-2031",\n    "web": "02-02-2030"\n  }\n}\n');

    await runRows(plugin.url, [
      ['POST', '/api/expiry/update', { oldName: ' web ', name: ' api ', expiry: ' 03-03-2030 ' }, OK],
      ['POST', '/api/expiry/update', { oldName: 'web', name: 'x', expiry: '03-03-2030' }, updateFailed],
      ['POST', '/api/expiry/update', { oldName: 'api', name: 'b&', expiry: '03-03-2030' }, updateFailed],
      ['POST', '/api/expiry/update', { oldName: 'api', name: 'api', expiry: '30-02-2030' }, updateFailed],
      ['POST', '/api/expiry/update', { oldName: 'api', name: 'api' }, updateFailed],
      ['POST', '/api/expiry/update', { oldName: 'api', name: 'api', expiry: false }, INVALID],
      ['POST', '/api/expiry/update', { oldName: 'api', name: 'api', expiry: '04-04-2030' }, OK],
      ['POST', '/api/expiry/remove', '{', '{"ok":false}\n'],
      ['POST', '/api/expiry/remove', { name: 'ghost' }, OK],
      ['POST', '/api/expiry/remove', { name: ' b& ' }, OK],
      ['GET', '/api/expiry/list', undefined, '{"items":[{"Name":"api","Expiry":"04-04-2030"}]}\n'],
      ['POST', '/api/expiry/remove', { name: 'api' }, OK],
    ]);
    assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "expiry": {}\n}\n');
  });

  test('settings tell an absent or null member from false', async () => {
    const file = path.join(plugin.pluginDir, 'plugin_settings.json');
    const required = '{"error":"expiryAllowlistOnly is required","ok":false}\n';
    await runRows(plugin.url, [
      ['GET', '/api/settings', undefined, '{"expiryAllowlistOnly":false}\n'],
      ['POST', '/api/settings', {}, required],
      ['POST', '/api/settings', 'null', required],
      ['POST', '/api/settings', { expiryAllowlistOnly: null }, required],
      ['POST', '/api/settings', '{"expiryAllowlistOnly":true,"expiryAllowlistOnly":null}', required],
      ['POST', '/api/settings', { expiryAllowlistOnly: 'true' }, INVALID],
      ['POST', '/api/settings', { expiryAllowlistOnly: 0 }, INVALID],
      ['POST', '/api/settings', '[true]', INVALID],
      ['POST', '/api/settings', '', INVALID],
    ]);
    assert.equal(fs.existsSync(file), false);

    await runRows(plugin.url, [
      ['POST', '/api/settings', '{"ExpiryAllowlistOnly":true} trailing', OK],
      ['GET', '/api/settings', undefined, '{"expiryAllowlistOnly":true}\n'],
    ]);
    assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "expiryAllowlistOnly": true\n}\n');
    assert.match((await hook(plugin.url, 'unlisted')).text, /Proxy not allowed/);

    await runRows(plugin.url, [
      ['POST', '/api/settings', { expiryAllowlistOnly: false }, OK],
      ['GET', '/api/settings', undefined, '{"expiryAllowlistOnly":false}\n'],
    ]);
    assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "expiryAllowlistOnly": false\n}\n');
  });

  test('kill checks its request before asking anyone', async () => {
    await runRows(plugin.url, [
      ['POST', '/api/kill', 'nope', INVALID],
      ['POST', '/api/kill', { name: 1 }, INVALID],
      ['POST', '/api/kill', { name: ' \t ' }, NAME_REQUIRED],
      ['POST', '/api/kill', {}, NAME_REQUIRED],
    ]);
  });

  test('routes with a method rule answer other methods with plain-text 405', async () => {
    const rows = [
      ['GET', '/api/add'], ['PUT', '/api/remove'], ['GET', '/api/rename'], ['GET', '/api/kill'],
      ['DELETE', '/api/expiry/add'], ['GET', '/api/expiry/update'], ['GET', '/api/expiry/remove'],
      ['PUT', '/api/settings'], ['DELETE', '/api/settings'],
    ];
    for (const [method, p] of rows) {
      const res = await get(plugin.url, p, { method, ...(method === 'GET' ? {} : { body: '{"name":"web"}' }) });
      assertPlain(res, 405, 'method not allowed');
    }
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
      assert.equal(res.text, expected, method);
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
          { Referer: `${other}/form.html` },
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
