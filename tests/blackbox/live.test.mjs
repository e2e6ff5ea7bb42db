// Live data end to end: fake frps dashboards answer the poller with
// frps-shaped replies; the console's /api/live lists the rows with the
// policy's block and expiry merged in, tells a failing dashboard by its state
// and reason while keeping the last good data, and, with the etcd store,
// lists every instance's rows on every instance.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPlugin, post, get, hook, waitFor, runCommand } from './lib.mjs';
import { startFakeDashboard } from '../fixtures/fake-dashboard.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';

const T = { timeout: 90_000 };

const serverInfo = (proxies) => ({
  version: '0.61.1', bindPort: 7000, totalTrafficIn: 1000, totalTrafficOut: 2000, curConns: 3,
  clientCounts: 2, proxyTypeCount: { tcp: proxies },
});
const proxy = (name, clientID, extra = {}) => ({
  name, conf: { name, type: 'tcp', remotePort: 6000 }, clientVersion: '0.60.0', todayTrafficIn: 10,
  todayTrafficOut: 20, curConns: 1, lastStartTime: '12-18 06:00:00', lastCloseTime: '', status: 'online',
  clientID, ...extra,
});

// A fake dashboard with frps's replies: `tcp` and `http` proxy lists, two
// clients. The other types answer 404, as an older frps does.
async function dashboard(t, { tcp = [], http = [] } = {}) {
  const d = await startFakeDashboard({
    '/api/serverinfo': { body: serverInfo(tcp.length + http.length) },
    '/api/proxy/tcp': { body: { proxies: tcp } },
    '/api/proxy/http': { body: { proxies: http } },
    '/api/proxy/udp': { body: { proxies: null } },
    '/api/clients': { body: [
      { key: 'k1', user: 'alice', clientID: 'c1', runID: 'r1', hostname: 'h1', clientIP: '10.0.0.5', version: '0.61.0', online: true, firstConnectedTime: 1 },
      { key: 'k2', user: 'bob', clientID: 'c2', runID: 'r2', hostname: 'h2', clientIP: '10.0.0.6', version: '0.59.0', online: true, firstConnectedTime: 2 },
    ] },
  });
  t.after(() => d.close());
  return d;
}

async function plugin(t, env) {
  const h = await startPlugin({ env: { LIVE_INTERVAL: '1', ...env } });
  t.after(() => h.close());
  return h;
}

const live = async (h, query = '') => {
  const r = await get(h.url, '/api/live' + query);
  assert.equal(r.status, 200, r.text);
  return r.json;
};
const instanceOf = (reply, name) => reply.instances.find((i) => i.instance === name);

test('rows of every type with their client, the block list and the expiry dates merged in; filters and pages', T, async (t) => {
  const dash = await dashboard(t, {
    tcp: [proxy('web1', 'c1'), proxy('web2', 'c2', { status: 'offline', curConns: 0 })],
    http: [proxy('site', 'c2', { user: 'own' })],
  });
  const h = await plugin(t, { FRPS_DASHBOARD_URL: dash.url, FRPS_USER: 'ops', FRPS_PASSWORD: 'pw', PLUGIN_INSTANCE: 'solo' });
  assert.equal((await post(h.url, '/api/add', { name: 'web1' })).status, 200);
  assert.equal((await post(h.url, '/api/expiry/add', { name: 'site', expiry: '31-12-2099' })).status, 200);

  const reply = await waitFor('the first poll', async () => {
    const r = await live(h);
    return r.proxies.length === 3 && r;
  });
  assert.deepEqual(reply.instances.map((i) => [i.instance, i.state, i.reason]), [['solo', 'ok', '']]);
  const solo = instanceOf(reply, 'solo');
  assert.equal(solo.server.version, '0.61.1');
  assert.equal(solo.server.totalTrafficIn, 1000);
  assert.deepEqual(solo.server.proxyTypeCount, { tcp: 3 });
  assert.ok(solo.age >= 0 && solo.age <= 5, JSON.stringify(solo));
  assert.deepEqual(reply.proxies, [
    { name: 'site', type: 'http', status: 'online', user: 'own', clientIP: '10.0.0.6', version: '0.59.0', curConns: 1,
      todayTrafficIn: 10, todayTrafficOut: 20, instance: 'solo', blocked: false, expiry: '31-12-2099' },
    { name: 'web1', type: 'tcp', status: 'online', user: 'alice', clientIP: '10.0.0.5', version: '0.61.0', curConns: 1,
      todayTrafficIn: 10, todayTrafficOut: 20, instance: 'solo', blocked: true, expiry: null },
    { name: 'web2', type: 'tcp', status: 'offline', user: 'bob', clientIP: '10.0.0.6', version: '0.59.0', curConns: 0,
      todayTrafficIn: 10, todayTrafficOut: 20, instance: 'solo', blocked: false, expiry: null },
  ]);
  assert.equal(reply.next, null);
  // Every list was asked for, with the kill's credentials.
  for (const p of ['/api/serverinfo', '/api/clients', '/api/proxy/tcp', '/api/proxy/udp', '/api/proxy/http',
    '/api/proxy/https', '/api/proxy/stcp', '/api/proxy/xtcp', '/api/proxy/sudp', '/api/proxy/tcpmux']) {
    const seen = dash.requests.find((r) => r.url === p);
    assert.ok(seen, `${p} asked`);
    assert.equal(seen.headers.authorization, 'Basic ' + Buffer.from('ops:pw').toString('base64'));
  }
  // A block made now shows at once: the policy is read per request.
  await post(h.url, '/api/remove', { name: 'web1' });
  assert.equal((await live(h, '?q=web1')).proxies[0].blocked, false);

  const names = async (q) => (await live(h, q)).proxies.map((p) => p.name);
  const filters = [
    ['?q=WEB', ['web1', 'web2']],
    ['?type=http', ['site']],
    ['?status=offline', ['web2']],
    ['?instance=solo&q=it', ['site']],
    ['?instance=other', []],
    ['?q=nothing', []],
  ];
  for (const [q, want] of filters) assert.deepEqual(await names(q), want, q);

  // Pages of one row walk every row once.
  const walked = [];
  let cursor = null;
  do {
    const page = await live(h, '?limit=1' + (cursor ? '&cursor=' + encodeURIComponent(cursor) : ''));
    walked.push(...page.proxies.map((p) => p.name));
    cursor = page.next;
  } while (cursor && walked.length < 10);
  assert.deepEqual(walked, ['site', 'web1', 'web2']);

  for (const q of ['?limit=abc', '?limit=-1', '?limit=1.5', '?cursor=nonsense']) {
    const r = await get(h.url, '/api/live' + q);
    assert.equal(r.status, 400, q);
    assert.equal(r.json.ok, false, q);
  }
  assert.equal((await get(h.url, '/api/live', { method: 'POST' })).status, 405);
});

test('traffic of one proxy, asked of the dashboard on demand with the name encoded', T, async (t) => {
  const dash = await dashboard(t);
  const h = await plugin(t, { FRPS_DASHBOARD_URL: dash.url, LIVE_INTERVAL: '0' });
  dash.set('/api/traffic/my%20site%2F1', { body: { name: 'my site/1', trafficIn: [1, 2, 3, 4, 5, 6, 7], trafficOut: [7, 6, 5, 4, 3, 2, 1.5] } });
  const r = await get(h.url, '/api/live/traffic?name=' + encodeURIComponent('my site/1'));
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json, { name: 'my site/1', trafficIn: [1, 2, 3, 4, 5, 6, 7], trafficOut: [7, 6, 5, 4, 3, 2, 1] });

  const cases = [
    ['', { status: 400 }],
    ['gone', { status: 404 }],
    ['bad', { status: 502, reason: 'dashboard_reply' }, { body: 'not json' }],
    ['locked', { status: 502, reason: 'dashboard_auth' }, { status: 401, body: '' }],
  ];
  for (const [name, want, reply] of cases) {
    if (reply) dash.set('/api/traffic/' + name, reply);
    const res = await get(h.url, '/api/live/traffic' + (name ? '?name=' + name : ''));
    assert.equal(res.status, want.status, name);
    assert.equal(res.json.ok, false, name);
    if (want.reason) assert.equal(res.json.reason, want.reason, name);
  }
  // With the poller off the instance says so.
  assert.equal((await live(h)).instances[0].state, 'off');
});

test('a failing dashboard: its state and reason, the last good data kept with its age, hook and console answering', T, async (t) => {
  const dash = await dashboard(t, { tcp: [proxy('web1', 'c1')] });
  const h = await plugin(t, { FRPS_DASHBOARD_URL: dash.url, PLUGIN_INSTANCE: 'solo' });
  await waitFor('the first poll', async () => (await live(h)).proxies.length === 1);

  // A reply that never comes: held open until the poller gives up on it.
  let hanging = 0;
  const hang = (req, res) => { hanging++; res.on('close', () => { hanging--; }); };
  const cases = [
    { reply: { status: 401, body: 'Unauthorized' }, state: 'refused', reason: 'dashboard_auth' },
    { reply: { status: 500, body: 'boom' }, state: 'error', reason: 'dashboard_status' },
    { reply: { body: '<html>not json</html>' }, state: 'error', reason: 'dashboard_reply' },
    { reply: { body: { proxies: 'not a list' } }, path: '/api/proxy/tcp', state: 'error', reason: 'dashboard_reply' },
    { reply: hang, state: 'unreachable', reason: 'dashboard_timeout' },
  ];
  for (const c of cases) {
    const p = c.path || '/api/serverinfo';
    dash.set(p, c.reply);
    const r = await waitFor(`state ${c.state}`, async () => {
      const reply = await live(h);
      const solo = instanceOf(reply, 'solo');
      return solo.state === c.state && solo.reason === c.reason && reply;
    }, 15000);
    const solo = instanceOf(r, 'solo');
    assert.match(solo.error, new RegExp(`GET http://127\\.0\\.0\\.1:\\d+${p.replaceAll('/', '\\/')}: `), solo.error);
    assert.deepEqual(r.proxies.map((x) => x.name), ['web1'], 'the last good rows are kept');
    assert.equal(typeof solo.age, 'number');
    if (c.reply === hang) {
      // While the dashboard holds a request open, the hook and the console answer.
      await waitFor('a request held by the dashboard', () => hanging > 0, 10000);
      const decided = await hook(h.url, 'web1');
      const listed = await get(h.url, '/api/list');
      assert.equal(decided.status, 200);
      assert.equal(listed.status, 200);
      assert.ok(hanging > 0, 'answered while the dashboard still held the poll');
    }
    dash.set('/api/serverinfo', { body: serverInfo(1) });
    dash.set('/api/proxy/tcp', { body: { proxies: [proxy('web1', 'c1')] } });
    await waitFor('ok again', async () => instanceOf(await live(h), 'solo').state === 'ok', 15000);
  }

  // The age grows while the dashboard stays down.
  await dash.close();
  const down = await waitFor('unreachable', async () => {
    const solo = instanceOf(await live(h), 'solo');
    return solo.state === 'unreachable' && solo.reason === 'dashboard_unreachable' && solo;
  }, 15000);
  await waitFor('the age grows', async () => instanceOf(await live(h), 'solo').age > down.age, 10000);
  assert.deepEqual((await live(h)).proxies.map((x) => x.name), ['web1']);
});

test('LIVE_INTERVAL that does not read stops the start', T, async () => {
  for (const bad of ['x', '-1', '1.5', '100000']) {
    const r = await runCommand([], { LIVE_INTERVAL: bad, PORT: '0' });
    assert.equal(r.code, 1, bad);
    assert.match(r.err, /LIVE_INTERVAL must be a whole number of seconds/, bad);
  }
});

test('a fleet: every instance lists every instance\'s rows; one that dies goes stale, then away', T, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const prefix = `/orvane-live-${process.pid}/`;
  const dashA = await dashboard(t, { tcp: [proxy('alpha', 'c1')] });
  const dashB = await dashboard(t, { tcp: [proxy('beta', 'c2')] });
  const start = (instance, dash) => plugin(t, {
    POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance,
    FRPS_DASHBOARD_URL: dash.url,
  });
  const a = await start('host-a', dashA);
  const b = await start('host-b', dashB);
  await post(a.url, '/api/add', { name: 'beta' });

  const rowsOf = (reply) => reply.proxies.map((p) => `${p.instance}:${p.name}:${p.blocked}`);
  for (const h of [a, b]) {
    await waitFor('both instances\' rows', async () =>
      JSON.stringify(rowsOf(await live(h))) === JSON.stringify(['host-a:alpha:false', 'host-b:beta:true']), 20000);
    const reply = await live(h);
    assert.deepEqual(reply.instances.map((i) => [i.instance, i.state]).sort(), [['host-a', 'ok'], ['host-b', 'ok']]);
    assert.equal(instanceOf(reply, 'host-a').server.bindPort, 7000);
  }
  assert.deepEqual(rowsOf(await live(a, '?instance=host-b')), ['host-b:beta:true']);
  // Each instance's state on the metrics page, the poll's own time beside it.
  const scrape = (await get(a.url, '/metrics')).text;
  assert.match(scrape, /^orvane_live_state\{instance="host-a",state="ok"\} 1$/m);
  assert.match(scrape, /^orvane_live_state\{instance="host-b",state="ok"\} 1$/m);
  assert.match(scrape, /^orvane_live_poll_duration_seconds [0-9.e-]+$/m);
  assert.match(scrape, /^orvane_live_polls_total [1-9]\d*$/m);

  // B dies without a word: A shows it stale once it stopped publishing, then
  // not at all once its lease has ended.
  await b.stop();
  await waitFor('host-b stale', async () => instanceOf(await live(a), 'host-b')?.state === 'stale', 15000);
  assert.match((await get(a.url, '/metrics')).text, /^orvane_live_state\{instance="host-b",state="stale"\} 1$/m);
  assert.deepEqual(rowsOf(await live(a)), ['host-a:alpha:false', 'host-b:beta:true']);
  await waitFor('host-b gone', async () => !instanceOf(await live(a), 'host-b'), 20000);
  assert.deepEqual(rowsOf(await live(a)), ['host-a:alpha:false']);
  assert.equal(instanceOf(await live(a), 'host-a').state, 'ok');
});

test('both routes stand behind the sign-in', T, async (t) => {
  const dash = await dashboard(t, { tcp: [proxy('web1', 'c1')] });
  const h = await plugin(t, { FRPS_DASHBOARD_URL: dash.url, PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw' });
  dash.set('/api/traffic/web1', { body: { name: 'web1', trafficIn: [1], trafficOut: [2] } });
  for (const p of ['/api/live', '/api/live/traffic?name=web1']) {
    const r = await get(h.url, p);
    assert.equal(r.status, 401, p);
    assert.ok(!r.text.includes('web1'), p);
  }
  assert.ok(!dash.requests.some((r) => r.url.startsWith('/api/traffic/')), 'no traffic asked without a session');
});
