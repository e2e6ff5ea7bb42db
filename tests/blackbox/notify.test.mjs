// Notifications against the real executable and a real webhook receiver (a
// node HTTP server here) that answers 200, 500, slowly, or never: the bodies
// byte for byte, the test route, bounded retries, the hook answering while
// the sender waits on a hanging webhook, the queue's overflow counted, and
// two instances on a real etcd sending an event they both saw once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';
import { postFrom } from './client_address.mjs';
import { freePort, get, hook, post, removeTempDir, startPlugin, tempDir, waitFor, waitForStderr } from './lib.mjs';

const T = { timeout: 90_000 };
const SECRET = 'T0000/B1111/secret-hook-path';
// First back-off 100 ms, retries for 1.5 s, 1 s per attempt.
const TIMES = '100,1500,1000';

// The receiver: /ok answers 200, /fail 500, /slow 200 after 300 ms, /hang
// never (until the test ends). Every request is kept in arrival order.
async function startReceiver(t) {
  const got = [];
  const hanging = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      got.push({ path: req.url, method: req.method, type: req.headers['content-type'], body });
      if (req.url.startsWith('/ok')) res.end('ok');
      else if (req.url.startsWith('/fail')) { res.statusCode = 500; res.end('no'); }
      else if (req.url.startsWith('/slow')) setTimeout(() => res.end('ok'), 300);
      else hanging.push(res);
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }));
  const base = `http://127.0.0.1:${srv.address().port}`;
  return {
    base, got, hanging,
    to: (p) => got.filter((g) => g.path.startsWith(p)),
  };
}

// The plugin, started with its settings file written first.
// The live poller stays off: the dashboard tests count every request their
// fake dashboard gets.
async function start(t, env, opts = {}) {
  const p = await startPlugin({
    env: { PLUGIN_INSTANCE: 'edge-1', ORVANE_TEST_NOTIFY_TIMES: TIMES, LIVE_INTERVAL: '0', ...env },
    ...(opts.allowlist ? { pluginDir: allowlistDir(t) } : {}),
  });
  t.after(() => p.close());
  return p;
}

function allowlistDir(t) {
  const dir = tempDir('orvane-notify-');
  t.after(() => removeTempDir(dir));
  fs.writeFileSync(path.join(dir, 'plugin_settings.json'), '{"expiryAllowlistOnly": true}');
  return dir;
}

// One counter of the metrics page (0 when the series is not there yet),
// whatever the order its labels are written in.
async function counter(p, name, labels) {
  const page = (await get(p.url, '/metrics')).text;
  const want = Object.entries(labels).map(([k, v]) => `${k}="${v}"`).sort().join(',');
  for (const line of page.split('\n')) {
    const m = /^([a-z_]+)\{(.*)\} (\S+)$/.exec(line);
    if (m && m[1] === name && m[2].split(',').sort().join(',') === want) return Number(m[3]);
  }
  return 0;
}

const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;

test('the test route reaches every webhook and answers what each returned; bodies byte for byte', T, async (t) => {
  const r = await startReceiver(t);
  const p = await start(t, {
    NOTIFY_WEBHOOKS: `json=${r.base}/ok/${SECRET}, slack=${r.base}/ok/slack/${SECRET},` +
      `json=${r.base}/fail/x,json=${r.base}/slow/x,json=${r.base}/hang/x`,
  });
  const before = Date.now();
  const res = await post(p.url, '/api/notify/test', '{}');
  assert.equal(res.status, 200, res.text);
  const where = `http://127.0.0.1:${new URL(r.base).port}`;
  assert.deepEqual(res.json, {
    ok: false,
    results: [
      { webhook: where, ok: true, status: 200 },
      { webhook: where, ok: true, status: 200 },
      { webhook: where, ok: false, status: 500 },
      { webhook: where, ok: true, status: 200 },
      { webhook: where, ok: false, error: 'timed out' },
    ],
  });
  // One attempt each, no retry from the test route.
  assert.equal(r.got.length, 5);
  const json = r.to(`/ok/${SECRET}`);
  assert.equal(json.length, 1);
  assert.equal(json[0].method, 'POST');
  assert.equal(json[0].type, 'application/json');
  const time = JSON.parse(json[0].body).time;
  assert.match(time, RFC3339);
  assert.ok(Math.abs(Date.parse(time) - before) < 60_000, time);
  const text = 'Test notification from orvane-plugin instance edge-1';
  assert.equal(json[0].body, `{"event":"test","instance":"edge-1","time":"${time}","text":"${text}"}`);
  const slack = r.to('/ok/slack/');
  assert.equal(slack.length, 1);
  assert.equal(slack[0].body, `{"text":"${text}"}`);
  assert.equal(await counter(p, 'orvane_notify_sent_total', { webhook: `1:${where}`, event: 'test' }), 1);
  assert.equal(await counter(p, 'orvane_notify_failed_total', { webhook: `3:${where}`, event: 'test' }), 1);
  // The status route shows each webhook's last attempt, without its path.
  const status = await get(p.url, '/api/notify');
  assert.equal(status.status, 200);
  assert.ok(!status.text.includes('secret-hook-path'), status.text);
  for (const w of status.json.webhooks) assert.match(w.last.time, RFC3339);
  assert.deepEqual(status.json.webhooks.map((w) => [w.webhook, w.format, w.events, w.last.event, w.last.ok,
    w.last.status ?? w.last.error]), [
    [where, 'json', null, 'test', true, 200],
    [where, 'slack', null, 'test', true, 200],
    [where, 'json', null, 'test', false, 500],
    [where, 'json', null, 'test', true, 200],
    [where, 'json', null, 'test', false, 'timed out'],
  ]);
  assert.ok(!p.stderr().includes('secret-hook-path'), 'the hook path is never logged');
});

test('the test route is guarded like the rest of the console API', T, async (t) => {
  const r = await startReceiver(t);
  const p = await start(t, { NOTIFY_WEBHOOKS: `json=${r.base}/ok/x`, PLUGIN_USER: 'admin', PLUGIN_PASSWORD: 'pw-123456' });
  const res = await post(p.url, '/api/notify/test', '{}');
  assert.equal(res.status, 401, res.text);
  assert.equal((await get(p.url, '/api/notify')).status, 401);
  assert.equal(r.got.length, 0);
});

test('a bad webhook entry stops the start and names no secret', T, async () => {
  for (const value of [`xml=https://h.example/${SECRET}`, `json=ftp://h.example/${SECRET}`, `https://h.example/${SECRET}`]) {
    const p = await startPlugin({ env: { NOTIFY_WEBHOOKS: value }, waitListen: false });
    const { code } = await p.waitExit();
    assert.equal(code, 1, value);
    assert.match(p.stderr(), /NOTIFY_WEBHOOKS entry 1/);
    assert.ok(!p.stderr().includes('secret-hook-path'), p.stderr());
    await p.close();
  }
});

test('events go through the queue: kept once on a 200, retried within bounds on a 500 or a hang', T, async (t) => {
  const r = await startReceiver(t);
  const closed = await freePort();  // nothing listens: the dashboard is unreachable
  const p = await start(t, {
    NOTIFY_WEBHOOKS: `json=${r.base}/ok/${SECRET},json=${r.base}/fail/x,json=${r.base}/hang/x,` +
      `slack:kill_failed=${r.base}/ok/filtered`,
    FRPS_DASHBOARD_URL: `http://127.0.0.1:${closed}`,
  }, { allowlist: true });
  const where = `http://127.0.0.1:${new URL(r.base).port}`;

  // The day's first "Proxy not allowed" of a name: one event, however often refused.
  for (let i = 0; i < 3; i++) assert.match((await hook(p.url, 'web', 'NewProxy')).text, /Proxy not allowed/);
  await waitFor('the 200 webhook got the event', () => r.to(`/ok/${SECRET}`).length === 1);
  const ev = JSON.parse(r.to(`/ok/${SECRET}`)[0].body);
  assert.equal(r.to(`/ok/${SECRET}`)[0].body,
    `{"event":"not_allowed","name":"web","instance":"edge-1","time":"${ev.time}",` +
    '"text":"Proxy web was refused: not allowed (no expiry entry, allowlist-only on)"}');

  // The 500 webhook is tried again with back-off until its time is used up, then counted failed.
  await waitFor('the 500 webhook given up', async () =>
    (await counter(p, 'orvane_notify_failed_total', { webhook: `2:${where}`, event: 'not_allowed' })) === 1, 20_000);
  const failTries = r.to('/fail/').length;
  assert.ok(failTries >= 2 && failTries <= 6, `500 webhook tried ${failTries} times`);
  await waitFor('the hanging webhook given up', async () =>
    (await counter(p, 'orvane_notify_failed_total', { webhook: `3:${where}`, event: 'not_allowed' })) === 1, 20_000);
  const hangTries = r.to('/hang/').length;
  assert.ok(hangTries >= 1 && hangTries <= 3, `hanging webhook tried ${hangTries} times`);
  t.diagnostic(`tries: 500 webhook ${failTries}, hanging webhook ${hangTries}`);
  assert.equal(await counter(p, 'orvane_notify_sent_total', { webhook: `1:${where}`, event: 'not_allowed' }), 1);
  assert.match(p.stderr(), new RegExp(`notification not_allowed to ${where} failed after \\d+ attempts \\(last: status 500\\)`));

  // A failed kill (the dashboard is down) is an event with its reason; the
  // filtered webhook takes only that one.
  const kill = await post(p.url, '/api/kill', { name: 'web' });
  assert.equal(kill.json.ok, false);
  await waitFor('the kill event', () => r.to('/ok/filtered').length === 1 && r.to(`/ok/${SECRET}`).length === 2);
  assert.equal(r.to('/ok/filtered')[0].body,
    '{"text":"Kill of proxy web failed: Failed to fetch client IP: dashboard unreachable"}');
  assert.equal(JSON.parse(r.to(`/ok/${SECRET}`)[1].body).event, 'kill_failed');
  const status = (await get(p.url, '/api/notify')).json;
  assert.deepEqual(status.webhooks[3].events, ['kill_failed']);
  assert.equal(status.webhooks[3].last.event, 'kill_failed');
  // The given-up deliveries were not tried again meanwhile.
  assert.equal(r.to('/fail/').filter((g) => JSON.parse(g.body).event === 'not_allowed').length, failTries);
  assert.ok(!p.stderr().includes('secret-hook-path'), 'the hook path is never logged');
});

test('a full queue drops and counts while the hook keeps answering', T, async (t) => {
  const r = await startReceiver(t);
  const p = await start(t, { NOTIFY_WEBHOOKS: `json=${r.base}/hang/x` }, { allowlist: true });
  const where = `http://127.0.0.1:${new URL(r.base).port}`;
  assert.match((await hook(p.url, 'first', 'NewProxy')).text, /Proxy not allowed/);
  await waitFor('the sender waits on the hanging webhook', () => r.hanging.length === 1);
  // While the one sender thread is stuck, the hook answers every call.
  const names = 1100;
  const took = [];
  for (let i = 0; i < names; i++) {
    const t0 = process.hrtime.bigint();
    const res = await hook(p.url, `n${i}`, 'NewProxy');
    took.push(Number(process.hrtime.bigint() - t0) / 1e6);
    assert.match(res.text, /Proxy not allowed/);
  }
  took.sort((a, b) => a - b);
  t.diagnostic(`hook round trip with the sender stuck: median ${took[names >> 1].toFixed(2)} ms, ` +
    `p99 ${took[Math.floor(names * 0.99)].toFixed(2)} ms`);
  // Every refusal has reached the seen-set once the activity lists every name.
  await waitFor('the activity has every name', async () =>
    (await get(p.url, '/api/activity?limit=1&q=n')).json?.matched === names);
  await waitFor('the overflow counted', async () =>
    (await counter(p, 'orvane_notify_dropped_total', { webhook: `1:${where}`, event: 'not_allowed' })) > 0);
  await waitForStderr(p, `notification not_allowed to ${where} dropped: the queue is full`);
  // Every event is accounted for at the stop: dropped when full, given up, or not sent at the stop.
  const dropped = await counter(p, 'orvane_notify_dropped_total', { webhook: `1:${where}`, event: 'not_allowed' });
  p.proc.kill('SIGTERM');
  const { code } = await p.waitExit();
  assert.equal(code, 0);
  const failed = (p.stderr().match(/failed after \d+ attempts/g) || []).length;
  const left = Number((/(\d+) notifications not sent at the stop/.exec(p.stderr()) || [])[1] || 0);
  assert.ok(dropped >= names + 1 - 1000 - failed - 1, `dropped ${dropped}`);
  t.diagnostic(`events ${names + 1}: dropped when full ${dropped}, given up ${failed}, not sent at the stop ${left}`);
  assert.equal(dropped + failed + left, names + 1, `dropped ${dropped} failed ${failed} left ${left}`);
});

test('two instances on one etcd send an event both see once, claimed under the prefix', { timeout: 120_000 }, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const r = await startReceiver(t);
  const prefix = `/orvane-notify-${process.pid}/`;
  await c.ctl(['put', `${prefix}settings`, 'true']);  // allowlist-only for the whole fleet
  const both = [];
  for (const instance of ['edge-a', 'edge-b']) {
    const p = await startPlugin({
      env: {
        POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance,
        NOTIFY_WEBHOOKS: `json=${r.base}/ok/fleet`, DEBUG: '1',
      },
    });
    t.after(() => p.close());
    both.push(p);
  }
  for (const p of both) {
    await waitFor(`${p.url} refuses web`, async () => /Proxy not allowed/.test((await hook(p.url, 'web', 'NewProxy')).text), 20_000);
  }
  // One instance sends, the other finds the claim taken.
  const loser = await waitFor('one instance finds the event claimed', () =>
    both.find((p) => /notification not_allowed of "web" to \S+: sent by another instance/.test(p.stderr())), 20_000);
  await waitFor('the receiver got the event', () => r.to('/ok/fleet').length >= 1);
  const events = r.to('/ok/fleet').map((g) => JSON.parse(g.body)).filter((e) => e.event === 'not_allowed' && e.name === 'web');
  assert.equal(events.length, 1);
  const winner = both.find((p) => p !== loser);
  assert.equal(events[0].instance, winner === both[0] ? 'edge-a' : 'edge-b');
  // The claim: one key, naming the sender, under a lease of its own.
  const out = JSON.parse(await c.ctl(['get', '--prefix', `${prefix}notify/`, '-w', 'json']));
  const kvs = (out.kvs || []).map((kv) => ({
    key: Buffer.from(kv.key, 'base64').toString(), value: Buffer.from(kv.value, 'base64').toString(), lease: kv.lease,
  }));
  assert.equal(kvs.length, 1, JSON.stringify(kvs));
  assert.match(kvs[0].key, new RegExp(`^${prefix}notify/not_allowed/\\d{4}-\\d\\d-\\d\\d/1/web$`));
  assert.equal(kvs[0].value, events[0].instance);
  assert.ok(kvs[0].lease, 'the claim lives under a lease');
});

test('a sign-in lock-out and a damaged policy file kept as .bak are events', T, async (t) => {
  const r = await startReceiver(t);
  const dir = allowlistDir(t);
  const file = path.join(dir, 'expiry_proxies.json');
  fs.writeFileSync(file, '{"expiry": {"a": "01-01-2030",');  // cut short
  const p = await startPlugin({ pluginDir: dir, env: { PLUGIN_INSTANCE: 'edge-1', NOTIFY_WEBHOOKS: `json=${r.base}/ok/events` } });
  t.after(() => p.close());
  const events = () => r.to('/ok/events').map((g) => JSON.parse(g.body));
  assert.equal((await post(p.url, '/api/expiry/add', { name: 'c', expiry: '03-03-2030' })).json.ok, true);
  await waitFor('the kept file told', () => events().some((e) => e.event === 'policy_kept'));
  const kept = events().find((e) => e.event === 'policy_kept');
  assert.equal(kept.name, file);
  assert.equal(kept.text, `Damaged policy file ${file} kept as ${file}.bak before it was rewritten`);

  const s = await startPlugin({ env: { PLUGIN_USER: 'admin', PLUGIN_PASSWORD: 'right-pw-123', NOTIFY_WEBHOOKS: `json=${r.base}/ok/signin` } });
  t.after(() => s.close());
  for (let i = 0; i < 6; i++) await postFrom('127.0.0.61', s.url, '/api/login', { username: 'admin', password: `guess-${i}` });
  await waitFor('the lock-out told', () => r.to('/ok/signin').length >= 1);
  const locked = r.to('/ok/signin').map((g) => JSON.parse(g.body));
  assert.deepEqual(locked.map((e) => [e.event, e.name]), [['signin_locked', '127.0.0.61']]);
});

test('the policy store lost and back are events of the instance that saw them', { timeout: 120_000 }, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const r = await startReceiver(t);
  const p = await startPlugin({
    env: {
      POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: `/orvane-notify-lost-${process.pid}/`,
      PLUGIN_INSTANCE: 'edge-a', NOTIFY_WEBHOOKS: `slack=${r.base}/ok/store`,
    },
  });
  t.after(() => p.close());
  await waitForStderr(p, 'policy store: connected to etcd', 20_000);
  assert.equal(r.to('/ok/store').length, 0, 'the first connection is no news');
  await c.stopAll();
  await waitFor('store lost told', () => r.to('/ok/store').length === 1, 60_000);
  assert.match(JSON.parse(r.to('/ok/store')[0].body).text, /^Policy store lost: etcd unreachable \(.+\); the hook answers from the policy in memory$/);
  await c.startAll();
  await waitFor('store back told', () => r.to('/ok/store').length === 2, 60_000);
  assert.equal(r.to('/ok/store')[1].body, '{"text":"Policy store back: connected to etcd"}');
});

test('the first refusal of an expired name each day is an event with its date', T, async (t) => {
  const r = await startReceiver(t);
  const dir = tempDir('orvane-notify-');
  t.after(() => removeTempDir(dir));
  fs.writeFileSync(path.join(dir, 'expiry_proxies.json'), '{"expiry": {"old": "01-01-2020", "older": "31-12-2019"}}');
  const p = await startPlugin({ pluginDir: dir, env: { PLUGIN_INSTANCE: 'edge-1', NOTIFY_WEBHOOKS: `json=${r.base}/ok/expired` } });
  t.after(() => p.close());
  for (let i = 0; i < 3; i++) assert.match((await hook(p.url, 'old', 'NewProxy')).text, /Proxy Expired on 01-01-2020/);
  await waitFor('the first refusal told', () => r.to('/ok/expired').length === 1);
  // A later name's event arrives after any second one of the first would have.
  assert.match((await hook(p.url, 'older', 'NewProxy')).text, /Proxy Expired on 31-12-2019/);
  await waitFor('the second name told', () => r.to('/ok/expired').length >= 2);
  const got = r.to('/ok/expired').map((g) => JSON.parse(g.body));
  assert.deepEqual(got.map((e) => [e.event, e.name, e.date, e.text]), [
    ['expired', 'old', '01-01-2020', 'Proxy old was refused: expired on 01-01-2020'],
    ['expired', 'older', '31-12-2019', 'Proxy older was refused: expired on 31-12-2019'],
  ]);
  assert.equal(r.to('/ok/expired')[0].body, `{"event":"expired","name":"old","date":"01-01-2020","instance":"edge-1",` +
    `"time":"${got[0].time}","text":"Proxy old was refused: expired on 01-01-2020"}`);
});

test('a day with more reminders than the queue holds sends them all, at the hour', { timeout: 120_000 }, async (t) => {
  // Not in the last seconds of an hour: the plugin must start within the one set.
  while (new Date().getUTCMinutes() === 59 && new Date().getUTCSeconds() > 40) await new Promise((r) => setTimeout(r, 1000));
  const r = await startReceiver(t);
  const dir = tempDir('orvane-notify-');
  t.after(() => removeTempDir(dir));
  const tomorrow = new Date(Date.now() + 24 * 3600 * 1000);
  const date = `${String(tomorrow.getUTCDate()).padStart(2, '0')}-${String(tomorrow.getUTCMonth() + 1).padStart(2, '0')}-${tomorrow.getUTCFullYear()}`;
  const names = 1500;
  const expiry = {};
  for (let i = 0; i < names; i++) expiry[`cust-${i}`] = date;
  expiry['later'] = '01-01-2099';
  fs.writeFileSync(path.join(dir, 'expiry_proxies.json'), JSON.stringify({ expiry }));
  const p = await startPlugin({
    pluginDir: dir,
    env: { TZ: 'UTC', NOTIFY_HOUR: String(new Date().getUTCHours()), NOTIFY_EXPIRY_DAYS: '1',
      NOTIFY_WEBHOOKS: `json=${r.base}/ok/remind` },
  });
  t.after(() => p.close());
  await waitFor('every reminder delivered', () => r.to('/ok/remind').length >= names, 60_000);
  const got = r.to('/ok/remind').map((g) => JSON.parse(g.body));
  assert.equal(got.length, names);
  assert.equal(new Set(got.map((e) => e.name)).size, names);
  assert.ok(got.every((e) => e.event === 'expiring' && e.date === date && e.days === 1), JSON.stringify(got[0]));
  assert.equal(got[0].text, `Proxy ${got[0].name} expires on ${date}, in 1 day`);
  const where = `http://127.0.0.1:${new URL(r.base).port}`;
  assert.equal(await counter(p, 'orvane_notify_dropped_total', { webhook: `1:${where}`, event: 'expiring' }), 0);
  assert.equal(await counter(p, 'orvane_notify_sent_total', { webhook: `1:${where}`, event: 'expiring' }), names);
});

// "DD-MM-YYYY" of the date `ms` falls on at a fixed UTC offset (hours).
function dateAt(ms, offsetHours) {
  const d = new Date(ms + offsetHours * 3600_000);
  return `${String(d.getUTCDate()).padStart(2, '0')}-${String(d.getUTCMonth() + 1).padStart(2, '0')}-${d.getUTCFullYear()}`;
}

function loginBody(user, token) {
  return JSON.stringify({
    version: '0.1.0', op: 'Login',
    content: { version: '0.61.0', hostname: 'h1', os: 'linux', arch: 'amd64', user, timestamp: 1734480000,
      privilege_key: '9c1f', run_id: '', pool_count: 1, metas: { token }, client_address: '203.0.113.7:51234' },
  });
}

test('reminders come at NOTIFY_HOUR of the expiry zone, for proxies and users; a user\'s refusal is told once', { timeout: 120_000 }, async (t) => {
  // Not in the last seconds of an hour: the plugin must start within the one set.
  while (new Date().getUTCMinutes() === 59 && new Date().getUTCSeconds() > 30) await new Promise((r) => setTimeout(r, 1000));
  const r = await startReceiver(t);
  const dir = tempDir('orvane-notify-');
  t.after(() => removeTempDir(dir));
  // The expiry zone is 14 hours ahead of UTC, the process's own 12 hours
  // behind: their hours differ by two and their dates by one or two days.
  const zone = { EXPIRY_TIMEZONE: 'Pacific/Kiritimati', TZ: 'Etc/GMT+12' };
  const now = Date.now();
  const tomorrow = dateAt(now + 24 * 3600_000, 14);
  const hourThere = (new Date(now).getUTCHours() + 14) % 24;
  fs.writeFileSync(path.join(dir, 'expiry_proxies.json'),
    JSON.stringify({ expiry: { web: tomorrow, old: '01-01-2020', later: '01-01-2099' } }));
  // The users go in through the console of a first run without webhooks.
  const first = await startPlugin({ pluginDir: dir, env: zone });
  const add = async (body) => (await post(first.url, '/api/users/add', body)).json;
  let bob;
  try {
    assert.equal((await add({ name: 'alice', expiry: tomorrow })).ok, true);
    assert.equal((await add({ name: 'web', expiry: '01-01-2099' })).ok, true);  // a user named like the proxy
    bob = await add({ name: 'bob', expiry: '01-01-2020' });
    assert.equal(bob.ok, true);
  } finally {
    await first.close();
  }
  const p = await startPlugin({
    pluginDir: dir,
    env: { ...zone, PLUGIN_INSTANCE: 'edge-1', NOTIFY_HOUR: String(hourThere), NOTIFY_EXPIRY_DAYS: '1',
      NOTIFY_WEBHOOKS: `json=${r.base}/ok/zone` },
  });
  t.after(() => p.close());
  await waitFor('both reminders delivered', () => r.to('/ok/zone').length >= 2, 20_000);
  const bodies = r.to('/ok/zone').map((g) => g.body).sort();
  for (const b of bodies) assert.match(JSON.parse(b).time, RFC3339);
  assert.deepEqual(bodies, [
    `{"event":"expiring","name":"alice","kind":"user","date":"${tomorrow}","days":1,"instance":"edge-1",` +
      `"time":"${JSON.parse(bodies[0]).time}","text":"User alice expires on ${tomorrow}, in 1 day"}`,
    `{"event":"expiring","name":"web","date":"${tomorrow}","days":1,"instance":"edge-1",` +
      `"time":"${JSON.parse(bodies[1]).time}","text":"Proxy web expires on ${tomorrow}, in 1 day"}`,
  ]);

  // An expired user's first refusal of the day is told once, with its date.
  const login = () => post(p.url, '/handler?version=0.1.0&op=Login', loginBody('bob', bob.token));
  for (let i = 0; i < 3; i++) assert.match((await login()).text, /User expired on 01-01-2020/);
  await waitFor('the user refusal told', () => r.to('/ok/zone').length === 3);
  // A later refusal's event arrives after any second one of the user's would have.
  assert.match((await hook(p.url, 'old', 'NewProxy')).text, /Proxy Expired on 01-01-2020/);
  await waitFor('the proxy refusal told', () => r.to('/ok/zone').length >= 4);
  const refusals = r.to('/ok/zone').slice(2).map((g) => g.body);
  const at = (i) => JSON.parse(refusals[i]).time;
  assert.deepEqual(refusals, [
    `{"event":"expired","name":"bob","kind":"user","date":"01-01-2020","instance":"edge-1","time":"${at(0)}",` +
      '"text":"User bob was refused: expired on 01-01-2020"}',
    `{"event":"expired","name":"old","date":"01-01-2020","instance":"edge-1","time":"${at(1)}",` +
      '"text":"Proxy old was refused: expired on 01-01-2020"}',
  ]);
});

// "DD-MM-YYYY" a day from now, and today as the sent-events file names it,
// both in UTC (the plugins below run with TZ=UTC).
function tomorrowUTC() { return dateAt(Date.now() + 24 * 3600_000, 0); }
function todayUTC() { return new Date().toISOString().slice(0, 10); }

// The key the plugin remembers a webhook's delivery under: the webhook's id
// and the 64-bit FNV-1a of its URL (its secret is not in the file).
function sentKey(event, id, url, name) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(url)) h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  return `${event}/${id}@${h.toString(16).padStart(16, '0')}/${name}`;
}

// Within the hour of the reminders: the minute 59 is waited out, so that a
// test with a restart runs both plugins in the hour it set.
async function notInLastMinute() {
  while (new Date().getUTCMinutes() === 59) await new Promise((r) => setTimeout(r, 1000));
}

test('a restart on the same day sends no reminder and no first refusal again', { timeout: 150_000 }, async (t) => {
  await notInLastMinute();
  const r = await startReceiver(t);
  const dir = tempDir('orvane-notify-');
  t.after(() => removeTempDir(dir));
  const tomorrow = tomorrowUTC();
  const expiryFile = path.join(dir, 'expiry_proxies.json');
  fs.writeFileSync(expiryFile, JSON.stringify({ expiry: { web: tomorrow, old: '01-01-2020' } }));
  const url = `${r.base}/ok/restart`;
  const env = { TZ: 'UTC', DEBUG: '1', NOTIFY_HOUR: String(new Date().getUTCHours()), NOTIFY_EXPIRY_DAYS: '1',
    NOTIFY_WEBHOOKS: `json=${url}` };
  const told = (event, name) => r.to('/ok/restart').map((g) => JSON.parse(g.body))
    .filter((e) => e.event === event && e.name === name).length;
  const sentFile = path.join(dir, 'notify_sent.json');

  let p = await startPlugin({ pluginDir: dir, env });
  t.after(() => p.close());
  await waitFor('the reminder delivered', () => told('expiring', 'web') === 1, 20_000);
  assert.match((await hook(p.url, 'old', 'NewProxy')).text, /Proxy Expired on 01-01-2020/);
  await waitFor('the refusal delivered', () => told('expired', 'old') === 1, 20_000);
  // Both are on disk before the crash (a kill, no stop to write anything).
  const want = [sentKey('expiring', '1', url, 'web'), sentKey('expired', '1', url, 'old')];
  await waitFor('both kept in the file', () => {
    try {
      const kept = JSON.parse(fs.readFileSync(sentFile, 'utf8'));
      return kept.day === todayUTC() && want.every((k) => kept.sent.includes(k));
    } catch { return false; }
  }, 20_000);
  assert.equal(fs.statSync(sentFile).mode & 0o777, 0o600);
  await p.stop();

  // Two names the first run never told show that the second run's reminder
  // pass and its refusals went through the sender.
  fs.writeFileSync(expiryFile, JSON.stringify({ expiry: { web: tomorrow, old: '01-01-2020', fresh: tomorrow, older: '31-12-2019' } }));
  p = await startPlugin({ pluginDir: dir, env });
  await waitFor('the new name reminded', () => told('expiring', 'fresh') === 1, 20_000);
  await waitForStderr(p, /notification expiring of "web" to \S+: sent today before the restart/, 20_000);
  for (const name of ['old', 'older']) assert.match((await hook(p.url, name, 'NewProxy')).text, /Proxy Expired/);
  await waitFor('the new refusal told', () => told('expired', 'older') === 1, 20_000);
  await waitForStderr(p, /notification expired of "old" to \S+: sent today before the restart/, 20_000);
  assert.equal(told('expiring', 'web'), 1);
  assert.equal(told('expired', 'old'), 1);
  assert.equal(r.to('/ok/restart').length, 4);
});

test('a damaged or stale sent-events file costs only itself', { timeout: 150_000 }, async (t) => {
  await notInLastMinute();
  const r = await startReceiver(t);
  const tomorrow = tomorrowUTC();
  const url = `${r.base}/ok/damaged`;
  const webKey = sentKey('expiring', '1', url, 'web');
  const cases = [
    // Cut short after the line of `web`: that line still counts.
    { what: 'a cut file', text: `{"day":"${todayUTC()}","sent":[\n${JSON.stringify(webKey)},\n"expiring/1@0`, told: ['fresh'], warns: true },
    { what: 'no JSON at all', text: 'garbage\u0000\n', told: ['fresh', 'web'], warns: true },
    { what: 'a day gone by', text: `{"day":"2020-01-01","sent":[\n${JSON.stringify(webKey)}\n]}\n`, told: ['fresh', 'web'], warns: false },
  ];
  for (const c of cases) {
    const dir = tempDir('orvane-notify-');
    t.after(() => removeTempDir(dir));
    fs.writeFileSync(path.join(dir, 'expiry_proxies.json'), JSON.stringify({ expiry: { web: tomorrow, fresh: tomorrow } }));
    fs.writeFileSync(path.join(dir, 'notify_sent.json'), c.text);
    const before = r.to('/ok/damaged').length;
    const p = await startPlugin({ pluginDir: dir, env: { TZ: 'UTC', DEBUG: '1', NOTIFY_HOUR: String(new Date().getUTCHours()),
      NOTIFY_EXPIRY_DAYS: '1', NOTIFY_WEBHOOKS: `json=${url}` } });
    t.after(() => p.close());
    const names = () => r.to('/ok/damaged').slice(before).map((g) => JSON.parse(g.body).name).sort();
    await waitFor(`${c.what}: the reminders delivered`, () => names().length >= c.told.length, 20_000);
    if (!c.told.includes('web')) await waitForStderr(p, /notification expiring of "web" to \S+: sent today before the restart/, 20_000);
    assert.deepEqual(names(), c.told, c.what);
    assert.equal(/notify_sent\.json is damaged/.test(p.stderr()), c.warns, `${c.what}: ${p.stderr()}`);
    // The file is today's again, with what this run sent.
    await waitFor(`${c.what}: the file rewritten`, () => {
      try {
        const kept = JSON.parse(fs.readFileSync(path.join(dir, 'notify_sent.json'), 'utf8'));
        return kept.day === todayUTC() && kept.sent.includes(sentKey('expiring', '1', url, 'fresh'));
      } catch { return false; }
    }, 20_000);
    await p.close();
  }
});

test('an frps dashboard that stops answering for longer than allowed is told, and again when it is back', T, async (t) => {
  const r = await startReceiver(t);
  // The fake dashboard: answers /api/serverinfo while `up`; closed, nothing listens.
  const asked = { watched: 0, unwatched: 0 };
  const dashboard = (counter) => http.createServer((req, res) => { asked[counter]++; res.end('{}'); });
  let srv = dashboard('watched');
  await new Promise((res) => srv.listen(0, '127.0.0.1', res));
  const port = srv.address().port;
  t.after(() => new Promise((res) => { srv.closeAllConnections(); srv.close(() => res()); }));
  // A second plugin whose webhooks take no dashboard event never asks its dashboard.
  const quiet = dashboard('unwatched');
  await new Promise((res) => quiet.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => { quiet.closeAllConnections(); quiet.close(res); }));
  const other = await start(t, {
    NOTIFY_WEBHOOKS: `json:kill_failed=${r.base}/ok/other`,
    FRPS_DASHBOARD_URL: `http://127.0.0.1:${quiet.address().port}`, ORVANE_TEST_DASHBOARD_WATCH: '100,1000',
  });
  // Probes every 100 ms; no reply for more than 1 s is news.
  const p = await start(t, {
    NOTIFY_WEBHOOKS: `slack:dashboard_down+dashboard_back=${r.base}/ok/dash,json:expiring=${r.base}/ok/none`,
    FRPS_DASHBOARD_URL: `http://127.0.0.1:${port}`, ORVANE_TEST_DASHBOARD_WATCH: '100,1000',
  });
  await waitFor('the watch asks the dashboard', () => asked.watched >= 2);
  assert.equal(r.to('/ok/dash').length, 0, 'a dashboard that answers is no news');
  const downAt = Date.now();
  srv.closeAllConnections();
  await new Promise((res) => srv.close(res));
  await waitFor('the dashboard told down', () => r.to('/ok/dash').length === 1, 20_000);
  t.diagnostic(`told ${Date.now() - downAt} ms after the dashboard went`);
  assert.ok(Date.now() - downAt >= 1000, 'not before the time allowed');
  const down = JSON.parse(r.to('/ok/dash')[0].body).text;
  assert.match(down, new RegExp(`^frps dashboard http://127\\.0\\.0\\.1:${port} unreachable for \\d+ s \\(.+\\); kills fail until it is back$`));
  srv = dashboard('watched');
  await new Promise((res) => srv.listen(port, '127.0.0.1', res));
  await waitFor('the dashboard told back', () => r.to('/ok/dash').length === 2, 20_000);
  assert.equal(r.to('/ok/dash')[1].body, `{"text":"frps dashboard http://127.0.0.1:${port} answers again"}`);
  assert.equal(r.to('/ok/none').length, 0, 'a webhook whose filter takes neither hears nothing');
  assert.equal(asked.unwatched, 0, 'no webhook wants the news: the dashboard is not asked');
  // Once a webhook added on the page takes the news, that dashboard is watched too.
  const added = await post(other.url, '/api/notify/webhooks/add', { format: 'json', url: `${r.base}/ok/later`, events: ['dashboard_down'] });
  assert.deepEqual(added.json, { ok: true });
  await waitFor('the page\'s webhook starts the probes', () => asked.unwatched >= 1);
});

test('webhooks added on the page: masked everywhere, kept in PLUGIN_DIR, survive a restart; the environment\'s stay', { timeout: 120_000 }, async (t) => {
  const r = await startReceiver(t);
  const dir = tempDir('orvane-notify-');
  t.after(() => removeTempDir(dir));
  const env = { PLUGIN_INSTANCE: 'edge-1', NOTIFY_WEBHOOKS: `json=${r.base}/ok/env/${SECRET}` };
  let p = await startPlugin({ pluginDir: dir, env });
  t.after(() => p.close());
  const where = `http://127.0.0.1:${new URL(r.base).port}`;
  const edit = async (what, body) => (await post(p.url, `/api/notify/webhooks/${what}`, body)).json;

  // A page on another site cannot add one.
  const forged = await postFrom('127.0.0.1', p.url, '/api/notify/webhooks/add',
    JSON.stringify({ format: 'json', url: `${r.base}/ok/forged` }), { Origin: 'http://evil.example', 'Content-Type': 'text/plain' });
  assert.equal(forged.status, 403);

  assert.deepEqual(await edit('add', { format: 'json', url: `${r.base}/ok/page/${SECRET}?token=abc`, events: ['kill_failed', 'expiring'] }), { ok: true });
  assert.deepEqual(await edit('add', { format: 'slack', url: `${r.base}/ok/chat/${SECRET}`, events: null }), { ok: true });
  const refusals = [
    [{ format: 'json', url: `ftp://h.example/${SECRET}` }, /http:\/\/ or https:\/\//],
    [{ format: 'xml', url: `${r.base}/ok/${SECRET}` }, /format must be json or slack/],
    [{ format: 'json', url: `${r.base}/ok/${SECRET}`, events: ['nonsense'] }, /unknown event "nonsense"/],
    [{ format: 'json', url: `${r.base}/ok/${SECRET}`, events: [] }, /at least one event/],
    [{ format: 'json' }, /format and url are required/],
  ];
  for (const [body, want] of refusals) {
    const res = await edit('add', body);
    assert.equal(res.ok, false, JSON.stringify(body));
    assert.match(res.error, want);
    assert.ok(!JSON.stringify(res).includes('secret-hook-path'));
  }
  const listed = async () => (await get(p.url, '/api/notify'));
  let status = await listed();
  assert.ok(!status.text.includes('secret-hook-path') && !status.text.includes('token=abc'), status.text);
  const rows = status.json.webhooks.map((w) => [w.source, w.webhook, w.url, w.format, w.events]);
  assert.deepEqual(rows, [
    ['env', where, `${where}/***`, 'json', null],
    ['page', where, `${where}/***`, 'json', ['expiring', 'kill_failed']],
    ['page', where, `${where}/***`, 'slack', null],
  ]);
  assert.equal(status.json.webhooks[0].id, '1');
  const ids = status.json.webhooks.slice(1).map((w) => w.id);
  for (const id of ids) assert.match(id, /^p[0-9a-f]{8}$/);
  // The environment's webhook cannot be removed from the page; an unknown id is refused.
  assert.match((await edit('remove', { id: '1' })).error, /NOTIFY_WEBHOOKS/);
  assert.equal((await edit('remove', { id: 'p00000000' })).error, 'Unknown webhook');

  // The page's webhooks take events at once: the test reaches all three.
  const test1 = await post(p.url, '/api/notify/test', '{}');
  assert.equal(test1.json.results.length, 3);
  assert.ok(test1.json.results.every((x) => x.ok), test1.text);
  assert.equal(r.to('/ok/chat/').length, 1);
  assert.equal(r.to('/ok/page/').length, 1);

  // Kept whole in a file only the plugin reads; the audit lines mask the URL.
  const file = path.join(dir, 'notify_webhooks.json');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.ok(fs.readFileSync(file, 'utf8').includes(`/ok/page/${SECRET}?token=abc`));
  assert.match(p.stderr(), new RegExp(`audit action=webhook-add .*webhook="${where}/\\*\\*\\*" format=json events="kill_failed\\+expiring" id="p[0-9a-f]{8}"`));
  assert.ok(!p.stderr().includes('secret-hook-path') && !p.stderr().includes('token=abc'), 'no secret in the log');

  // A restart keeps them, with their ids; a removal lasts too.
  await p.stop();
  p = await startPlugin({ pluginDir: dir, env });
  status = await listed();
  assert.deepEqual(status.json.webhooks.map((w) => [w.source, w.id]), [['env', '1'], ['page', ids[0]], ['page', ids[1]]]);
  assert.deepEqual(await edit('remove', { id: ids[0] }), { ok: true });
  assert.match(p.stderr(), new RegExp(`audit action=webhook-remove id="${ids[0]}" webhook="${where}/\\*\\*\\*"`));
  await p.stop();
  p = await startPlugin({ pluginDir: dir, env });
  status = await listed();
  assert.deepEqual(status.json.webhooks.map((w) => [w.source, w.id]), [['env', '1'], ['page', ids[1]]]);
});

test('a damaged webhooks file is kept as .bak and its whole entries are used', T, async (t) => {
  const r = await startReceiver(t);
  const dir = tempDir('orvane-notify-');
  t.after(() => removeTempDir(dir));
  const file = path.join(dir, 'notify_webhooks.json');
  const entry = (id, p) => JSON.stringify({ id, format: 'json', url: `${r.base}/ok/${p}`, events: null });
  const damaged = `{"webhooks":[${entry('p00000001', 'a')},${entry('p00000002', 'b')},` +
    `{"id":"p00000003","format":"json","url":"ftp://x.example/"},${entry('p00000004', 'd').slice(0, 30)}`;
  fs.writeFileSync(file, damaged);
  const p = await startPlugin({ pluginDir: dir, env: { PLUGIN_INSTANCE: 'edge-1' } });
  t.after(() => p.close());
  const status = (await get(p.url, '/api/notify')).json;
  assert.deepEqual(status.webhooks.map((w) => w.id), ['p00000001', 'p00000002']);
  assert.equal(fs.readFileSync(`${file}.bak`, 'utf8'), damaged);
  assert.match(p.stderr(), /notify_webhooks\.json is damaged; kept as .*notify_webhooks\.json\.bak, 2 whole webhooks read from it/);
  // The next edit writes what is in force, whole.
  assert.equal((await post(p.url, '/api/notify/webhooks/remove', { id: 'p00000002' })).json.ok, true);
  const now = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(now.webhooks.map((w) => w.id), ['p00000001']);
});

test('a webhook added on the page is shared by the fleet through etcd and outlives a restart', { timeout: 120_000 }, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const r = await startReceiver(t);
  const prefix = `/orvane-webhooks-${process.pid}/`;
  const env = (instance) => ({ POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance });
  const a = await startPlugin({ env: env('edge-a') });
  t.after(() => a.close());
  let b = await startPlugin({ env: env('edge-b') });
  t.after(() => b.close());
  const ids = async (p) => ((await get(p.url, '/api/notify')).json?.webhooks || []).map((w) => w.id);
  const added = await post(a.url, '/api/notify/webhooks/add', { format: 'json', url: `${r.base}/ok/fleet/${SECRET}`, events: ['kill_failed'] });
  assert.deepEqual(added.json, { ok: true });
  const [id] = await ids(a);
  assert.match(id, /^p[0-9a-f]{8}$/);
  await waitFor('the other instance lists it', async () => (await ids(b)).join() === id, 20_000);
  // The other instance delivers to it.
  const test1 = await post(b.url, '/api/notify/test', '{}');
  assert.deepEqual(test1.json.results.map((x) => x.ok), [true]);
  assert.equal(r.to('/ok/fleet/').length, 1);
  assert.equal(JSON.parse(r.to('/ok/fleet/')[0].body).instance, 'edge-b');
  // Kept under the prefix, not in a file.
  const stored = await c.ctl(['get', `${prefix}webhooks`, '--print-value-only']);
  assert.ok(stored.includes(`/ok/fleet/${SECRET}`));
  assert.equal(fs.existsSync(path.join(a.pluginDir, 'notify_webhooks.json')), false);
  // A restart reads it from etcd; a removal on one instance reaches the other.
  await b.close();
  b = await startPlugin({ env: env('edge-b') });
  await waitFor('the restarted instance lists it', async () => (await ids(b)).join() === id, 20_000);
  assert.deepEqual((await post(b.url, '/api/notify/webhooks/remove', { id })).json, { ok: true });
  await waitFor('the removal reaches the other instance', async () => (await ids(a)).length === 0, 20_000);
  assert.ok(!a.stderr().includes('secret-hook-path') && !b.stderr().includes('secret-hook-path'));
});
