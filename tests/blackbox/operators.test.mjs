// Operator accounts through the real executable: each role against a route
// of each right (allowed, or 403), the audit naming the account, the password
// kept only as an scrypt hash, the sessions of an account ended when it is
// removed or its password changes, and the accounts read back at a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, removeTempDir, post, get, logLines } from './lib.mjs';

const SIGN_IN = { PLUGIN_USER: 'admin', PLUGIN_PASSWORD: 'pw-for-tests', FRPS_DASHBOARD_URL: 'http://127.0.0.1:9' };
const RANK = { read: 1, edit: 2, kill: 3, admin: 4 };
const ROLE_RIGHT = { viewer: 'read', editor: 'edit', admin: 'admin' };
const NOT_ALLOWED = { error: 'Not allowed for this account', ok: false };

async function signIn(p, username, password) {
  const res = await post(p.url, '/api/login', { username, password });
  if (res.status !== 200) return { status: res.status, cookie: null };
  const c = res.headers.getSetCookie().find((s) => s.startsWith('frp_plugin_sid='));
  return { status: res.status, cookie: c.split(';')[0] };
}

test('operators: each role against a route of each right; sessions end with the account', async (t) => {
  const dir = tempDir();
  t.after(() => removeTempDir(dir));
  const pluginDir = path.join(dir, 'plugin');
  const start = () => startPlugin({ cwd: dir, pluginDir, env: SIGN_IN });
  let p = await start();
  t.after(() => p.stop());
  const admin = (await signIn(p, 'admin', 'pw-for-tests')).cookie;
  const as = (cookie) => ({ Cookie: cookie });
  const passwords = { viewer: 'viewer-password-1', editor: 'editor-password-1', admin: 'admin2-password-1' };
  for (const role of Object.keys(ROLE_RIGHT)) {
    const r = await post(p.url, '/api/operators/add', { name: `op-${role}`, password: passwords[role], role }, as(admin));
    assert.deepEqual(r.json, { ok: true }, role);
  }
  const refusals = [
    [{ name: 'op-viewer', password: 'long-enough', role: 'viewer' }, 'Account already exists'],
    [{ name: 'x', password: 'short', role: 'viewer' }, 'Password must be 8 to 1024 characters'],
    [{ name: 'x', password: 'long-enough', role: 'root' }, 'Invalid role (viewer, editor or admin)'],
    [{ name: 'admin', password: 'long-enough', role: 'viewer' }, "That name is the built-in account's"],
  ];
  for (const [body, error] of refusals) {
    assert.deepEqual((await post(p.url, '/api/operators/add', body, as(admin))).json, { error, ok: false }, error);
  }
  const cookies = {};
  for (const role of Object.keys(ROLE_RIGHT)) cookies[role] = (await signIn(p, `op-${role}`, passwords[role])).cookie;
  assert.equal((await signIn(p, 'op-viewer', 'wrong-password')).status, 401);

  const routes = [
    ['GET', '/api/list', 'read'],
    ['POST', '/api/add', 'edit', { name: 'web' }],
    ['POST', '/api/users/kill', 'kill', { name: 'nobody' }],
    ['GET', '/api/operators', 'admin'],
    ['GET', '/api/tokens', 'admin'],
  ];
  for (const role of Object.keys(ROLE_RIGHT)) {
    for (const [method, route, right, body] of routes) {
      const what = `${role}, ${method} ${route}`;
      const r = method === 'GET' ? await get(p.url, route, { headers: as(cookies[role]) })
        : await post(p.url, route, { ...body, name: `${body.name}-${role}` }, as(cookies[role]));
      if (RANK[ROLE_RIGHT[role]] >= RANK[right]) {
        assert.ok(r.status !== 401 && r.status !== 403, `${what}: ${r.status} ${r.text}`);
      } else {
        assert.equal(r.status, 403, `${what}: ${r.text}`);
        assert.deepEqual(r.json, NOT_ALLOWED, what);
      }
    }
  }
  assert.ok(logLines(p).some((l) => l.startsWith('audit action=block-add name="web-editor" user="op-editor" ')));

  // Listed without passwords; the file holds scrypt hashes only.
  const listing = await get(p.url, '/api/operators', { headers: as(admin) });
  assert.deepEqual(listing.json.operators.map((o) => [o.name, o.role]),
    [['op-admin', 'admin'], ['op-editor', 'editor'], ['op-viewer', 'viewer']]);
  const file = path.join(pluginDir, 'operators.json');
  const text = fs.readFileSync(file, 'utf8');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  for (const pw of Object.values(passwords)) {
    assert.ok(!text.includes(pw) && !p.stderr().includes(pw) && !listing.text.includes(pw));
  }
  assert.match(JSON.parse(text).operators['op-editor'].password, /^scrypt\$16384\$8\$1\$[0-9a-f]{32}\$[0-9a-f]{64}$/);

  // A new password ends the account's sessions; so does a removal.
  assert.deepEqual((await post(p.url, '/api/operators/update', { name: 'op-editor', password: 'editor-password-2' }, as(admin))).json, { ok: true });
  assert.equal((await get(p.url, '/api/list', { headers: as(cookies.editor) })).status, 401);
  assert.equal((await signIn(p, 'op-editor', 'editor-password-1')).status, 401);
  const editor2 = (await signIn(p, 'op-editor', 'editor-password-2')).cookie;
  assert.deepEqual((await post(p.url, '/api/operators/remove', { name: 'op-viewer' }, as(admin))).json, { ok: true });
  assert.equal((await get(p.url, '/api/list', { headers: as(cookies.viewer) })).status, 401);
  // An editor cannot manage accounts.
  assert.deepEqual((await post(p.url, '/api/operators/remove', { name: 'op-admin' }, as(editor2))).json, NOT_ALLOWED);

  // A restart reads the accounts back.
  await p.stop();
  p = await start();
  assert.equal((await signIn(p, 'op-editor', 'editor-password-2')).status, 200);
  assert.equal((await signIn(p, 'op-viewer', passwords.viewer)).status, 401);
});

test('operators: a damaged file costs only its bad entries and is kept as .bak before the next save', async (t) => {
  const dir = tempDir();
  t.after(() => removeTempDir(dir));
  const pluginDir = path.join(dir, 'plugin');
  // A whole account (made by an earlier run) and a broken one after it.
  let p = await startPlugin({ cwd: dir, pluginDir, env: SIGN_IN });
  t.after(() => p.stop());
  const admin = (await signIn(p, 'admin', 'pw-for-tests')).cookie;
  assert.deepEqual((await post(p.url, '/api/operators/add', { name: 'kept', password: 'kept-password', role: 'viewer' }, { Cookie: admin })).json, { ok: true });
  await p.stop();
  const file = path.join(pluginDir, 'operators.json');
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const damaged = [...lines.slice(0, 3), '    "broken": {"role": "admin", "password": "plain text"},',
    '    "cut": {"role": "adm'].join('\n');
  fs.writeFileSync(file, damaged);
  p = await startPlugin({ cwd: dir, pluginDir, env: SIGN_IN });
  assert.equal((await signIn(p, 'kept', 'kept-password')).status, 200);
  assert.equal((await signIn(p, 'broken', 'plain text')).status, 401);
  assert.match(p.stderr(), /operators: .*operators\.json is damaged; 1 whole accounts read from it/);
  const admin2 = (await signIn(p, 'admin', 'pw-for-tests')).cookie;
  assert.deepEqual((await post(p.url, '/api/operators/add', { name: 'new', password: 'new-password', role: 'editor' }, { Cookie: admin2 })).json, { ok: true });
  assert.equal(fs.readFileSync(`${file}.bak`, 'utf8'), damaged);
  assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(file, 'utf8')).operators), ['kept', 'new']);
});
