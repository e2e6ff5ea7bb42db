// Trust in what reaches the plugin from the network, against the real
// executable: forwarded headers believed only from TRUSTED_PROXIES (for the
// sign-in limit and the audit log), the hook closed to callers outside
// HOOK_ALLOW_FROM, the Host check with sign-in off, malformed settings refused
// at start, and one log line per refusal kind and address a minute (a
// warning, for a hook caller refused).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { getFrom, postFrom } from './client_address.mjs';
import { hookBody, logLines, startPlugin, waitForStderr } from './lib.mjs';

const USER = 'operator';
const PASSWORD = 'right-pass';
const signIn = { PLUGIN_USER: USER, PLUGIN_PASSWORD: PASSWORD };
const T = { timeout: 60_000 };

const lines = (plugin, re) => logLines(plugin).filter((l) => re.test(l));

// Five wrong passwords from `attacker` (through `via` with X-Forwarded-For when
// given), then which clients are refused.
async function lockOut(plugin, { via, attacker }) {
  const from = via || attacker;
  const xff = (client) => (via ? { 'X-Forwarded-For': `198.51.100.66, ${client}` } : {});
  for (let i = 0; i < 5; i++) {
    const res = await postFrom(from, plugin.url, '/api/login', { username: USER, password: `guess-${i}` }, xff(attacker));
    assert.equal(res.status, 401);
  }
  const again = await postFrom(from, plugin.url, '/api/login', { username: USER, password: PASSWORD }, xff(attacker));
  assert.equal(again.status, 429, 'the attacker is locked out');
}

test('without TRUSTED_PROXIES forwarded addresses are ignored by the limit and the audit log', T, async () => {
  const plugin = await startPlugin({ env: signIn });
  try {
    // Each guess claims another address; they all count against the peer.
    for (let i = 0; i < 5; i++) {
      const res = await postFrom('127.0.0.20', plugin.url, '/api/login', { username: USER, password: 'x' },
        { 'X-Forwarded-For': `203.0.113.${i}` });
      assert.equal(res.status, 401);
    }
    const res = await postFrom('127.0.0.20', plugin.url, '/api/login', { username: USER, password: PASSWORD },
      { 'X-Forwarded-For': '203.0.113.99' });
    assert.equal(res.status, 429);
    await waitForStderr(plugin, 'audit action=sign-in-failed client=127.0.0.20');
    assert.deepEqual(lines(plugin, /203\.0\.113/), []);
  } finally {
    await plugin.close();
  }
});

test('behind a trusted proxy the limit and the audit log use the real client', T, async () => {
  const proxy = '127.0.0.30';
  const plugin = await startPlugin({ env: { ...signIn, TRUSTED_PROXIES: '127.0.0.30/32, 10.0.0.0/8' } });
  try {
    await lockOut(plugin, { via: proxy, attacker: '203.0.113.7' });
    await waitForStderr(plugin, 'audit action=sign-in-failed client=203.0.113.7');

    // Another operator behind the same proxy still signs in, and is audited by name.
    const login = await postFrom(proxy, plugin.url, '/api/login', { username: USER, password: PASSWORD },
      { 'X-Forwarded-For': '203.0.113.8, 10.1.2.3' });
    assert.equal(login.status, 200);
    const cookie = login.headers.getSetCookie()[0].split(';')[0];
    const add = await postFrom(proxy, plugin.url, '/api/add', { name: 'web' },
      { Cookie: cookie, 'X-Forwarded-For': '203.0.113.8, 10.1.2.3' });
    assert.equal(add.json?.ok, true);
    await waitForStderr(plugin, 'audit action=block-add name="web" user="operator" client=203.0.113.8 result=ok');

    // A client that is not a trusted proxy cannot choose its address.
    const spoof = await postFrom('127.0.0.31', plugin.url, '/api/remove', { name: 'web' },
      { Cookie: cookie, 'X-Forwarded-For': '203.0.113.200' });
    assert.equal(spoof.json?.ok, true);
    await waitForStderr(plugin, 'audit action=block-remove name="web" user="operator" client=127.0.0.31 result=ok');
  } finally {
    await plugin.close();
  }
});

test('HOOK_ALLOW_FROM: an outside caller gets 403, which frps takes as a refusal; one log line a minute', T, async () => {
  const plugin = await startPlugin({ env: { HOOK_ALLOW_FROM: '127.0.0.1, 10.0.0.0/8' } });
  try {
    const call = (from) => postFrom(from, plugin.url, '/handler?version=0.1.0&op=NewProxy', hookBody('web', 'NewProxy'),
      { 'X-Frp-Reqid': 'abc' });
    const allowed = await call('127.0.0.1');
    assert.equal(allowed.status, 200);
    assert.deepEqual(allowed.json, { reject: false, unchange: true });
    // frps refuses the operation whenever the plugin's status is not 200.
    for (let i = 0; i < 3; i++) {
      const refused = await call('127.0.0.40');
      assert.equal(refused.status, 403);
      assert.deepEqual(refused.json, { error: 'Caller not allowed', ok: false });
    }
    await waitForStderr(plugin, 'refused hook call: client=127.0.0.40 is not in HOOK_ALLOW_FROM');
    assert.equal((await call('127.0.0.1')).status, 200);
    assert.equal(lines(plugin, /refused hook call/).length, 1);
    // A reader of warnings only (journalctl -p warning) sees the refusal.
    const warnings = lines(plugin, /^(\[WARN\]|\[ERROR\]) /);
    assert.deepEqual(warnings.filter((l) => l.includes('HOOK_ALLOW_FROM')),
      ['[WARN] refused hook call: client=127.0.0.40 is not in HOOK_ALLOW_FROM']);
    // Each refused call counts, though only the first is logged.
    const page = await getFrom('127.0.0.1', plugin.url, '/metrics');
    assert.equal(page.status, 200);
    assert.match(page.text, /^orvane_hook_refusals_total\{reason="caller_refused"\} 3$/m);
  } finally {
    await plugin.close();
  }
});

test('sign-in off: console routes answer only known Host names; the hook answers any', T, async () => {
  const plugin = await startPlugin({ env: { ALLOWED_HOSTS: 'console.lan' } });
  try {
    const at = (host, method, path, body) => (method === 'GET'
      ? getFrom('127.0.0.50', plugin.url, path, { Host: host })
      : postFrom('127.0.0.50', plugin.url, path, body, { Host: host }));
    const rebound = `rebind.evil.example:${plugin.port}`;
    for (const [method, path, body] of [['GET', '/'], ['GET', '/api/list'], ['POST', '/api/add', { name: 'x' }],
      ['GET', '/login'], ['GET', '/metrics'], ['GET', '/assets/dm-sans-latin.woff2'], ['POST', '/api/login', {}]]) {
      const res = await at(rebound, method, path, body);
      assert.equal(res.status, 403, `${method} ${path}`);
      assert.deepEqual(res.json, { error: 'Host not allowed', ok: false });
    }
    assert.equal((await at(rebound, 'POST', '/handler?op=NewProxy', hookBody('x', 'NewProxy'))).status, 200);
    for (const host of [`127.0.0.1:${plugin.port}`, `localhost:${plugin.port}`, `[::1]:${plugin.port}`, 'console.lan']) {
      assert.equal((await at(host, 'GET', '/api/list')).status, 200, host);
    }
    await waitForStderr(plugin, `refused request for host "${rebound}" client=127.0.0.50`);
    assert.equal(lines(plugin, /refused request for host/).length, 1, 'one line a minute per address');
    // A change whose Origin names a foreign host is refused, whatever the Host
    // (a proxy in front may write its upstream's address).
    for (const origin of [`http://${rebound}`, 'null']) {
      const res = await postFrom('127.0.0.51', plugin.url, '/api/add', { name: 'y' },
        { Host: `127.0.0.1:${plugin.port}`, Origin: origin, 'Sec-Fetch-Site': 'same-origin' });
      assert.equal(res.status, 403, origin);
      assert.deepEqual(res.json, { error: 'Host not allowed', ok: false });
    }
    await waitForStderr(plugin, `refused request from origin "http://${rebound}": POST /api/add client=127.0.0.51`);
    const ok = await postFrom('127.0.0.51', plugin.url, '/api/add', { name: 'z' },
      { Host: `127.0.0.1:${plugin.port}`, Origin: 'http://console.lan', 'Sec-Fetch-Site': 'same-origin' });
    assert.equal(ok.json?.ok, true);
    assert.equal((await postFrom('127.0.0.51', plugin.url, '/api/remove', { name: 'z' })).json?.ok, true);
    const list = await getFrom('127.0.0.1', plugin.url, '/api/list');
    assert.deepEqual(list.json, { names: [] });
  } finally {
    await plugin.close();
  }
});

// A trusted proxy's prefix is believed only when it stays a prefix once its
// escapes are decoded: a dot segment in disguise reaches neither the redirect
// nor the cookie.
test('a forwarded prefix with escaped dot segments is not believed', T, async () => {
  const plugin = await startPlugin({ env: { ...signIn, TRUSTED_PROXIES: '127.0.0.40' } });
  try {
    for (const [prefix, location, cookiePath] of [
      ['/ops', '/ops/login', '/ops'],
      ['/ops/%2e%2e', 'login', '/'],
      ['/%2E%2e/evil', 'login', '/'],
      ['/ops/.%2E', 'login', '/'],
      ['/ops/%2f%2fevil.example', 'login', '/'],
    ]) {
      const page = await getFrom('127.0.0.40', plugin.url, '/', { 'X-Forwarded-Prefix': prefix });
      assert.equal(page.status, 303, prefix);
      assert.equal(page.headers.get('location'), location, prefix);
      const login = await postFrom('127.0.0.40', plugin.url, '/api/login', { username: USER, password: PASSWORD },
        { 'X-Forwarded-Prefix': prefix });
      assert.equal(login.status, 200, prefix);
      assert.match(login.headers.getSetCookie()[0], new RegExp(`; Path=${cookiePath.replace(/[/.]/g, '\\$&')};`), prefix);
    }
  } finally {
    await plugin.close();
  }
});

test('cross-origin posts and metrics without the token are logged once a minute per address', T, async () => {
  const plugin = await startPlugin({ env: { METRICS_TOKEN: 'tok' } });
  try {
    for (const from of ['127.0.0.60', '127.0.0.60', '127.0.0.61']) {
      const res = await postFrom(from, plugin.url, '/api/add', { name: 'x' },
        { Origin: 'https://evil.example', 'Sec-Fetch-Site': 'cross-site' });
      assert.equal(res.status, 403);
      const scrape = await getFrom(from, plugin.url, '/metrics', { Authorization: 'Bearer nope' });
      assert.equal(scrape.status, 401);
    }
    await waitForStderr(plugin, (err) => (err.match(/metrics-token-failed/g) || []).length === 2 &&
      (err.match(/refused cross-origin request/g) || []).length === 2);
    assert.deepEqual(lines(plugin, /refused|metrics-token/).map((l) => l.replace(/ origin=.*/, '')).sort(), [
      'audit action=metrics-token-failed client=127.0.0.60',
      'audit action=metrics-token-failed client=127.0.0.61',
      'refused cross-origin request: POST /api/add client=127.0.0.60',
      'refused cross-origin request: POST /api/add client=127.0.0.61',
    ]);
  } finally {
    await plugin.close();
  }
});

test('malformed trust settings stop the start with a message', T, async () => {
  const cases = [
    [{ TRUSTED_PROXIES: '10.0.0.0/40' }, 'TRUSTED_PROXIES: not an address or CIDR range: 10.0.0.0/40'],
    [{ HOOK_ALLOW_FROM: 'frps.example' }, 'HOOK_ALLOW_FROM: not an address or CIDR range: frps.example'],
    [{ HOOK_ALLOW_FROM: ' , ' }, 'HOOK_ALLOW_FROM names no address or CIDR range (leave it unset to allow every caller)'],
    [{ PUBLIC_URL: 'ops.example.com/frp' }, 'PUBLIC_URL must start with http:// or https://'],
    [{ ALLOWED_HOSTS: 'a/b' }, 'ALLOWED_HOSTS: not a host name: a/b'],
  ];
  for (const [env, message] of cases) {
    const plugin = await startPlugin({ env, waitListen: false });
    try {
      const { code } = await plugin.waitExit();
      assert.equal(code, 1, JSON.stringify(env));
      assert.match(plugin.stderr(), new RegExp(message.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')));
    } finally {
      await plugin.close();
    }
  }
});
