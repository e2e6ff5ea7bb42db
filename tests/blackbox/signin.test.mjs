// Sign-in, sessions and the guard against the real executable: the switch, the
// sign-in replies, both cookies attribute by attribute, the guard's answers with
// and without a session, sign-out, a log that never shows secrets, and the
// per-address limit on failed sign-ins with its one log line a minute.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { postFrom } from './client_address.mjs';
import { get, logLines, post, repoRoot, splitLanguageData, startPlugin } from './lib.mjs';

const USER = 'operator';
const PASSWORD = 'Tr0ub4dor&3 horse';
const SIGN_IN = { PLUGIN_USER: USER, PLUGIN_PASSWORD: PASSWORD };
const OK = '{"ok":true}\n';

// Splits one Set-Cookie value into its name, value and attributes (lower-cased names).
function parseSetCookie(text) {
  const [pair, ...rest] = text.split(';').map((s) => s.trim());
  const eq = pair.indexOf('=');
  const attrs = {};
  for (const a of rest) {
    const i = a.indexOf('=');
    attrs[(i < 0 ? a : a.slice(0, i)).toLowerCase()] = i < 0 ? true : a.slice(i + 1);
  }
  return { name: pair.slice(0, eq), value: pair.slice(eq + 1), attrs };
}

function cookiesOf(res) { return res.headers.getSetCookie().map(parseSetCookie); }

async function signIn(base, body = { username: USER, password: PASSWORD }) {
  const res = await post(base, '/api/login', body);
  assert.equal(res.status, 200, res.text);
  const [c] = cookiesOf(res);
  return `frp_plugin_sid=${c.value}`;
}

function assertUnauthorized(res, what) {
  assert.equal(res.status, 401, what);
  assert.equal(res.headers.get('content-type'), 'application/json', what);
  assert.equal(res.text, '{"error":"Unauthorized","login":true,"ok":false}\n', what);
}

function assertRedirect(res, location, what) {
  assert.equal(res.status, 303, what);
  assert.equal(res.headers.get('location'), location, what);
}

describe('sign-in off', () => {
  for (const [label, env] of [
    ['neither value set', {}],
    ['only the user set', { PLUGIN_USER: USER }],
    ['empty password', { PLUGIN_USER: USER, PLUGIN_PASSWORD: '' }],
  ]) {
    test(`${label}: console open without a cookie`, async () => {
      const plugin = await startPlugin({ env });
      try {
        assertRedirect(await get(plugin.url, '/login'), './', 'GET /login');
        for (const body of ['', 'garbage', { username: 'x', password: 'y' }]) {
          const res = await post(plugin.url, '/api/login', body);
          assert.equal(res.status, 200);
          assert.equal(res.text, OK);
          assert.deepEqual(res.headers.getSetCookie(), []);
        }
        assert.equal((await get(plugin.url, '/api/list')).text, '{"names":[]}\n');
        const page = await get(plugin.url, '/');
        assert.equal(page.status, 200);
        assert.match(page.text, /<div class="header-actions" hidden>/);
        assert.doesNotMatch(plugin.stderr(), /Web UI login: enabled/);
        assert.match(plugin.stderr(), / \[WARN\] Web UI login: off /);
      } finally {
        await plugin.stop();
      }
    });
  }
});

describe('sign-in on', () => {
  let plugin;
  before(async () => { plugin = await startPlugin({ env: SIGN_IN }); });
  after(async () => { await plugin.stop(); });

  // Which cookies and paths the guard lets through is a unit table; here each
  // guarded route, once, without a session.
  test('without a session every guarded route is refused or redirected', async () => {
    for (const p of ['/api/list', '/api/expiry/list', '/api/settings']) {
      assertUnauthorized(await get(plugin.url, p), p);
    }
    const edits = [
      ['/api/add', { name: 'web' }],
      ['/api/remove', { name: 'web' }],
      ['/api/rename', { oldName: 'web', newName: 'api' }],
      ['/api/expiry/add', { name: 'web', expiry: '01-01-2000' }],
      ['/api/expiry/update', { oldName: 'web', name: 'api', expiry: '01-01-2000' }],
      ['/api/expiry/remove', { name: 'web' }],
      ['/api/settings', { expiryAllowlistOnly: true }],
      ['/api/kill', { name: 'web' }],
    ];
    for (const [p, body] of edits) assertUnauthorized(await post(plugin.url, p, body), p);
    // Every other path goes to the guarded control page route.
    assertRedirect(await get(plugin.url, '/'), 'login', '/');
    assertRedirect(await get(plugin.url, '/a/b'), '../login', '/a/b: relative to the path asked');
    assertUnauthorized(await get(plugin.url, '/api/nope'), '/api/nope');
    // Nothing was changed behind the guard's back.
    const cookie = { headers: { Cookie: await signIn(plugin.url) } };
    assert.equal((await get(plugin.url, '/api/list', cookie)).text, '{"names":[]}\n');
    assert.equal((await get(plugin.url, '/api/expiry/list', cookie)).text, '{"items":[]}\n');
    assert.equal((await get(plugin.url, '/api/settings', cookie)).text, '{"expiryAllowlistOnly":false}\n');
  });

  test('unguarded routes answer without a session', async () => {
    const login = await get(plugin.url, '/login');
    assert.equal(login.status, 200);
    assert.equal(splitLanguageData(login.text).page, fs.readFileSync(path.join(repoRoot, 'plugin/pages/login.html'), 'utf8'));
    assert.equal(login.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(login.headers.get('x-frame-options'), 'DENY');
    assert.equal(login.headers.get('content-security-policy'), "frame-ancestors 'none'");
    assert.equal(login.headers.get('referrer-policy'), 'no-referrer');

    const font = await get(plugin.url, '/assets/dm-sans-latin.woff2');
    assert.equal(font.status, 200);
    assert.equal(font.headers.get('content-type'), 'font/woff2');

    for (const [method, p] of [['HEAD', '/login'], ['POST', '/login'], ['GET', '/api/login'],
      ['GET', '/api/logout']]) {
      const res = await get(plugin.url, p, { method });
      assert.equal(res.status, 405, `${method} ${p}`);
      assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
      if (method !== 'HEAD') assert.equal(res.text, 'method not allowed\n');
    }
  });

  test('sign-in replies', async () => {
    const invalid = [400, '{"error":"Invalid JSON","ok":false}\n'];
    const wrong = [401, '{"error":"Invalid username or password","ok":false}\n'];
    const good = [200, OK];
    const rows = [
      [{ username: USER, password: PASSWORD }, good],
      [{ username: ` \t${USER}\u00a0 `, password: PASSWORD }, good],
      [`{"Username":"${USER}","PASSWORD":"${PASSWORD}"} and more`, good],
      [{ username: USER, password: ` ${PASSWORD} ` }, wrong],
      [{ username: USER.toUpperCase(), password: PASSWORD }, wrong],
      [{ username: 'operatoR', password: PASSWORD }, wrong],
      [{ username: USER, password: PASSWORD.slice(0, -1) }, wrong],
      [{ username: USER, password: `${PASSWORD.slice(0, -1)}X` }, wrong],
      [{ username: USER }, wrong],
      [{ username: USER, password: null }, wrong],
      ['null', wrong],
      ['', invalid],
      ['username=operator', invalid],
      [`["${USER}","${PASSWORD}"]`, invalid],
      [{ username: USER, password: 42 }, invalid],
      [`{"username":"${USER}"`, invalid],
    ];
    for (const [i, [body, [status, text]]] of rows.entries()) {
      // Each row from its own address, so the attempt limit stays out of the way.
      const res = await postFrom(`127.0.0.${10 + i}`, plugin.url, '/api/login', body);
      const what = JSON.stringify(body);
      assert.equal(res.status, status, what);
      assert.equal(res.headers.get('content-type'), 'application/json', what);
      assert.equal(res.text, text, what);
      const cookies = cookiesOf(res);
      if (status !== 200) {
        assert.deepEqual(cookies, [], what);
        continue;
      }
      assert.equal(cookies.length, 1, what);
      const [c] = cookies;
      assert.equal(c.name, 'frp_plugin_sid');
      assert.match(c.value, /^[0-9a-f]{64}$/);
      assert.deepEqual(c.attrs, { path: '/', 'max-age': '172800', httponly: true, samesite: 'Lax' });
    }
  });

  test('with a session the guard passes every route on', async () => {
    const cookie = await signIn(plugin.url);
    const opts = { headers: { Cookie: `theme=dark; ${cookie}` } };
    const page = await get(plugin.url, '/', opts);
    assert.equal(page.status, 200);
    assert.equal(splitLanguageData(page.text).page, fs.readFileSync(path.join(repoRoot, 'plugin/pages/index.html'), 'utf8'));
    assert.equal(page.headers.get('x-frame-options'), 'DENY');
    assert.equal((await get(plugin.url, '/api/settings', opts)).text, '{"expiryAllowlistOnly":false}\n');
    assert.equal((await post(plugin.url, '/api/add', { name: 'web' }, opts.headers)).text, OK);
    assert.equal((await get(plugin.url, '/api/list', opts)).text, '{"names":["web"]}\n');
    assert.equal((await post(plugin.url, '/api/remove', { name: 'web' }, opts.headers)).text, OK);
    for (const p of ['/favicon.ico', '/api/nope', '/api/list/']) {
      const res = await get(plugin.url, p, opts);
      assert.equal(res.status, 404, p);
      assert.equal(res.text, '404 page not found\n', p);
    }
    // Signed in already: the sign-in page sends the browser on.
    assertRedirect(await get(plugin.url, '/login', opts), './', 'GET /login');
  });

  test('sign-out ends only the presented session and clears the cookie', async () => {
    const first = await signIn(plugin.url);
    const second = await signIn(plugin.url);
    assert.notEqual(first, second);
    for (const headers of [{ Cookie: first }, {}]) {
      const res = await post(plugin.url, '/api/logout', '', headers);
      assert.equal(res.status, 200);
      assert.equal(res.text, OK);
      assert.deepEqual(cookiesOf(res), [{ name: 'frp_plugin_sid', value: '', attrs: { path: '/', 'max-age': '0' } }]);
    }
    assertUnauthorized(await get(plugin.url, '/api/list', { headers: { Cookie: first } }), 'signed out');
    assertRedirect(await get(plugin.url, '/', { headers: { Cookie: first } }), 'login', 'signed out page');
    assert.equal((await get(plugin.url, '/api/list', { headers: { Cookie: second } })).status, 200);
  });

  test('failed and successful sign-ins leave no secret in the log', async () => {
    const cookie = await signIn(plugin.url);
    await post(plugin.url, '/api/login', { username: USER, password: 'wrong-password-xyz' });
    await post(plugin.url, '/api/logout', '', { Cookie: cookie });
    const log = plugin.stderr();
    assert.match(log, /Web UI login: enabled/);
    for (const secret of [PASSWORD, 'wrong-password-xyz', cookie.split('=')[1]]) {
      assert.equal(log.includes(secret), false, `log shows ${secret}`);
    }
  });
});

test('sessions do not survive a restart', async () => {
  const first = await startPlugin({ env: SIGN_IN });
  let cookie;
  try {
    cookie = await signIn(first.url);
    assert.equal((await get(first.url, '/api/list', { headers: { Cookie: cookie } })).status, 200);
  } finally {
    await first.stop();
  }
  const second = await startPlugin({ env: SIGN_IN });
  try {
    assertUnauthorized(await get(second.url, '/api/list', { headers: { Cookie: cookie } }), 'after restart');
  } finally {
    await second.stop();
  }
});

describe('sign-in attempt limit', () => {
  let plugin;
  before(async () => { plugin = await startPlugin({ env: SIGN_IN }); });
  after(async () => { await plugin.stop(); });

  const LIMITED = '{"error":"Too many attempts, try again later","ok":false}\n';

  test('five failures lock one address; another signs in at once', async () => {
    const attacker = '127.0.0.50';
    for (let i = 0; i < 5; i++) {
      const res = await postFrom(attacker, plugin.url, '/api/login', { username: USER, password: `guess-${i}` });
      assert.equal(res.status, 401, `attempt ${i}`);
    }
    for (const body of [{ username: USER, password: 'guess-5' }, { username: USER, password: PASSWORD }, 'garbage']) {
      const res = await postFrom(attacker, plugin.url, '/api/login', body);
      assert.equal(res.status, 429, JSON.stringify(body));
      assert.equal(res.headers.get('content-type'), 'application/json');
      assert.equal(res.text, LIMITED);
      assert.deepEqual(res.headers.getSetCookie(), []);
      const wait = Number(res.headers.get('retry-after'));
      assert.ok(Number.isInteger(wait) && wait >= 1 && wait <= 60, `Retry-After ${wait}`);
    }
    const other = await postFrom('127.0.0.51', plugin.url, '/api/login', { username: USER, password: PASSWORD });
    assert.equal(other.status, 200);
    assert.equal(cookiesOf(other).length, 1);
  });

  test('a correct sign-in clears the failures counted so far', async () => {
    const operator = '127.0.0.55';
    const fail = async () => (await postFrom(operator, plugin.url, '/api/login', { username: USER, password: 'typo' })).status;
    for (let i = 0; i < 4; i++) assert.equal(await fail(), 401, `failure ${i}`);
    assert.equal((await postFrom(operator, plugin.url, '/api/login', { username: USER, password: PASSWORD })).status, 200);
    // Counted afresh: four more failures do not lock, the fifth does.
    for (let i = 0; i < 5; i++) assert.equal(await fail(), 401, `failure ${i} after the sign-in`);
    assert.equal(await fail(), 429);
  });

  test('a burst of 100 failures writes one line with the address only', async () => {
    const attacker = '127.0.0.60';
    const tried = 'intruder-name-xyz';
    const statuses = new Set();
    for (let i = 0; i < 100; i++) {
      const res = await postFrom(attacker, plugin.url, '/api/login', { username: tried, password: `pw-${i}` });
      statuses.add(res.status);
    }
    assert.deepEqual([...statuses].sort(), [401, 429]);
    const lines = logLines(plugin).filter((l) => l.includes(attacker));
    assert.deepEqual(lines, [`audit action=sign-in-failed client=${attacker}`]);
    assert.match(plugin.stderr(), new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d audit action=sign-in-failed client=${attacker.replaceAll('.', '\\.')}$`, 'm'));
    assert.equal(plugin.stderr().includes(tried), false);
    assert.equal(plugin.stderr().includes('pw-'), false);
  });
});

// Guessers on more addresses than the limit remembers (10,000), each until it
// is locked, the last ones beyond the table: a new address that has not
// failed still signs in with the right password, and its own wrong guess
// still counts against it alone.
test('a table full of locked guessers never locks out a new address', { timeout: 240_000 }, async () => {
  const plugin = await startPlugin({ env: { ...SIGN_IN, TRUSTED_PROXIES: '127.0.0.1' } });
  try {
    const from = (client, password) => post(plugin.url, '/api/login', { username: USER, password },
      { 'X-Forwarded-For': client });
    const guesser = (i) => `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
    let next = 0;
    const seen = new Set();
    await Promise.all(Array.from({ length: 32 }, async () => {
      for (let i = next++; i < 10010; i = next++) {
        for (let k = 0; k < 5; k++) {
          const res = await from(guesser(i), `guess-${k}`);
          seen.add(res.status);
          if (res.status === 429) break;
        }
      }
    }));
    assert.deepEqual([...seen].sort(), [401, 429]);
    assert.equal((await from(guesser(10009), PASSWORD)).status, 429, 'a guesser stays locked');
    for (const fresh of ['203.0.113.1', '2001:db8:5::1']) {
      const res = await from(fresh, PASSWORD);
      assert.equal(res.status, 200, fresh);
      assert.equal(cookiesOf(res).length, 1, fresh);
    }
    assert.equal((await from('203.0.113.2', 'wrong')).status, 401);
    assert.equal((await from('203.0.113.2', PASSWORD)).status, 429, 'during the flood, its first failure locks it');
    assert.equal((await from('203.0.113.3', PASSWORD)).status, 200, 'and no one else');
  } finally {
    await plugin.close();
  }
});
