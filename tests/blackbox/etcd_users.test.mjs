// The users on the etcd store: a user added on one instance logs in on
// another within a second, a disable on one refuses on all, the users-only
// switch reaches every hook, etcd holds the record and never the token, and
// export writes users.json. A real three-member cluster; every process and
// directory is released in t.after.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, post, get, tempDir, removeTempDir, sleep, waitForStderr, runCommand, repoRoot } from './lib.mjs';
import { startFakeDashboard } from '../fixtures/fake-dashboard.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';

const T = { timeout: 120_000 };

async function plugin(t, c, instance, prefix, env = {}) {
  const h = await startPlugin({
    env: {
      POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance,
      FRPS_DASHBOARD_URL: 'http://127.0.0.1:9', ...env,
    },
  });
  t.after(() => h.close());
  return h;
}

function login(h, user, token) {
  return post(h.url, '/handler?version=0.1.0&op=Login', JSON.stringify({
    version: '0.1.0', op: 'Login',
    content: { version: '0.61.0', hostname: 'h1', os: 'linux', arch: 'amd64', user, timestamp: 1734480000,
      privilege_key: '9c1f', run_id: '', pool_count: 1, metas: token === undefined ? null : { token },
      client_address: '203.0.113.7:51234' },
  }));
}
async function loginReason(h, user, token) {
  const r = (await login(h, user, token)).json;
  return r.reject ? r.reject_reason : 'allowed';
}

// The time until `check` holds, or a failure after `ms`.
async function within(what, check, ms) {
  const start = Date.now();
  for (;;) {
    if (await check()) return Date.now() - start;
    if (Date.now() - start > ms) assert.fail(`${what}: not within ${ms} ms`);
    await sleep(10);
  }
}

test('a user added on one instance logs in on another; a disable on one refuses on all', T, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const prefix = `/orvane-users-${process.pid}/`;
  const a = await plugin(t, c, 'a', prefix);
  const b = await plugin(t, c, 'b', prefix);
  await waitForStderr(a, 'policy store: connected');
  await waitForStderr(b, 'policy store: connected');

  const added = (await post(a.url, '/api/users/add', { name: 'alice', ports: '7000' })).json;
  assert.equal(added.ok, true);
  // An unlisted user is admitted as before: alice has reached b once a wrong
  // token is refused there.
  await within('alice listed on b', async () => (await loginReason(b, 'alice', 'wrong')) === 'Invalid token', 1000);
  assert.equal(await loginReason(b, 'alice', added.token), 'allowed');

  // etcd holds the record with the digest, never the token.
  const value = (await c.ctl(['get', '--print-value-only', prefix + 'users/alice'])).trim();
  const record = JSON.parse(value);
  assert.match(record.tokenSha256, /^[0-9a-f]{64}$/);
  assert.equal(record.ports, '7000');
  assert.ok(!value.includes(added.token));

  assert.deepEqual((await post(b.url, '/api/users/update', { name: 'alice', disabled: true })).json, { ok: true });
  await within('the disable on a', async () => (await loginReason(a, 'alice', added.token)) === 'User disabled', 1000);

  assert.deepEqual((await post(a.url, '/api/users/settings', { usersOnly: true })).json, { ok: true });
  await within('users-only on b', async () => (await loginReason(b, 'zed')) === 'User not allowed', 1000);
  assert.equal((await c.ctl(['get', '--print-value-only', prefix + 'users-only'])).trim(), 'true');

  // A user put with etcdctl (as a script would) reaches every hook too.
  const bob = { ...record, disabled: false, ports: '' };
  await c.ctl(['put', prefix + 'users/bob', JSON.stringify(bob)]);
  await within('bob on a', async () => (await loginReason(a, 'bob', added.token)) === 'allowed', 1000);
  await c.ctl(['del', prefix + 'users/bob']);
  await within('bob gone on b', async () => (await loginReason(b, 'bob', added.token)) === 'User not allowed', 1000);

  // Export writes the users file beside the others.
  const out = tempDir();
  t.after(() => removeTempDir(out));
  const r = await runCommand(['export', '--out', out],
    { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_DIR: out }, out);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, /exported 1 users and users-only on to /);
  const file = JSON.parse(fs.readFileSync(path.join(out, 'users.json'), 'utf8'));
  assert.equal(file.usersOnly, true);
  assert.deepEqual(Object.keys(file.users), ['alice']);
  assert.equal(file.users.alice.tokenSha256, record.tokenSha256);
});

// The firewall stand-in of one instance: its environment and the rules it
// was given, as "<op> <address>".
function fakeFirewall(t) {
  const dir = tempDir('orvane-fw-');
  t.after(() => removeTempDir(dir));
  fs.symlinkSync(path.join(repoRoot, 'tests', 'fixtures', 'fake-iptables.sh'), path.join(dir, 'iptables'));
  const log = path.join(dir, 'calls.log');
  return {
    env: { PATH: `${dir}:${process.env.PATH}`, FAKE_IPTABLES_LOG: log },
    calls() {
      try {
        return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t')).map((f) => `${f[2]} ${f[5]}`);
      } catch { return []; }
    },
  };
}

test('a user kill asked on one instance cuts the user on every instance, each address once', T, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const prefix = `/orvane-users-kill-${process.pid}/`;
  const client = (user, clientIP, online) => ({ key: clientIP, user, clientID: '', clientIP, online });
  // a has its own frps; b and c stand in front of one frps together.
  const own = await startFakeDashboard({ '/api/clients': { body: [client('alice', '10.0.0.1', true), client('bob', '10.0.0.9', true)] } });
  const shared = await startFakeDashboard({ '/api/clients': { body: [client('alice', '10.0.0.2', true),
    client('alice', '10.0.0.3', true), client('alice', '10.0.0.4', false)] } });
  t.after(() => own.close());
  t.after(() => shared.close());
  const fw = { a: fakeFirewall(t), b: fakeFirewall(t), c: fakeFirewall(t) };
  const a = await plugin(t, c, 'a', prefix, { FRPS_DASHBOARD_URL: own.url, ...fw.a.env });
  await plugin(t, c, 'b', prefix, { FRPS_DASHBOARD_URL: shared.url, ...fw.b.env });
  await plugin(t, c, 'c', prefix, { FRPS_DASHBOARD_URL: shared.url, ...fw.c.env });
  await within('all registered', async () => JSON.stringify((await get(a.url, '/api/store')).json.instances) === '["a","b","c"]', 10000);
  assert.equal((await post(a.url, '/api/users/add', { name: 'alice' })).json.ok, true);

  const r = (await post(a.url, '/api/users/kill', { name: 'alice' })).json;
  assert.equal(r.ok, true, JSON.stringify(r));
  const cut = r.clients.map((x) => `${x.clientIP} ${x.instance}`).sort();
  assert.equal(cut[0], '10.0.0.1 a');
  assert.deepEqual(cut.slice(1).map((x) => x.split(' ')[0]), ['10.0.0.2', '10.0.0.3'], JSON.stringify(r));
  for (const x of cut.slice(1)) assert.match(x, / [bc]$/);
  // Each address had one rule, on the instance that says it cut it.
  for (const x of cut) {
    const [ip, instance] = x.split(' ');
    assert.deepEqual(fw[instance].calls().filter((l) => l.endsWith(' ' + ip)), [`-I ${ip}`, `-D ${ip}`], x);
  }
  assert.equal(fw.b.calls().length + fw.c.calls().length, 4);
  assert.ok(!fw.a.calls().some((l) => l.includes('10.0.0.9')), 'another user is not cut');

  own.set('/api/clients', { body: [] });
  shared.set('/api/clients', { body: [] });
  const offline = (await post(a.url, '/api/users/kill', { name: 'alice' })).json;
  assert.deepEqual(offline, { error: 'User has no online client', ok: false });
  await within('kill keys gone', async () => (await c.ctl(['get', '--prefix', '--keys-only', prefix + 'kills/'])).trim() === '', 5000);
});
