// The etcd policy store end to end: a real three-member etcd cluster on the
// loopback and several plugin instances sharing one prefix. Edits on one
// console reach the other hooks and etcdctl; etcdctl changes reach every
// hook; members killed, all stopped and started again; an instance cut off
// across a compaction; a start from the snapshot while etcd is down; two
// racing renames; a kill carried out by the instance whose frps has the
// proxy; import and export. Every process and directory is released in
// t.after, also when an assertion fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startPlugin, post, get, hook, tempDir, freePort, repoRoot, sleep, waitForStderr, runCommand } from './lib.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';
import { startFakeDashboard, dashboardFor } from '../fixtures/fake-dashboard.mjs';

const T = { timeout: 120_000 };

async function cluster(t) {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  return c;
}

let prefixCount = 0;
function newPrefix() { return `/orvane-test-${process.pid}-${++prefixCount}/`; }

async function plugin(t, c, instance, prefix, env = {}, opts = {}) {
  const h = await startPlugin({
    ...opts,
    env: {
      POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance,
      // The live poller stays off: the kill tests count the dashboard's requests.
      FRPS_DASHBOARD_URL: 'http://127.0.0.1:9', LIVE_INTERVAL: '0', ...env,
    },
  });
  t.after(() => h.close());
  return h;
}

// Polls `check` until it returns true; the time it took, or a failure after `ms`.
async function waitFor(what, check, ms = 5000) {
  const start = Date.now();
  for (;;) {
    if (await check()) return Date.now() - start;
    if (Date.now() - start > ms) assert.fail(`${what}: not within ${ms} ms`);
    await sleep(10);
  }
}

async function reason(h, name) {
  const r = await hook(h.url, name);
  return r.json.reject ? r.json.reject_reason : 'allowed';
}

function inForce(h, name, want) { return async () => (await reason(h, name)) === want; }

test('an edit on one console is in force in the other hooks and in etcd; etcdctl changes reach every hook', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const a = await plugin(t, c, 'a', prefix);
  const b = await plugin(t, c, 'b', prefix);
  await waitForStderr(a, 'policy store: connected');
  await waitForStderr(b, 'policy store: connected');

  assert.deepEqual((await post(a.url, '/api/add', { name: 'web' })).json, { ok: true });
  const took = await waitFor('block on b', inForce(b, 'web', 'Proxy Blocked'), 1000);
  assert.ok(took <= 1000);
  assert.equal((await c.ctl(['get', '--print-value-only=false', '--keys-only', prefix + 'blocked/web'])).trim(), prefix + 'blocked/web');

  // The other edits answer as with files.
  const table = [
    { path: '/api/add', body: { name: 'web' }, want: { ok: true } },
    { path: '/api/rename', body: { oldName: 'nope', newName: 'x' }, want: { error: 'Not found, duplicate name, or failed to save', ok: false } },
    { path: '/api/add', body: { name: 'api' }, want: { ok: true } },
    { path: '/api/rename', body: { oldName: 'web', newName: 'api' }, want: { error: 'Not found, duplicate name, or failed to save', ok: false } },
    { path: '/api/rename', body: { oldName: 'api', newName: 'api2' }, want: { ok: true } },
    { path: '/api/add', body: { name: '#x' }, want: { error: 'Failed to save', ok: false } },
    { path: '/api/expiry/add', body: { name: 'old', expiry: '01-01-2000' }, want: { ok: true } },
    { path: '/api/expiry/add', body: { name: 'old', expiry: '31-02-2030' }, want: { error: 'Failed to save or invalid date (use DD-MM-YYYY)', ok: false } },
    { path: '/api/expiry/update', body: { oldName: 'old', name: 'old2', expiry: '02-01-2000' }, want: { ok: true } },
    { path: '/api/expiry/update', body: { oldName: 'old', name: 'x', expiry: '02-01-2000' }, want: { error: 'Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save', ok: false } },
    { path: '/api/remove', body: { name: 'never-listed' }, want: { ok: true } },
  ];
  for (const row of table) {
    const r = await post(b.url, row.path, row.body);
    assert.equal(r.status, 200, row.path);
    assert.deepEqual(r.json, row.want, `${row.path} ${JSON.stringify(row.body)}`);
  }
  // An edit answers once this host holds it.
  assert.equal(await reason(b, 'api2'), 'Proxy Blocked');
  assert.equal(await reason(b, 'old2'), 'Proxy Expired on 02-01-2000');
  await waitFor('rename on a', inForce(a, 'api', 'allowed'), 1000);
  assert.deepEqual((await get(a.url, '/api/list')).json, { names: ['api2', 'web'] });
  assert.deepEqual((await get(a.url, '/api/expiry/list')).json, { items: [{ Name: 'old2', Expiry: '02-01-2000' }] });

  // etcdctl writes the same keys the consoles do.
  await c.ctl(['put', prefix + 'expiry/ctl', '01-01-2001']);
  await c.ctl(['put', prefix + 'blocked/ctl-blocked', '']);
  await c.ctl(['del', prefix + 'blocked/web']);
  for (const h of [a, b]) {
    await waitFor('etcdctl expiry', inForce(h, 'ctl', 'Proxy Expired on 01-01-2001'), 1000);
    await waitFor('etcdctl block', inForce(h, 'ctl-blocked', 'Proxy Blocked'), 1000);
    await waitFor('etcdctl delete', inForce(h, 'web', 'allowed'), 1000);
  }
  await c.ctl(['put', prefix + 'settings', 'true']);
  for (const h of [a, b]) await waitFor('allowlist-only', inForce(h, 'unlisted', 'Proxy not allowed'), 1000);
  assert.deepEqual((await get(b.url, '/api/settings')).json, { expiryAllowlistOnly: true });
  assert.deepEqual((await post(a.url, '/api/settings', { expiryAllowlistOnly: false })).json, { ok: true });
  assert.equal((await c.ctl(['get', '--print-value-only', prefix + 'settings'])).trim(), 'false');
  await waitFor('allowlist-only off', inForce(b, 'unlisted', 'allowed'), 1000);

  // The snapshot files follow.
  await waitFor('snapshot', () => {
    try {
      return JSON.parse(fs.readFileSync(path.join(b.pluginDir, 'expiry_proxies.json'), 'utf8')).expiry.ctl === '01-01-2001';
    } catch { return false; }
  }, 3000);

  const store = (await get(a.url, '/api/store')).json;
  assert.equal(store.store, 'etcd');
  assert.equal(store.connected, true);
  await waitFor('instances listed', async () => {
    const s = (await get(a.url, '/api/store')).json;
    return JSON.stringify(s.instances) === '["a","b"]';
  }, 5000);
  const metrics = (await get(a.url, '/metrics')).text;
  assert.match(metrics, /^orvane_store_up 1$/m);
  assert.match(metrics, /^orvane_store_applied_revision [1-9]/m);
});

// A TCP forwarder between one plugin and the cluster that can be cut and
// restored: the plugin behind it loses etcd while the others keep it.
async function cuttableProxy(t, target) {
  const port = await freePort();
  const sockets = new Set();
  let server = null;
  const targetUrl = new URL(target);
  function open() {
    server = net.createServer((client) => {
      const up = net.connect(Number(targetUrl.port), targetUrl.hostname);
      sockets.add(client); sockets.add(up);
      client.pipe(up); up.pipe(client);
      const end = () => { client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); };
      client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
    });
    return new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  }
  async function cut() {
    await new Promise((resolve) => { server.close(resolve); for (const s of sockets) s.destroy(); });
    sockets.clear();
  }
  await open();
  t.after(() => cut());
  return { url: `http://127.0.0.1:${port}`, cut, restore: open };
}

test('member loss, a full outage and a cut-off instance across a compaction', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const a = await plugin(t, c, 'a', prefix);
  const proxy = await cuttableProxy(t, c.endpoints[2]);
  const b = await plugin(t, c, 'b', prefix, { ETCD_ENDPOINTS: proxy.url });
  await waitForStderr(b, 'policy store: connected');
  assert.deepEqual((await post(a.url, '/api/add', { name: 'kept' })).json, { ok: true });
  await waitFor('kept on b', inForce(b, 'kept', 'Proxy Blocked'), 1000);

  // One member killed: the other two keep the quorum; edits go on.
  await c.kill(0);
  assert.deepEqual((await post(a.url, '/api/add', { name: 'after-kill' })).json, { ok: true });
  await waitFor('after-kill on b', inForce(b, 'after-kill', 'Proxy Blocked'), 2000);

  // b cut off: changes made meanwhile, then the history compacted away.
  await proxy.cut();
  await waitForStderr(b, 'policy store: disconnected', 10000);
  assert.deepEqual((await post(a.url, '/api/add', { name: 'while-cut' })).json, { ok: true });
  assert.deepEqual((await post(a.url, '/api/remove', { name: 'kept' })).json, { ok: true });
  assert.equal(await reason(b, 'kept'), 'Proxy Blocked', 'b answers from memory');
  await c.ctl(['compact', String(await c.revision())]);
  await proxy.restore();
  await waitFor('while-cut on b', inForce(b, 'while-cut', 'Proxy Blocked'), 10000);
  assert.equal(await reason(b, 'kept'), 'allowed');
  assert.match(b.stderr(), /compacted away/);
  // A reader of warnings only (journalctl -p warning) sees b lose etcd and reach it again.
  const warnings = (h, what) => h.stderr().split('\n').filter((l) => l.includes(`[WARN] policy store: ${what}`));
  assert.ok(warnings(b, 'disconnected from etcd').length >= 1, b.stderr());
  await waitForStderr(b, () => warnings(b, 'connected to etcd at').length >= 2);

  // Every member down: hooks answer from memory, edits fail fast with 503.
  await c.stopAll();
  for (const h of [a, b]) assert.equal(await reason(h, 'while-cut'), 'Proxy Blocked');
  const t0 = Date.now();
  const down = await post(a.url, '/api/add', { name: 'during-outage' });
  assert.ok(Date.now() - t0 < 5000, `503 took ${Date.now() - t0} ms`);
  assert.equal(down.status, 503);
  assert.deepEqual(down.json, { error: 'Policy store unavailable', ok: false });
  const rename = await post(a.url, '/api/rename', { oldName: 'while-cut', newName: 'y' });
  assert.equal(rename.status, 503);
  assert.equal(await reason(a, 'while-cut'), 'Proxy Blocked', 'nothing changed');
  await waitForStderr(a, 'policy store: disconnected', 10000);
  assert.match((await get(a.url, '/metrics')).text, /^orvane_store_up 0$/m);

  // Back: both resync, edits work again, nothing crashed.
  await c.startAll();
  await waitFor('edit after outage', async () => (await post(a.url, '/api/add', { name: 'back' })).status === 200, 15000);
  await waitFor('back on b', inForce(b, 'back', 'Proxy Blocked'), 10000);
  assert.equal(a.proc.exitCode, null);
  assert.equal(b.proc.exitCode, null);
});

test('a plugin started while etcd is down serves its snapshot and catches up later', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const dir = tempDir();
  const a = await plugin(t, c, 'a', prefix, {}, { cwd: dir });
  await waitForStderr(a, 'policy store: connected');
  await post(a.url, '/api/add', { name: 'snap' });
  await post(a.url, '/api/expiry/add', { name: 'dated', expiry: '01-01-2001' });
  await waitFor('snapshot written', () => {
    try { return fs.readFileSync(path.join(dir, 'plugin', 'expiry_proxies.json'), 'utf8').includes('dated'); } catch { return false; }
  }, 3000);
  await a.close();
  await c.stopAll();

  const again = await plugin(t, c, 'a', prefix, {}, { cwd: dir });
  await waitForStderr(again, 'etcd unreachable at start');
  assert.equal(await reason(again, 'snap'), 'Proxy Blocked');
  assert.equal(await reason(again, 'dated'), 'Proxy Expired on 01-01-2001');

  await c.startAll();
  await c.ctl(['put', prefix + 'blocked/later', '']);
  await waitFor('caught up', inForce(again, 'later', 'Proxy Blocked'), 15000);
});

test('the same rename sent to two instances at once: exactly one wins; the same add or remove: both hold', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const a = await plugin(t, c, 'a', prefix);
  const b = await plugin(t, c, 'b', prefix);
  for (let round = 0; round < 5; round++) {
    const from = `r${round}`;
    assert.deepEqual((await post(a.url, '/api/add', { name: from })).json, { ok: true });
    await waitFor('seen on b', inForce(b, from, 'Proxy Blocked'), 1000);
    const [x, y] = await Promise.all([
      post(a.url, '/api/rename', { oldName: from, newName: `${from}-a` }),
      post(b.url, '/api/rename', { oldName: from, newName: `${from}-b` }),
    ]);
    assert.equal([x.json.ok, y.json.ok].filter(Boolean).length, 1, JSON.stringify([x.json, y.json]));
    const keys = (await c.ctl(['get', '--prefix', '--keys-only', prefix + `blocked/${from}`])).split('\n').filter(Boolean);
    assert.deepEqual(keys, [prefix + `blocked/${from}-${x.json.ok ? 'a' : 'b'}`]);
  }

  // The same add on both at once: both hold, as an add of a listed name
  // does with files, and so does a remove of a name already gone.
  for (let round = 0; round < 5; round++) {
    const name = `twice-${round}`;
    const adds = await Promise.all([a, b].map((p) => post(p.url, '/api/add', { name })));
    assert.deepEqual(adds.map((r) => r.json), [{ ok: true }, { ok: true }]);
    await waitFor('seen on both', async () => (await inForce(a, name, 'Proxy Blocked')()) && inForce(b, name, 'Proxy Blocked')(), 1000);
    const removes = await Promise.all([a, b].map((p) => post(p.url, '/api/remove', { name })));
    assert.deepEqual(removes.map((r) => r.json), [{ ok: true }, { ok: true }]);
  }
});

test('a kill sent to one instance is carried out by the one whose frps has the proxy', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const none = await startFakeDashboard({});
  const has = await startFakeDashboard(dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  t.after(() => none.close());
  t.after(() => has.close());
  const fwDir = tempDir('orvane-fw-');
  fs.symlinkSync(path.join(repoRoot, 'tests', 'fixtures', 'fake-iptables.sh'), path.join(fwDir, 'iptables'));
  const log = path.join(fwDir, 'calls.log');
  const a = await plugin(t, c, 'a', prefix, { FRPS_DASHBOARD_URL: none.url });
  const b = await plugin(t, c, 'b', prefix, { FRPS_DASHBOARD_URL: has.url, PATH: `${fwDir}:${process.env.PATH}`, FAKE_IPTABLES_LOG: log });
  await waitFor('both registered', async () => JSON.stringify((await get(a.url, '/api/store')).json.instances) === '["a","b"]', 10000);

  const r = await post(a.url, '/api/kill', { name: 'web' });
  assert.deepEqual(r.json, { clientIP: '10.0.0.5', instance: 'b', ok: true });
  const calls = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t')[2]);
  assert.deepEqual(calls, ['-I', '-D']);

  const t0 = Date.now();
  const missing = await post(a.url, '/api/kill', { name: 'nobody' });
  assert.deepEqual(missing.json, { error: 'Proxy offline or not found', ok: false });
  assert.ok(Date.now() - t0 < 10000);
  // Nothing of the requests is left in etcd.
  await waitFor('kill keys gone', async () => (await c.ctl(['get', '--prefix', '--keys-only', prefix + 'kills/'])).trim() === '', 5000);
});

// A command run in the working directory env.CWD.
const run = (args, env) => runCommand(args, env, env.CWD);

test('import copies the files into an empty prefix, export writes them back', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const src = tempDir();
  fs.mkdirSync(path.join(src, 'plugin'));
  fs.writeFileSync(path.join(src, 'blocked_proxies.json'), JSON.stringify({ names: ['b1', 'b2'] }));
  fs.writeFileSync(path.join(src, 'plugin', 'expiry_proxies.json'), JSON.stringify({ expiry: { e1: '01-02-2030' } }));
  fs.writeFileSync(path.join(src, 'plugin', 'plugin_settings.json'), JSON.stringify({ expiryAllowlistOnly: true }));
  const env = { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_DIR: path.join(src, 'plugin'), CWD: src };

  const first = await run(['import'], env);
  assert.equal(first.code, 0, first.err);
  assert.match(first.out, /imported 2 blocked names .* 1 expiry entries .* allowlist-only on/);
  assert.equal(await c.ctl(['get', '--print-value-only', prefix + 'expiry/e1']), '01-02-2030\n');
  const again = await run(['import'], env);
  assert.equal(again.code, 1);
  assert.match(again.err, /already holds 4 policy keys/);
  fs.writeFileSync(path.join(src, 'blocked_proxies.json'), JSON.stringify({ names: ['b3'] }));
  const replaced = await run(['import', '--replace'], env);
  assert.equal(replaced.code, 0, replaced.err);
  assert.equal((await c.ctl(['get', '--prefix', '--keys-only', prefix + 'blocked/'])).split('\n').filter(Boolean).join(), prefix + 'blocked/b3');

  const dst = tempDir();
  fs.mkdirSync(path.join(dst, 'plugin'));
  const out = await run(['export'], { ...env, PLUGIN_DIR: path.join(dst, 'plugin'), CWD: dst });
  assert.equal(out.code, 0, out.err);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dst, 'blocked_proxies.json'), 'utf8')), { names: ['b3'] });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dst, 'plugin', 'expiry_proxies.json'), 'utf8')), { expiry: { e1: '01-02-2030' } });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dst, 'plugin', 'plugin_settings.json'), 'utf8')), { expiryAllowlistOnly: true });

  await c.stopAll();
  const failed = await run(['export'], { ...env, PLUGIN_DIR: path.join(dst, 'plugin'), CWD: dst });
  assert.equal(failed.code, 1);
  assert.match(failed.err, /export: etcd:/);
});

test('bad store settings stop the start with a clear message', T, async (t) => {
  const rows = [
    { env: { POLICY_STORE: 'redis' }, want: /POLICY_STORE must be "files" or "etcd"/ },
    { env: { POLICY_STORE: 'etcd' }, want: /needs ETCD_ENDPOINTS/ },
    { env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: '127.0.0.1:2379' }, want: /must begin with http/ },
    { env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: 'http://h:99999' }, want: /bad port/ },
    { env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: 'http://h:2379', ETCD_USER: 'u' }, want: /ETCD_USER and ETCD_PASSWORD/ },
    { env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: 'http://h:2379', ETCD_CACERT: '/nonexistent/ca.pem' }, want: /ETCD_CACERT: cannot read/ },
    { env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: 'http://h:2379', PLUGIN_INSTANCE: 'a/b' }, want: /PLUGIN_INSTANCE must be/ },
  ];
  for (const row of rows) {
    const h = await startPlugin({ env: row.env, waitListen: false });
    t.after(() => h.close());
    const { code } = await h.waitExit();
    assert.equal(code, 1, JSON.stringify(row.env));
    assert.match(h.stderr(), row.want);
  }
});

// Puts many keys straight through a member's gateway: `perTxn` keys a
// revision, `parallel` requests at a time.
async function putKeys(endpoint, keys, { perTxn = 1, parallel = 32 } = {}) {
  const b64 = (s) => Buffer.from(s).toString('base64');
  const groups = [];
  for (let i = 0; i < keys.length; i += perTxn) groups.push(keys.slice(i, i + perTxn));
  let next = 0;
  async function worker() {
    while (next < groups.length) {
      const g = groups[next++];
      const body = { compare: [], success: g.map((k) => ({ request_put: { key: b64(k), value: '' } })) };
      const res = await fetch(endpoint + '/v3/kv/txn', { method: 'POST', body: JSON.stringify(body) });
      const json = await res.json();
      assert.equal(json.succeeded, true, JSON.stringify(json));
    }
  }
  await Promise.all(Array.from({ length: parallel }, worker));
}

function count(h, re) { return h.stderr().split('\n').filter((l) => re.test(l)).length; }
const wholeRead = /policy store: read \d+ blocked names/;

test('one SIGHUP reads the policy once; a burst of SIGHUPs never empties a list', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const names = Array.from({ length: 3000 }, (_, i) => `n${i}`);
  await putKeys(c.endpoints[0], names.map((n) => prefix + 'blocked/' + n), { perTxn: 128, parallel: 4 });
  const a = await plugin(t, c, 'a', prefix);
  await waitForStderr(a, 'policy store: connected');
  assert.equal(count(a, wholeRead), 1);

  a.proc.kill('SIGHUP');
  await waitFor('the read of the SIGHUP', () => count(a, wholeRead) >= 2, 10000);
  // The watch is set up again only after every read the SIGHUP caused: a
  // change made now arriving shows that no second read follows.
  await c.ctl(['put', prefix + 'blocked/after-hup', '']);
  await waitFor('the change after the SIGHUP', inForce(a, 'after-hup', 'Proxy Blocked'), 5000);
  assert.equal(count(a, wholeRead), 2, a.stderr());
  assert.equal(count(a, /policy store: reading the whole policy from etcd again/), 1);

  // SIGHUPs close together while the list is watched from outside: it never
  // shows empty, and it ends as etcd holds it.
  let watching = true;
  let least = Infinity;
  const watcher = (async () => {
    while (watching) {
      const m = (await get(a.url, '/metrics')).text.match(/^orvane_blocked_names (\d+)$/m);
      least = Math.min(least, Number(m[1]));
    }
  })();
  try {
    // Paced at random within a read's time, so that hang-ups land while a
    // read is put in force (pacing, not a wait for a state).
    for (let i = 0; i < 60; i++) {
      a.proc.kill('SIGHUP');
      await sleep(Math.floor(Math.random() * 15));
    }
    await c.ctl(['put', prefix + 'blocked/after-burst', '']);
    await waitFor('the burst settled', inForce(a, 'after-burst', 'Proxy Blocked'), 20000);
  } finally {
    watching = false;
    await watcher;
  }
  assert.equal(least, 3001, `the block list showed ${least} names`);
  const list = (await get(a.url, '/api/list')).json.names;
  assert.equal(list.length, 3002);
  assert.equal(a.proc.exitCode, null);
});

// A forwarder in front of one member that, once armed, cuts the next watch
// stream after `bytes` bytes of its reply body: a cut in the middle of the
// watch's catch-up.
async function watchCutter(t, target) {
  const port = await freePort();
  const sockets = new Set();
  const targetUrl = new URL(target);
  let server = null;
  const state = { armedBytes: 0, cuts: 0 };
  function open() {
    server = net.createServer((client) => {
      const up = net.connect(Number(targetUrl.port), targetUrl.hostname);
      sockets.add(client); sockets.add(up);
      let isWatch = null;
      let head = Buffer.alloc(0);
      let bodyBytes = -1;  // -1 until the reply's header has passed
      let limit = 0;
      client.on('data', (d) => {
        if (isWatch === null) {
          isWatch = d.toString('latin1').startsWith('POST /v3/watch');
          if (isWatch && state.armedBytes) { limit = state.armedBytes; state.armedBytes = 0; }
        }
        up.write(d);
      });
      up.on('data', (d) => {
        if (!limit) { client.write(d); return; }
        if (bodyBytes < 0) {
          head = Buffer.concat([head, d]);
          const end = head.indexOf('\r\n\r\n');
          if (end < 0) { client.write(d); return; }
          bodyBytes = head.length - end - 4;
          client.write(d);
        } else {
          bodyBytes += d.length;
          client.write(d);
        }
        if (bodyBytes >= limit) {
          limit = 0;
          state.cuts++;
          client.destroy(); up.destroy();
        }
      });
      const end = () => { client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); };
      client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
    });
    return new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  }
  async function cut() {
    await new Promise((resolve) => { server.close(resolve); for (const s of sockets) s.destroy(); });
    sockets.clear();
  }
  await open();
  t.after(() => cut());
  return { url: `http://127.0.0.1:${port}`, cut, restore: open, state };
}

test('a watch cut during its catch-up resumes after the last change it delivered: every change arrives', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const proxy = await watchCutter(t, c.endpoints[0]);
  const b = await plugin(t, c, 'b', prefix, { ETCD_ENDPOINTS: proxy.url });
  await waitForStderr(b, 'policy store: connected');
  await proxy.cut();
  await waitForStderr(b, 'policy store: disconnected', 10000);

  // 3000 changes while b is cut off, each its own revision: the catch-up
  // comes in several messages, and the stream is cut inside the second.
  const names = Array.from({ length: 3000 }, (_, i) => `c${i}`);
  await putKeys(c.endpoints[0], names.map((n) => prefix + 'blocked/' + n));
  proxy.state.armedBytes = 200_000;
  await proxy.restore();
  await waitFor('the cut', () => proxy.state.cuts === 1, 15000);
  await waitFor('every change on b', async () => (await get(b.url, '/api/list')).json.names.length === names.length, 15000);
  assert.deepEqual((await get(b.url, '/api/list')).json.names, [...names].sort());
  // It came through the watch, not a whole read.
  assert.equal(count(b, wholeRead), 1);
});

test('import --replace writes the new policy before removing the old: a name in both is never admitted', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const src = tempDir();
  t.after(() => fs.rmSync(src, { recursive: true, force: true }));
  fs.mkdirSync(path.join(src, 'plugin'));
  const env = { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_DIR: path.join(src, 'plugin'), CWD: src };
  const both = Array.from({ length: 10000 }, (_, i) => `both${i}`);
  fs.writeFileSync(path.join(src, 'blocked_proxies.json'), JSON.stringify({ names: [...both, 'old-only'] }));
  assert.equal((await run(['import'], env)).code, 0);
  const a = await plugin(t, c, 'a', prefix);
  await waitForStderr(a, 'policy store: connected');
  assert.equal(await reason(a, 'both5000'), 'Proxy Blocked');

  fs.writeFileSync(path.join(src, 'blocked_proxies.json'), JSON.stringify({ names: [...both, 'new-only'] }));
  let importing = true;
  const admitted = new Set();
  const watcher = (async () => {
    for (let i = 0; importing; i++) {
      const name = both[(i * 997) % both.length];
      if ((await reason(a, name)) !== 'Proxy Blocked') admitted.add(name);
    }
  })();
  let replaced;
  try {
    replaced = await run(['import', '--replace'], env);
  } finally {
    importing = false;
    await watcher;
  }
  assert.equal(replaced.code, 0, replaced.err);
  assert.deepEqual([...admitted], [], 'names of both policies admitted during the import');
  assert.match(replaced.out, /removed 1 policy keys of the old policy/);
  await waitFor('new-only on a', inForce(a, 'new-only', 'Proxy Blocked'), 5000);
  await waitFor('old-only gone on a', inForce(a, 'old-only', 'allowed'), 5000);
  const keys = (await c.ctl(['get', '--prefix', '--keys-only', prefix + 'blocked/'])).split('\n').filter(Boolean);
  assert.equal(keys.length, both.length + 1);
});

test('import refuses a source it could not read whole, and export an empty prefix, unless told --allow-empty', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  await c.ctl(['put', prefix + 'blocked/kept', '']);
  await c.ctl(['put', prefix + 'expiry/dated', '01-01-2030']);
  const policyKeys = async () => (await c.ctl(['get', '--prefix', '--keys-only', prefix])).split('\n').filter(Boolean).sort();
  const before = await policyKeys();
  const rows = [
    { what: 'a cut-short JSON file', write: (d) => fs.writeFileSync(path.join(d, 'blocked_proxies.json'), '{"names":["a","b","c'), want: /not one whole JSON document/ },
    { what: 'a UTF-16 file', write: (d) => fs.writeFileSync(path.join(d, 'blocked_proxies.json'), Buffer.from('\ufeff{"names":["a"]}', 'utf16le')), want: /NUL|UTF-8/ },
    { what: 'an empty file', write: (d) => fs.writeFileSync(path.join(d, 'blocked_proxies.json'), ''), want: /is empty/ },
    { what: 'a folder in place of the file', write: (d) => fs.mkdirSync(path.join(d, 'blocked_proxies.json')), want: /blocked_proxies\.json/ },
    { what: 'no policy file at all', write: () => {}, want: /no policy file at/ },
    { what: 'files without an entry', write: (d) => fs.writeFileSync(path.join(d, 'blocked_proxies.json'), '{"names":[]}'), want: /hold no blocked names/ },
  ];
  for (const row of rows) {
    const src = tempDir();
    t.after(() => fs.rmSync(src, { recursive: true, force: true }));
    fs.mkdirSync(path.join(src, 'plugin'));
    row.write(src);
    const env = { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_DIR: path.join(src, 'plugin'), CWD: src };
    const r = await run(['import', '--replace'], env);
    assert.equal(r.code, 1, `${row.what}: ${r.out}`);
    assert.match(r.err, row.want, row.what);
    assert.match(r.err, /nothing imported/, row.what);
    assert.deepEqual(await policyKeys(), before, row.what);
  }
  // Told so, an empty policy is imported: the old keys go.
  const empty = tempDir();
  t.after(() => fs.rmSync(empty, { recursive: true, force: true }));
  fs.mkdirSync(path.join(empty, 'plugin'));
  const emptyEnv = { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_DIR: path.join(empty, 'plugin'), CWD: empty };
  const forced = await run(['import', '--replace', '--allow-empty'], emptyEnv);
  assert.equal(forced.code, 0, forced.err);
  assert.deepEqual(await policyKeys(), [prefix + 'settings']);

  // export from an empty (or mistyped) prefix leaves the local files alone.
  const dst = tempDir();
  t.after(() => fs.rmSync(dst, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dst, 'plugin'));
  fs.writeFileSync(path.join(dst, 'blocked_proxies.json'), JSON.stringify({ names: ['local'] }));
  const dstEnv = { ...emptyEnv, ETCD_PREFIX: prefix + 'typo/', PLUGIN_DIR: path.join(dst, 'plugin'), CWD: dst };
  const refused = await run(['export'], dstEnv);
  assert.equal(refused.code, 1);
  assert.match(refused.err, /holds no blocked names and no expiry entries/);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dst, 'blocked_proxies.json'), 'utf8')), { names: ['local'] });
  const written = await run(['export', '--allow-empty'], dstEnv);
  assert.equal(written.code, 0, written.err);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dst, 'blocked_proxies.json'), 'utf8')), { names: [] });
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dst, 'blocked_proxies.json.bak'), 'utf8')), { names: ['local'] });
});

test('etcd restored from a snapshot (its revision goes back): every instance follows the restored policy', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  await c.ctl(['put', prefix + 'blocked/before', '']);
  await c.ctl(['put', prefix + 'blocked/removed-after', '']);
  const snap = path.join(c.dir, 'backup.db');
  await c.snapshot(snap);
  // Changes after the backup, held by both instances.
  const a = await plugin(t, c, 'a', prefix);
  const b = await plugin(t, c, 'b', prefix);
  await c.ctl(['put', prefix + 'blocked/added-after', '']);
  await c.ctl(['del', prefix + 'blocked/removed-after']);
  for (let i = 0; i < 20; i++) await c.ctl(['put', prefix + 'expiry/later' + i, '01-01-2001']);
  for (const h of [a, b]) {
    await waitFor('the later changes', inForce(h, 'later19', 'Proxy Expired on 01-01-2001'), 5000);
    assert.equal(await reason(h, 'added-after'), 'Proxy Blocked');
  }

  await c.restore(snap);
  for (const h of [a, b]) {
    await waitFor('the restored policy', async () => JSON.stringify((await get(h.url, '/api/list')).json.names) === '["before","removed-after"]', 15000);
    assert.equal(await reason(h, 'later0'), 'allowed');
    await waitForStderr(h, /\[WARN\] policy store: .*revision went back from \d+ to \d+/, 5000);
  }
  // And they follow it from there.
  await c.ctl(['put', prefix + 'blocked/after-restore', '']);
  for (const h of [a, b]) await waitFor('a change after the restore', inForce(h, 'after-restore', 'Proxy Blocked'), 5000);
});

test('after the whole prefix is deleted, every instance registers again', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const a = await plugin(t, c, 'a', prefix);
  const b = await plugin(t, c, 'b', prefix);
  const registered = async () => (await c.ctl(['get', '--prefix', '--keys-only', prefix + 'instances/'])).split('\n').filter(Boolean).sort();
  await waitFor('both registered', async () => JSON.stringify(await registered()) === JSON.stringify([prefix + 'instances/a', prefix + 'instances/b']), 10000);
  await c.ctl(['del', '--prefix', prefix]);
  // Well within the lease's renewal period (a third of 10 s).
  await waitFor('both registered again', async () => JSON.stringify(await registered()) === JSON.stringify([prefix + 'instances/a', prefix + 'instances/b']), 3000);
  for (const h of [a, b]) {
    await waitFor('the fleet seen again', async () => JSON.stringify((await get(h.url, '/api/store')).json.instances) === '["a","b"]', 3000);
    assert.match(h.stderr(), /was deleted; registered again/);
  }
});

// A forwarder in front of one member that, once armed, forwards the next
// write transaction but never passes its reply on: etcd commits it, the
// plugin never hears so.
async function replyDropper(t, target) {
  const port = await freePort();
  const sockets = new Set();
  const targetUrl = new URL(target);
  const state = { armed: false, dropped: 0 };
  const server = net.createServer((client) => {
    const up = net.connect(Number(targetUrl.port), targetUrl.hostname);
    sockets.add(client); sockets.add(up);
    let request = '';
    let dropping = false;
    client.on('data', (d) => {
      request += d.toString('latin1');
      if (state.armed && request.startsWith('POST /v3/kv/txn') && /request_(put|delete_range)/.test(request)) {
        state.armed = false;
        state.dropped++;
        dropping = true;
      }
      up.write(d);
    });
    up.on('data', (d) => {
      request = '';
      if (!dropping) client.write(d);
    });
    const end = () => { client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); };
    client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }));
  return { url: `http://127.0.0.1:${port}`, state };
}

test('an edit whose reply is lost is answered by what etcd holds, not sent again once etcd holds it', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const proxy = await replyDropper(t, c.endpoints[0]);
  const a = await plugin(t, c, 'a', prefix, { ETCD_ENDPOINTS: `${proxy.url},${c.endpoints[1]}` });
  await waitForStderr(a, 'policy store: connected');
  await waitFor('registered', async () => JSON.stringify((await get(a.url, '/api/store')).json.instances) === '["a"]', 10000);
  assert.deepEqual((await post(a.url, '/api/add', { name: 'from' })).json, { ok: true });

  // A rename: sent again elsewhere it would find its old name gone and be
  // refused, though etcd made it.
  proxy.state.armed = true;
  const t0 = Date.now();
  const r = await post(a.url, '/api/rename', { oldName: 'from', newName: 'to' });
  assert.equal(proxy.state.dropped, 1);
  assert.deepEqual(r.json, { ok: true });
  assert.ok(Date.now() - t0 < 5000, `answered after ${Date.now() - t0} ms`);
  assert.equal(await reason(a, 'to'), 'Proxy Blocked');
  assert.equal(await reason(a, 'from'), 'allowed');
  assert.deepEqual((await c.ctl(['get', '--prefix', '--keys-only', prefix + 'blocked/'])).split('\n').filter(Boolean), [prefix + 'blocked/to']);
  assert.match(a.stderr(), /edit's reply lost .*etcd holds it: answered as done/);
});

// A TCP forwarder whose requests to etcd can be held: once stalled, what the
// plugin sends is kept back (and recorded), so its calls wait for answers
// that do not come while the connections stay open.
async function stallableProxy(t, target) {
  const port = await freePort();
  const sockets = new Set();
  const targetUrl = new URL(target);
  const state = { stalled: false, held: '' };
  const server = net.createServer((client) => {
    const up = net.connect(Number(targetUrl.port), targetUrl.hostname);
    sockets.add(client); sockets.add(up);
    client.on('data', (d) => {
      if (state.stalled) state.held += d.toString('latin1');
      else up.write(d);
    });
    up.pipe(client);
    const end = () => { client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); };
    client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { server.close(resolve); for (const s of sockets) s.destroy(); }));
  return { url: `http://127.0.0.1:${port}`, state };
}

test('SIGTERM with edits waiting on a stalled etcd: they finish before the store goes, exit 0', T, async (t) => {
  const c = await cluster(t);
  const proxy = await stallableProxy(t, c.endpoints[0]);
  const h = await plugin(t, c, 'a', newPrefix(), { ETCD_ENDPOINTS: proxy.url });
  await waitForStderr(h, 'policy store: connected');
  assert.deepEqual((await post(h.url, '/api/add', { name: 'before' })).json, { ok: true });

  proxy.state.stalled = true;
  // One edit's transaction is on its way to etcd; the others queue behind it.
  const edits = [];
  for (let i = 0; i < 6; ++i) {
    edits.push(post(h.url, '/api/add', { name: `queued${i}` })
      .then((r) => (r.json?.ok === false ? 'not done' : `${r.status} ${r.text}`), (e) => `no reply: ${e.cause?.code || e.message}`));
  }
  await waitFor('an edit sent to etcd', () => proxy.state.held.includes('/v3/kv/txn'), 5000);
  const started = Date.now();
  h.proc.kill('SIGTERM');
  const { code, signal } = await h.waitExit();
  const took = Date.now() - started;
  assert.equal(signal, null, h.stderr());
  assert.equal(code, 0, h.stderr());
  assert.ok(took < 15000, `stopped after ${took} ms`);
  const lines = h.stderr().trim().split('\n');
  assert.match(lines.at(-1), /stopped$/, h.stderr());
  // Each edit that was answered was answered as not done (nothing reached etcd).
  for (const answer of await Promise.all(edits)) {
    assert.ok(answer === 'not done' || answer.startsWith('no reply'), `edit answered ${answer}`);
  }
  assert.ok(!/AddressSanitizer|runtime error/.test(h.stderr()), h.stderr());
});

test('under a quorum loss a burst of 160 edits answers 503 within 5 s each, the status says so within 3 s, and nothing changes', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const a = await plugin(t, c, 'a', prefix);
  await waitForStderr(a, 'policy store: connected');
  assert.deepEqual((await post(a.url, '/api/add', { name: 'before' })).json, { ok: true });
  await c.kill(1);
  await c.kill(2);
  const lost = Date.now();
  // The status is watched while the burst runs: the watch on the member left
  // may stay open, but etcd no longer answers.
  const statusSaysSo = (async () => {
    await waitFor('/api/store says disconnected', async () => (await get(a.url, '/api/store')).json.connected === false, 8000);
    const after = Date.now() - lost;
    assert.match((await get(a.url, '/metrics')).text, /^orvane_store_up 0$/m);
    return after;
  })();
  const took = await Promise.all(Array.from({ length: 160 }, async (_, i) => {
    const t0 = Date.now();
    const r = await post(a.url, '/api/add', { name: `burst${i}` });
    assert.equal(r.status, 503, JSON.stringify(r.json));
    assert.deepEqual(r.json, { error: 'Policy store unavailable', ok: false });
    return Date.now() - t0;
  }));
  took.sort((x, y) => x - y);
  assert.ok(took.at(-1) < 5000, `slowest 503 after ${took.at(-1)} ms (median ${took[80]} ms)`);
  assert.equal(await reason(a, 'burst0'), 'allowed');
  assert.equal(await reason(a, 'before'), 'Proxy Blocked');
  // Polled every few ms; a little room for the poll itself.
  const after = await statusSaysSo;
  assert.ok(after < 3300, `/api/store said disconnected ${after} ms after the quorum was lost`);
  t.diagnostic(`slowest 503 ${took.at(-1)} ms, median ${took[80]} ms; disconnected shown after ${after} ms`);
  await waitForStderr(a, /\[WARN\] policy store: disconnected from etcd/);
  await c.start(1);
  await waitFor('/api/store says connected again', async () => (await get(a.url, '/api/store')).json.connected === true, 15000);
});

test('a fleet kill whose lookups all fail says why, as a single host does, and the instances log it', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const refusing = await startFakeDashboard({ '/api/proxies/web': { status: 401, body: 'Unauthorized' } });
  t.after(() => refusing.close());
  const a = await plugin(t, c, 'a', prefix, { FRPS_DASHBOARD_URL: refusing.url });
  const b = await plugin(t, c, 'b', prefix, { FRPS_DASHBOARD_URL: refusing.url });
  await waitFor('both registered', async () => JSON.stringify((await get(a.url, '/api/store')).json.instances) === '["a","b"]', 10000);
  const r = await post(a.url, '/api/kill', { name: 'web' });
  assert.deepEqual(r.json, { error: 'Failed to fetch client IP: dashboard refused the credentials (FRPS_USER / FRPS_PASSWORD)', ok: false });
  for (const h of [a, b]) {
    await waitForStderr(h, /\[ERROR\] policy store: kill of "web" for .* result=dashboard_auth url="[^"]*\/api\/proxies\/web" status=401/, 5000);
  }
});

// The firewall stand-in for one instance: its environment and the rule
// commands it was given ('-I', '-D'), in order.
function fakeFirewall() {
  const dir = tempDir('orvane-fw-');
  fs.symlinkSync(path.join(repoRoot, 'tests', 'fixtures', 'fake-iptables.sh'), path.join(dir, 'iptables'));
  const log = path.join(dir, 'calls.log');
  return {
    env: { PATH: `${dir}:${process.env.PATH}`, FAKE_IPTABLES_LOG: log },
    calls() {
      try { return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t')[2]); } catch { return []; }
    },
  };
}

const registered = (h, want) => async () => JSON.stringify((await get(h.url, '/api/store')).json.instances) === want;
const keysUnder = async (c, p) => (await c.ctl(['get', '--prefix', '--keys-only', p])).split('\n').filter(Boolean);

test('a kill whose claimant dies in the middle is answered with that reason once its lease runs out', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const none = await startFakeDashboard({});
  const has = await startFakeDashboard(dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  t.after(() => none.close());
  t.after(() => has.close());
  const fw = fakeFirewall();
  const a = await plugin(t, c, 'a', prefix, { FRPS_DASHBOARD_URL: none.url });
  const bEnv = { FRPS_DASHBOARD_URL: has.url, ...fw.env };
  const b = await plugin(t, c, 'b', prefix, bEnv);
  await waitFor('both registered', registered(a, '["a","b"]'), 10000);

  const answer = post(a.url, '/api/kill', { name: 'web' });
  // b claimed the kill and put its rule in; it dies within the rule's pause.
  await waitFor('the rule put in', () => fw.calls().includes('-I'), 10000);
  const claims = (await keysUnder(c, prefix + 'kills/')).filter((k) => k.endsWith('/claim'));
  assert.equal(claims.length, 1);
  assert.equal((await c.ctl(['get', '--print-value-only', claims[0]])).trim(), 'b');
  b.proc.kill('SIGKILL');
  await b.waitExit();
  const killedAt = Date.now();
  const r = await answer;
  const took = Date.now() - killedAt;
  assert.deepEqual(r.json, { error: 'Kill not confirmed: the instance that had the proxy left the fleet during the kill', ok: false });
  // When its lease (10 s from its last renewal) ran out, well before the
  // 15 s a kill waits at most.
  assert.ok(took < 13000, `answered ${took} ms after the claimant died`);
  assert.match(a.stderr(), /\[WARN\] policy store: kill of "web" for \S+: result=instance_lost: instance "b" claimed it and left the fleet/);
  assert.match((await get(a.url, '/metrics')).text, /^orvane_kills_total\{outcome="instance_lost"\} 1$/m);
  assert.deepEqual(fw.calls(), ['-I']);
  await waitFor('kill keys gone', async () => (await keysUnder(c, prefix + 'kills/')).length === 0, 5000);

  // b started again: its journal removes the rule it left behind.
  await plugin(t, c, 'b', prefix, bEnv, { cwd: b.dir, pluginDir: b.pluginDir });
  await waitFor('the rule removed', () => fw.calls().join(' ') === '-I -D', 10000);
});

// A TCP forwarder to etcd that can refuse lease renewals: a connection that
// carries one is closed, so the lease runs out while every other call passes.
async function renewalRefuser(t, target) {
  const port = await freePort();
  const sockets = new Set();
  const targetUrl = new URL(target);
  const state = { refusing: false, refused: 0 };
  const server = net.createServer((client) => {
    const up = net.connect(Number(targetUrl.port), targetUrl.hostname);
    sockets.add(client); sockets.add(up);
    const end = () => { client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); };
    client.on('data', (d) => {
      if (state.refusing && d.toString('latin1').includes('POST /v3/lease/keepalive')) {
        state.refused++;
        end();
        return;
      }
      up.write(d);
    });
    up.pipe(client);
    client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }));
  return { url: `http://127.0.0.1:${port}`, state };
}

test('an instance paused past its lease in the middle of a kill does nothing once it runs again', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  const none = await startFakeDashboard({});
  const record = { name: 'web', type: 'tcp', status: 'online', clientID: 'c1' };
  let b = null;
  let held = null;  // b's request for the proxy record: b is stopped as it arrives
  const has = await startFakeDashboard({
    ...dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'),
    '/api/proxies/web': (req, res) => {
      b.proc.kill('SIGSTOP');
      held = res;
    },
  });
  t.after(() => none.close());
  t.after(() => has.close());
  t.after(() => { if (b && b.proc.exitCode === null) b.proc.kill('SIGCONT'); });
  const fw = fakeFirewall();
  const refuser = await renewalRefuser(t, c.endpoints[0]);
  const a = await plugin(t, c, 'a', prefix, { FRPS_DASHBOARD_URL: none.url });
  b = await plugin(t, c, 'b', prefix, { FRPS_DASHBOARD_URL: has.url, ETCD_ENDPOINTS: refuser.url, ...fw.env });
  await waitFor('both registered', registered(a, '["a","b"]'), 10000);

  // The pause must outlast b's lease but not the 10 s a dashboard request may
  // take (a reply read after that would be dropped for its time, not for the
  // lease): b's renewals are refused from here on, so its lease ends within
  // 7 s of the first one refused, and the pause begins after it.
  refuser.state.refusing = true;
  await waitFor('a renewal refused', () => refuser.state.refused > 0, 10000);
  const answer = post(a.url, '/api/kill', { name: 'web' });
  await waitFor('b stopped at its dashboard request', () => held !== null, 5000);
  await waitFor("b's lease gone", async () => (await keysUnder(c, prefix + 'instances/b')).length === 0, 10000);
  const r = await answer;
  assert.deepEqual(r.json, { error: 'Kill not confirmed: an instance left the fleet before it answered', ok: false });
  assert.match(a.stderr(), /\[WARN\] policy store: kill of "web" for \S+: result=instance_lost: not found on the instances that answered; left the fleet before answering: b/);

  // b runs again with the proxy record in hand.
  held.writeHead(200, { 'Content-Type': 'application/json' });
  held.end(JSON.stringify(record));
  b.proc.kill('SIGCONT');
  await waitForStderr(b, /\[WARN\] policy store: kill of "web" for \S+: this instance's lease ran out meanwhile \(paused, or cut off from etcd\); not acting on it/, 10000);
  assert.deepEqual(has.requests.map((q) => q.url), ['/api/proxies/web'], 'no request of b after its lease ran out');
  assert.deepEqual(fw.calls(), [], 'no firewall rule');
  assert.equal((await keysUnder(c, prefix + 'kills/')).length, 0);
  // With its renewals passing again b registers anew.
  refuser.state.refusing = false;
  await waitFor('b registered again', registered(a, '["a","b"]'), 10000);
});

test('an edit answered during a whole read stays in force when the read is put in place', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  await putKeys(c.endpoints[0], Array.from({ length: 200000 }, (_, i) => `${prefix}blocked/bulk${i}`), { perTxn: 128, parallel: 8 });
  // The plugin reads through a forwarder that counts the gRPC connections
  // (one a page): once a page is asked for, the read's revision is fixed.
  const port = await freePort();
  const target = new URL(c.endpoints[0]);
  let pages = 0;
  const sockets = new Set();
  const fwd = net.createServer((client) => {
    const up = net.connect(Number(target.port), target.hostname);
    sockets.add(client); sockets.add(up);
    client.once('data', (d) => { if (d.toString('latin1').startsWith('PRI * HTTP/2.0')) pages++; });
    client.pipe(up); up.pipe(client);
    const end = () => { client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); };
    client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
  });
  await new Promise((resolve) => fwd.listen(port, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { for (const s of sockets) s.destroy(); fwd.close(resolve); }));
  const a = await plugin(t, c, 'a', prefix, { ETCD_ENDPOINTS: `http://127.0.0.1:${port}` });
  await waitForStderr(a, /policy store: read 200000 blocked names/, 20000);

  const before = pages;
  a.proc.kill('SIGHUP');
  await waitFor('a page of the read asked for', () => pages > before, 5000);
  assert.deepEqual((await post(a.url, '/api/add', { name: 'during-read' })).json, { ok: true });
  assert.equal(count(a, wholeRead), 1, 'the edit was answered while the read ran');
  // From its answer on, through the read put in place and until the watch
  // runs again (a change made after it arrives), the name stays blocked.
  let admitted = 0;
  await c.ctl(['put', prefix + 'blocked/after-read', '']);
  const deadline = Date.now() + 30000;
  for (;;) {
    if ((await reason(a, 'during-read')) !== 'Proxy Blocked') admitted++;
    if (count(a, wholeRead) === 2 && (await reason(a, 'after-read')) === 'Proxy Blocked') break;
    if (Date.now() > deadline) assert.fail(`the read and the change after it not in force within 30 s:\n${a.stderr()}`);
  }
  assert.equal(admitted, 0, `admitted ${admitted} times after its ok`);
});

test('a quiet watch is set up again before a proxy in front of etcd cuts it as idle, without a disconnection', T, async (t) => {
  const c = await cluster(t);
  const prefix = newPrefix();
  // A forwarder that, like a reverse proxy's read timeout, closes a
  // connection on which nothing passed for 3 s, and counts the watches.
  const port = await freePort();
  const target = new URL(c.endpoints[0]);
  let watches = 0, idleCuts = 0;
  const sockets = new Set();
  const fwd = net.createServer((client) => {
    const up = net.connect(Number(target.port), target.hostname);
    sockets.add(client); sockets.add(up);
    let last = Date.now(), watch = false;
    const touch = () => { last = Date.now(); };
    client.once('data', (d) => { if (d.toString('latin1').startsWith('POST /v3/watch')) { watch = true; watches++; } });
    client.on('data', touch); up.on('data', touch);
    // Kept-alive connections of other calls may sit idle and be cut (the
    // client opens another); a watch must never be.
    const idle = setInterval(() => { if (Date.now() - last > 3000) { if (watch) idleCuts++; end(); } }, 100);
    client.pipe(up); up.pipe(client);
    function end() { clearInterval(idle); client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); }
    client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
  });
  await new Promise((resolve) => fwd.listen(port, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { for (const s of sockets) s.destroy(); fwd.close(resolve); }));

  const a = await plugin(t, c, 'a', prefix, { ETCD_ENDPOINTS: `http://127.0.0.1:${port}`, ETCD_WATCH_RENEW: '1' });
  await waitForStderr(a, 'policy store: connected');
  // Several renewals, each after a second of quiet: no watch sat idle for
  // the forwarder's 3 s.
  await waitFor('four watches set up again', async () => watches >= 5, 20000);
  assert.equal(idleCuts, 0);
  const store = (await get(a.url, '/api/store')).json;
  assert.equal(store.connected, true);
  assert.match((await get(a.url, '/metrics')).text, /^orvane_store_watch_reconnects_total 0$/m);
  assert.doesNotMatch(a.stderr(), /disconnected from etcd/);
  // And the watch still delivers.
  await c.ctl(['put', prefix + 'blocked/late', '']);
  await waitFor('a change after the renewals', inForce(a, 'late', 'Proxy Blocked'), 2000);
});

test('ETCD_WATCH_RENEW takes whole seconds from 0 to 3600', T, async () => {
  for (const bad of ['-1', '1.5', '3601', 'soon']) {
    const r = await runCommand([], { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: 'http://127.0.0.1:9', ETCD_WATCH_RENEW: bad, PLUGIN_DIR: tempDir() });
    assert.notEqual(r.code, 0, bad);
    assert.match(r.err, /ETCD_WATCH_RENEW must be a number of seconds from 0 \(never\) to 3600/, bad);
  }
});
