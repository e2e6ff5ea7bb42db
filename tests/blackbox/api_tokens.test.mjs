// API tokens through the real executable: each scope against a route of each
// right (allowed, or 403), a wrong, revoked or expired token refused with 401
// and held back like a wrong password, the cross-origin rule that binds a
// cookie and not a bearer token, the audit naming the token, the token found
// nowhere after it was shown (the file, the log, the listing), the console
// still open with sign-in off, and a revocation on one instance of a fleet
// refusing on another (a real etcd cluster).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, removeTempDir, post, get, waitFor, waitForStderr, logLines } from './lib.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';

const SIGN_IN = { PLUGIN_USER: 'admin', PLUGIN_PASSWORD: 'pw-for-tests', FRPS_DASHBOARD_URL: 'http://127.0.0.1:9' };
const RANK = { read: 1, edit: 2, kill: 3, admin: 4 };
const NOT_ALLOWED = { error: 'Not allowed for this token', ok: false };
const INVALID = { error: 'Invalid token', ok: false };

async function signIn(p) {
  const res = await post(p.url, '/api/login', { username: 'admin', password: 'pw-for-tests' });
  assert.equal(res.status, 200);
  const c = res.headers.getSetCookie().find((s) => s.startsWith('frp_plugin_sid='));
  return c.split(';')[0];
}
const bearer = (token) => ({ Authorization: `Bearer ${token}` });
async function call(p, method, route, headers, body) {
  return method === 'GET' ? get(p.url, route, { headers }) : post(p.url, route, body ?? {}, headers);
}
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');

test('tokens: each scope against a route of each right; the audit names the token', async (t) => {
  const p = await startPlugin({ env: SIGN_IN });
  t.after(() => p.close());
  const cookie = await signIn(p);
  const tokens = {};
  for (const scope of Object.keys(RANK)) {
    const r = await post(p.url, '/api/tokens', { name: `t-${scope}`, scope }, { Cookie: cookie });
    assert.equal(r.status, 200);
    assert.equal(r.json.ok, true, r.text);
    assert.match(r.json.token, /^[A-Za-z0-9_-]{43}$/);
    tokens[scope] = r.json.token;
  }

  // A route of each right; GET and POST of /api/settings ask for different ones.
  const routes = [
    ['GET', '/api/list', 'read'],
    ['GET', '/api/settings', 'read'],
    ['GET', '/api/users', 'read'],
    ['GET', '/', 'read'],
    ['POST', '/api/settings', 'edit', { expiryAllowlistOnly: false }],
    ['POST', '/api/add', 'edit', { name: 'web' }],
    ['POST', '/api/users/add', 'edit', { name: 'u1' }],
    ['POST', '/api/users/kill', 'kill', { name: 'nobody' }],
    ['POST', '/api/kill', 'kill', { name: 'nothing-online' }],
    ['GET', '/api/tokens', 'admin'],
    ['POST', '/api/tokens', 'admin', { name: 'made-by-token', scope: 'read' }],
    ['POST', '/api/notify/webhooks/add', 'admin', { format: 'json', url: 'not a url' }],
  ];
  for (const scope of Object.keys(RANK)) {
    for (const [method, route, right, body] of routes) {
      const what = `${scope} token, ${method} ${route}`;
      const r = await call(p, method, route, bearer(tokens[scope]), body && { ...body, name: body.name && `${body.name}-${scope}` });
      if (RANK[scope] >= RANK[right]) {
        assert.ok(r.status !== 401 && r.status !== 403, `${what}: ${r.status} ${r.text}`);
        assert.notDeepEqual(r.json, NOT_ALLOWED, what);
      } else {
        assert.equal(r.status, 403, `${what}: ${r.text}`);
        assert.deepEqual(r.json, NOT_ALLOWED, what);
      }
    }
  }
  // The changes took effect and name the token that made them.
  assert.deepEqual((await get(p.url, '/api/list', { headers: bearer(tokens.read) })).json.names,
    ['web-admin', 'web-edit', 'web-kill']);
  const audit = logLines(p).filter((l) => l.startsWith('audit action=block-add'));
  assert.deepEqual(audit.map((l) => l.match(/user=(\S+)/)[1]).sort(), ['token:t-admin', 'token:t-edit', 'token:t-kill']);
  const made = logLines(p).find((l) => l.startsWith('audit action=token-add name="made-by-token-admin"'));
  assert.match(made, / user=token:t-admin /);
  // A session still holds every right; its audit line names the user.
  assert.equal((await post(p.url, '/api/add', { name: 'by-session' }, { Cookie: cookie })).json.ok, true);
  assert.ok(logLines(p).some((l) => l.startsWith('audit action=block-add name="by-session" user="admin" ')));
});

test('tokens: wrong, revoked and expired refused; bearer free of the cross-origin rule; shown once only', async (t) => {
  const dir = tempDir();
  t.after(() => removeTempDir(dir));
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  // A token whose date has begun, and one that is still good, as written by an earlier run.
  const old = 'expired-token-for-tests-0123456789abcdefghij';
  const good = 'still-good-token-for-tests-0123456789abcdefg';
  fs.writeFileSync(path.join(pluginDir, 'api_tokens.json'), JSON.stringify({ tokens: {
    old: { tokenSha256: sha256(old), scope: 'admin', expiry: '01-01-2020', created: '2019-06-01T10:00:00Z' },
    good: { tokenSha256: sha256(good), scope: 'edit', expiry: '01-01-2099', created: '2019-06-01T10:00:00Z' },
  } }));
  const p = await startPlugin({ cwd: dir, pluginDir, env: { ...SIGN_IN, DEBUG: '1' } });
  t.after(() => p.stop());
  const cookie = await signIn(p);

  const made = (await post(p.url, '/api/tokens', { name: 'ci', scope: 'edit', expiry: '31-12-2099' }, { Cookie: cookie })).json;
  assert.equal(made.ok, true);
  const refusals = [
    [{ name: 'ci', scope: 'read' }, 'Token already exists'],
    [{ name: 'a b', scope: 'read' }, 'Invalid token name (1 to 64 of A-Z a-z 0-9 _ -)'],
    [{ name: 'x', scope: 'root' }, 'Invalid scope (read, edit, kill or admin)'],
    [{ name: 'x', scope: 'read', expiry: '31-02-2030' }, 'Invalid expiry date (use DD-MM-YYYY)'],
    [{ name: 'x', scope: 'read', expiry: '01-01-2001' }, 'Expiry date is not in the future'],
  ];
  for (const [body, error] of refusals) {
    assert.deepEqual((await post(p.url, '/api/tokens', body, { Cookie: cookie })).json, { error, ok: false }, JSON.stringify(body));
  }
  assert.equal((await get(p.url, '/api/list', { headers: bearer(good) })).status, 200);

  // The Origin of another site: refused with a cookie, not with a token.
  const foreign = { Origin: 'https://evil.example' };
  const withCookie = await post(p.url, '/api/add', { name: 'x1' }, { Cookie: cookie, ...foreign });
  assert.equal(withCookie.status, 403);
  assert.deepEqual(withCookie.json, { error: 'Cross-origin request refused', ok: false });
  const withToken = await post(p.url, '/api/add', { name: 'x2' }, { ...bearer(made.token), ...foreign, 'Sec-Fetch-Site': 'cross-site' });
  assert.deepEqual(withToken.json, { ok: true });
  // A token needs no cookie, and a cookie does not lift a token's refusal.
  assert.equal((await post(p.url, '/api/kill', { name: 'x' }, { ...bearer(made.token), Cookie: cookie })).status, 403);

  // Listed without the token or its digest.
  const listing = await get(p.url, '/api/tokens', { headers: { Cookie: cookie } });
  const ci = listing.json.tokens.find((x) => x.name === 'ci');
  assert.deepEqual(Object.keys(ci).sort(), ['created', 'expiry', 'lastUsed', 'name', 'scope']);
  assert.equal(ci.scope, 'edit');
  assert.equal(ci.expiry, '31-12-2099');
  assert.match(ci.created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.match(ci.lastUsed, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(listing.json.tokens.find((x) => x.name === 'old').lastUsed, null);
  const file = path.join(pluginDir, 'api_tokens.json');
  const fileText = fs.readFileSync(file, 'utf8');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(JSON.parse(fileText).tokens.ci.tokenSha256, sha256(made.token));
  for (const [where, text] of [['file', fileText], ['log', p.stderr()], ['listing', listing.text]]) {
    assert.ok(!text.includes(made.token), `the token in the ${where}`);
  }
  assert.ok(!listing.text.includes(sha256(made.token)), 'the digest in the listing');

  // Revoked and expired: 401, as an unknown token.
  assert.deepEqual((await post(p.url, '/api/tokens/revoke', { name: 'ci' }, { Cookie: cookie })).json, { ok: true });
  assert.deepEqual((await post(p.url, '/api/tokens/revoke', { name: 'ci' }, { Cookie: cookie })).json,
    { error: 'Unknown token', ok: false });
  for (const [what, token] of [['revoked', made.token], ['expired', old], ['unknown', 'x'.repeat(43)]]) {
    const r = await get(p.url, '/api/list', { headers: bearer(token) });
    assert.equal(r.status, 401, what);
    assert.deepEqual(r.json, INVALID, what);
  }
  assert.ok(!fs.readFileSync(file, 'utf8').includes('"ci"'));
  assert.ok(logLines(p).some((l) => l.startsWith('audit action=token-revoke name="ci" user="admin" ')));

  // Wrong tokens are held back per address like wrong passwords: five
  // failures in all, then 429 whatever is sent, and a line in the log.
  for (let i = 0; i < 2; i++) assert.equal((await get(p.url, '/api/list', { headers: bearer('wrong') })).status, 401);
  const held = await get(p.url, '/api/list', { headers: bearer(good) });
  assert.equal(held.status, 429);
  assert.ok(Number(held.headers.get('retry-after')) >= 1);
  assert.ok(logLines(p).some((l) => l.startsWith('audit action=api-token-failed client=127.0.0.1')));
  // The session is not held back by a token's failures.
  assert.equal((await get(p.url, '/api/list', { headers: { Cookie: cookie } })).status, 200);
});

test('tokens: with sign-in off the console stays open and tokens still count', async (t) => {
  const p = await startPlugin({ env: { FRPS_DASHBOARD_URL: 'http://127.0.0.1:9' } });
  t.after(() => p.close());
  const made = (await post(p.url, '/api/tokens', { name: 'reader', scope: 'read' })).json;
  assert.equal(made.ok, true);
  assert.equal((await get(p.url, '/api/list')).status, 200);
  assert.equal((await get(p.url, '/api/list', { headers: bearer(made.token) })).status, 200);
  assert.deepEqual((await post(p.url, '/api/add', { name: 'w' }, bearer(made.token))).json, NOT_ALLOWED);
  assert.deepEqual((await get(p.url, '/api/list', { headers: bearer('nope') })).json, INVALID);
  assert.ok(logLines(p).some((l) => l.startsWith('audit action=token-add name="reader" scope="read" user=- ')));
});

test('tokens in a fleet: made on one instance it works on another; revoked there it is refused at once', { timeout: 120_000 }, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const prefix = `/orvane-tokens-${process.pid}/`;
  const start = async (instance) => {
    const h = await startPlugin({ env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix,
      PLUGIN_INSTANCE: instance, FRPS_DASHBOARD_URL: 'http://127.0.0.1:9' } });
    t.after(() => h.close());
    await waitForStderr(h, 'policy store: connected');
    return h;
  };
  const a = await start('a');
  const b = await start('b');
  const statusOn = async (h, token) => (await get(h.url, '/api/list', { headers: bearer(token) })).status;

  const made = (await post(a.url, '/api/tokens', { name: 'billing', scope: 'edit' })).json;
  assert.equal(made.ok, true);
  // Waited for in B's listing: polling with the token itself would count
  // each early try as a wrong token, and the throttle would hold B back.
  await waitFor('the token on b', async () =>
    ((await get(b.url, '/api/tokens')).json?.tokens ?? []).some((tk) => tk.name === 'billing'), 2000);
  assert.equal(await statusOn(b, made.token), 200);
  const value = (await c.ctl(['get', '--print-value-only', `${prefix}tokens/billing`])).trim();
  assert.equal(JSON.parse(value).tokenSha256, sha256(made.token));
  assert.ok(!value.includes(made.token));
  assert.equal(fs.existsSync(path.join(a.pluginDir, 'api_tokens.json')), false);
  // Made twice on two instances: the second is refused.
  assert.deepEqual((await post(b.url, '/api/tokens', { name: 'billing', scope: 'read' })).json,
    { error: 'Token already exists', ok: false });

  assert.deepEqual((await post(a.url, '/api/tokens/revoke', { name: 'billing' })).json, { ok: true });
  await waitFor('the revocation on b', async () => (await statusOn(b, made.token)) === 401, 1000);
  assert.equal((await get(b.url, '/api/tokens')).json.tokens.length, 0);
});
