// The kill route end to end against the real executable: a fake frps dashboard
// answers the lookups and a recording stand-in plays iptables/ip6tables, placed
// first on the plugin's PATH. Everything a test starts is released in t.after,
// so a failed assertion ends that test instead of leaving a server open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, post, get, hook, tempDir, freePort, logLines, repoRoot, sleep, waitForStderr, waitFor } from './lib.mjs';
import { startFakeDashboard, dashboardFor } from '../fixtures/fake-dashboard.mjs';

const standIn = path.join(repoRoot, 'tests', 'fixtures', 'fake-iptables.sh');
const T = { timeout: 60_000 }; // a stuck step fails its test instead of holding the run

function removeAfter(t, dir) {
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A directory with the iptables and ip6tables stand-ins, and their call log.
function firewallStandIn(t) {
  const dir = removeAfter(t, tempDir('orvane-fw-'));
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(standIn, path.join(bin, 'iptables'));
  fs.symlinkSync(standIn, path.join(bin, 'ip6tables'));
  const log = path.join(dir, 'calls.log');
  return {
    bin, log,
    env: { PATH: `${bin}:${process.env.PATH}`, FAKE_IPTABLES_LOG: log },
    calls() {
      if (!fs.existsSync(log)) return [];
      return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => {
        const [time, program, ...args] = line.split('\t');
        return { time: Number(time), program, args };
      });
    },
    // Resolves once the stand-in has been called `n` times.
    async waitCalls(n, ms = 10000) {
      const deadline = Date.now() + ms;
      while (this.calls().length < n) {
        if (Date.now() > deadline) throw new Error(`iptables calls: ${JSON.stringify(this.calls())}`);
        await sleep(10);
      }
    },
  };
}

async function dashboard(t, replies) {
  const d = await startFakeDashboard(replies);
  t.after(() => d.close());
  return d;
}

// The live poller stays off: these tests count every request the dashboard gets.
async function plugin(t, env, opts = {}) {
  const h = await startPlugin({ env: { LIVE_INTERVAL: '0', ...env }, ...opts });
  t.after(() => h.stop());
  if (!opts.cwd) removeAfter(t, h.dir);
  return h;
}

async function kill(h, name) {
  const started = Date.now();
  const res = await post(h.url, '/api/kill', { name });
  return { ...res, elapsed: Date.now() - started };
}

const rule = (op, ip, port) =>
  [op, 'INPUT', '-s', ip, '-p', 'tcp', '--dport', String(port), '-j', 'REJECT', '--reject-with', 'tcp-reset'];
const basic = (user, pass) => 'Basic ' + Buffer.from(`${user}:${pass}`).toString('base64');

test('a successful kill inserts the rule, holds it 2 s, deletes it, then answers', T, async (t) => {
  const dash = await dashboard(t, dashboardFor('/api/proxies/my%20web%2F1', 'c1', '10.0.0.5'));
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url + '/', FRPS_USER: 'ops',
    FRPS_PASSWORD: 'pw:1', FRPS_BIND_PORT: '7443', DEBUG: '1' });

  const res = await kill(h, '  my web/1 ');
  assert.equal(res.status, 200);
  assert.equal(res.text, '{"clientIP":"10.0.0.5","ok":true}\n');
  assert.ok(res.elapsed >= 2000, `answered after ${res.elapsed} ms`);

  assert.deepEqual(dash.requests.map((r) => [r.method, r.url]),
    [['GET', '/api/proxies/my%20web%2F1'], ['GET', '/api/clients']]);
  for (const r of dash.requests) assert.equal(r.headers.authorization, basic('ops', 'pw:1'));

  const calls = fw.calls();
  assert.deepEqual(calls.map((c) => [c.program, c.args]),
    [['iptables', rule('-I', '10.0.0.5', 7443)], ['iptables', rule('-D', '10.0.0.5', 7443)]]);
  assert.ok(calls[1].time - calls[0].time >= 2, 'rule held for the pause');
  assert.deepEqual(logLines(h).filter((l) => l.includes('killed connections')),
    ['[DEBUG] killed connections from 10.0.0.5']);
  assert.ok(!h.stderr().includes('pw:1'), 'password must not be logged');
});

test('client addresses: a mapped one is killed as IPv4, one that is no address is refused', T, async (t) => {
  const dash = await dashboard(t);
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url });
  dash.set('/api/proxies/web', { body: { name: 'web', clientID: 'c1' } });
  const cases = [
    { ip: '::ffff:203.0.113.9', reply: { clientIP: '::ffff:203.0.113.9', ok: true },
      calls: [['iptables', rule('-I', '203.0.113.9', 7000)], ['iptables', rule('-D', '203.0.113.9', 7000)]] },
    { ip: 'frpc.example', reply: { error: 'Client address is not a usable IP address', ok: false }, calls: [] },
    { ip: '10.0.0.5 -j ACCEPT', reply: { error: 'Client address is not a usable IP address', ok: false }, calls: [] },
  ];
  for (const c of cases) {
    const before = fw.calls().length;
    dash.set('/api/clients', { body: [{ clientID: 'c1', clientIP: c.ip }] });
    const res = await kill(h, 'web');
    assert.equal(res.text, JSON.stringify(c.reply) + '\n', c.ip);
    assert.deepEqual(fw.calls().slice(before).map((call) => [call.program, call.args]), c.calls, c.ip);
  }
  assert.match(h.stderr(), /audit action=kill name="web" user=- client=127\.0\.0\.1 result=failed error="Client address is not a usable IP address"/);
  assert.ok(logLines(h).includes('[ERROR] kill name="web" result=dashboard_reply clientIP="frpc.example" ' +
    'error="not a literal IP address: \\"frpc.example\\""'), h.stderr());
});

const FETCH = 'Failed to fetch client IP';
const TEXT = {
  not_found: 'Proxy offline or not found',
  dashboard_unreachable: `${FETCH}: dashboard unreachable`,
  dashboard_timeout: `${FETCH}: dashboard did not answer in time`,
  dashboard_auth: `${FETCH}: dashboard refused the credentials (FRPS_USER / FRPS_PASSWORD)`,
  dashboard_status: `${FETCH}: dashboard answered with an error status`,
  dashboard_reply: `${FETCH}: unexpected dashboard reply`,
  kill_failed: 'Failed to kill (need root?)',
};

// The kills_total series by outcome on the plugin's metrics page.
async function killCounts(h) {
  const text = (await get(h.url, '/metrics')).text;
  return Object.fromEntries([...text.matchAll(/^orvane_kills_total\{outcome="([a-z_]+)"\} (\d+)/gm)]
    .map(([, o, n]) => [o, Number(n)]));
}

// Each way a kill fails is told apart three times: the reply, one log line
// with the URL and status (or error), and the metrics label.
test('kill failures: reply, log line and metric label for each kind', T, async (t) => {
  const dash = await dashboard(t);
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url, FRPS_USER: 'ops', FRPS_PASSWORD: 'wrong-pw',
    DEBUG: '1' });
  const proxyURL = `${dash.url}/api/proxies/web`;
  const clientsURL = `${dash.url}/api/clients`;
  const withClients = (clients) => ({ ...dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'), '/api/clients': clients });
  const cases = [
    { what: 'unknown proxy (404)', replies: {}, outcome: 'not_found', requests: 1,
      log: `[WARN] kill name="web" result=not_found url="${proxyURL}" status=404` },
    { what: 'record without client', replies: { '/api/proxies/web': { body: { name: 'web' } } },
      outcome: 'not_found', requests: 1,
      log: `[WARN] kill name="web" result=not_found url="${proxyURL}" status=200 error="the proxy record names no client"` },
    { what: 'client not listed', replies: withClients({ body: [{ clientID: 'c2', clientIP: '10.0.0.6' }] }),
      outcome: 'not_found', requests: 2,
      log: `[WARN] kill name="web" result=not_found url="${clientsURL}" status=200 ` +
        'error="client \\"c1\\" with an address is not in the client list"' },
    { what: 'wrong password (401)', replies: { '/api/proxies/web': { status: 401, body: 'Unauthorized' } },
      outcome: 'dashboard_auth', requests: 1, log: `[ERROR] kill name="web" result=dashboard_auth url="${proxyURL}" status=401` },
    { what: 'forbidden (403) on the client list', replies: withClients({ status: 403, body: 'no' }),
      outcome: 'dashboard_auth', requests: 2, log: `[ERROR] kill name="web" result=dashboard_auth url="${clientsURL}" status=403` },
    { what: 'record 500', replies: { '/api/proxies/web': { status: 500, body: 'oops' } },
      outcome: 'dashboard_status', requests: 1, log: `[ERROR] kill name="web" result=dashboard_status url="${proxyURL}" status=500` },
    { what: 'client list 500', replies: withClients({ status: 500, body: 'oops' }),
      outcome: 'dashboard_status', requests: 2, log: `[ERROR] kill name="web" result=dashboard_status url="${clientsURL}" status=500` },
    { what: 'record not JSON', replies: { '/api/proxies/web': { body: '<html>' } }, outcome: 'dashboard_reply',
      requests: 1, log: new RegExp(`^\\[ERROR\\] kill name="web" result=dashboard_reply url="${proxyURL}" status=200 error="proxy record is not JSON: .+"$`) },
    { what: 'record is an array', replies: { '/api/proxies/web': { body: [{ clientID: 'c1' }] } },
      outcome: 'dashboard_reply', requests: 1,
      log: `[ERROR] kill name="web" result=dashboard_reply url="${proxyURL}" status=200 error="proxy record is not a JSON object"` },
    { what: 'client list not JSON', replies: withClients({ body: 'nope' }), outcome: 'dashboard_reply', requests: 2,
      log: new RegExp(`^\\[ERROR\\] kill name="web" result=dashboard_reply url="${clientsURL}" status=200 error="client list is not JSON: .+"$`) },
  ];
  for (const c of cases) {
    dash.clear();
    for (const [p, r] of Object.entries(c.replies)) dash.set(p, r);
    const before = await killCounts(h);
    const logged = logLines(h).length;
    const res = await kill(h, 'web');
    assert.equal(res.text, JSON.stringify({ error: TEXT[c.outcome], ok: false }) + '\n', c.what);
    assert.equal(dash.requests.length, c.requests, c.what);
    const after = await killCounts(h);
    assert.equal(after[c.outcome] - before[c.outcome], 1, `${c.what}: ${JSON.stringify(after)}`);
    const lines = logLines(h).slice(logged).filter((l) => /^\[[A-Z]+\] kill name=/.test(l));
    assert.equal(lines.length, 1, `${c.what}: ${lines.join('\n')}`);
    if (c.log instanceof RegExp) assert.match(lines[0], c.log, c.what);
    else assert.equal(lines[0], c.log, c.what);
  }
  assert.deepEqual(fw.calls(), []);
  assert.ok(!h.stderr().includes('killed connections'));
  assert.ok(!h.stderr().includes('wrong-pw'), 'password must not be logged');
});

test('an unreachable dashboard fails the lookup, and the URL logged has no credentials', T, async (t) => {
  const fw = firewallStandIn(t);
  const port = await freePort();
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: `http://ops:s3cret@127.0.0.1:${port}` });
  const res = await kill(h, 'web');
  assert.deepEqual(res.json, { error: TEXT.dashboard_unreachable, ok: false });
  assert.deepEqual(fw.calls(), []);
  assert.ok(logLines(h).includes(`[ERROR] kill name="web" result=dashboard_unreachable ` +
    `url="http://127.0.0.1:${port}/api/proxies/web" error="Couldn't connect to server"`), h.stderr());
  assert.ok(!h.stderr().includes('s3cret'), 'password must not be logged');
  assert.equal((await killCounts(h)).dashboard_unreachable, 1);
});

// How the kick fails is a unit table; over HTTP each of its two failure replies
// is seen once, from the real lookup to the stand-in's exit status.
test('a failed kick is answered with its own message', T, async (t) => {
  const dash = await dashboard(t, dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  const cases = [
    { env: { FAKE_IPTABLES_STATUS: '1' }, error: 'Failed to kill (need root?)', ops: ['-I'], outcome: 'kill_failed',
      log: '[ERROR] kill name="web" result=kill_failed clientIP="10.0.0.5" error="iptables exited with status 1"' },
    { env: { FAKE_IPTABLES_DELETE_STATUS: '1' }, error: 'Failed to remove the firewall rule',
      ops: ['-I', '-D', '-D', '-D', '-D'], outcome: 'rule_stayed',
      log: '[ERROR] kill name="web" result=rule_stayed clientIP="10.0.0.5" error="iptables exited with status 1"' },
  ];
  for (const c of cases) {
    const fw = firewallStandIn(t);
    const h = await plugin(t, { ...fw.env, ...c.env, FRPS_DASHBOARD_URL: dash.url });
    const res = await kill(h, 'web');
    assert.equal(res.status, 200, c.error);
    assert.equal(res.text, JSON.stringify({ error: c.error, ok: false }) + '\n');
    assert.deepEqual(fw.calls().map((call) => call.args[0]), c.ops);
    assert.ok(logLines(h).includes(c.log), h.stderr());
    assert.equal((await killCounts(h))[c.outcome], 1, c.outcome);
  }
});

test('FRPS_BIND_PORT is read at each kill, 7000 when unusable', T, async (t) => {
  const dash = await dashboard(t, dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  const cases = [[undefined, '7000'], ['', '7000'], ['abc', '7000'], [' 7443', '7000'], ['+7443', '7443'],
    ['-1', '-1']];
  await Promise.all(cases.map(async ([env, want]) => {
    const fw = firewallStandIn(t);
    const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url, FRPS_BIND_PORT: env });
    const res = await kill(h, 'web');
    assert.equal(res.json?.ok, true, `FRPS_BIND_PORT=${env}`);
    assert.deepEqual(fw.calls().map((c) => c.args[7]), [want, want], `FRPS_BIND_PORT=${env}`);
  }));
});

test('credentials: FRPS_USER and FRPS_PASSWORD, else admin and the installed password file', T, async (t) => {
  const dash = await dashboard(t);
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url + '/frps//' });
  const pwFile = path.join(h.pluginDir, 'dashboard_password');

  await kill(h, 'web');
  fs.writeFileSync(pwFile, 'from-file\r\nsecond line\n', { mode: 0o600 });
  await kill(h, 'web');
  fs.writeFileSync(pwFile, 'changed\n', { mode: 0o600 });
  await kill(h, 'web');

  assert.deepEqual(dash.requests.map((r) => [r.url, r.headers.authorization]), [
    ['/frps//api/proxies/web', basic('admin', '')],
    ['/frps//api/proxies/web', basic('admin', 'from-file')],
    ['/frps//api/proxies/web', basic('admin', 'changed')],
  ]);
  assert.ok(!/from-file|changed/.test(h.stderr()), 'password must not be logged');
});

test('a dashboard that never answers fails the lookup after the request time limit', T, async (t) => {
  const dash = await dashboard(t, { '/api/proxies/web': { hang: true } });
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url });
  const res = await kill(h, 'web');
  assert.deepEqual(res.json, { error: TEXT.dashboard_timeout, ok: false });
  assert.ok(res.elapsed >= 9500 && res.elapsed < 15000, `answered after ${res.elapsed} ms`);
  assert.ok(logLines(h).some((l) => l.startsWith(`[ERROR] kill name="web" result=dashboard_timeout ` +
    `url="${dash.url}/api/proxies/web" error="Timeout was reached"`)), h.stderr());
  assert.equal((await killCounts(h)).dashboard_timeout, 1);
});

test('hook calls keep answering promptly during 10 concurrent kills', T, async (t) => {
  const replies = dashboardFor('/api/proxies/web', 'c1', '10.0.0.5');
  for (const r of Object.values(replies)) r.delayMs = 1000;
  const dash = await dashboard(t, replies);
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url });

  const kills = Array.from({ length: 10 }, () => kill(h, 'web'));
  let done = false;
  Promise.all(kills).finally(() => { done = true; });
  // Timed from the first dashboard lookup on: the kills are then on their
  // lane, and a hook call measures the wait a running kill causes, not the
  // arrival of eleven connections at once (a second under ThreadSanitizer
  // on a loaded machine).
  for (const deadline = Date.now() + 10000; dash.requests.length === 0 && !done && Date.now() < deadline;) await sleep(10);
  assert.ok(dash.requests.length > 0, 'no kill asked the dashboard');
  const hookTimes = [];
  while (!done) {
    const started = Date.now();
    const res = await hook(h.url, 'web');
    hookTimes.push(Date.now() - started);
    assert.equal(res.status, 200);
    assert.equal(res.json?.reject, false);
    await new Promise((r) => setTimeout(r, 50));
  }
  const results = await Promise.all(kills);
  for (const r of results) assert.equal(r.text, '{"clientIP":"10.0.0.5","ok":true}\n');
  assert.ok(hookTimes.length >= 20, `only ${hookTimes.length} hook calls during the kills`);
  // A kill holding an I/O thread would stall hooks for the dashboard's 1 s delay
  // or the 2 s pause; the margin below that absorbs a loaded machine.
  assert.ok(Math.max(...hookTimes) < 500, `hook call times (ms): ${hookTimes.join(' ')}`);
  // The ten kills of one address at the same time share one rule.
  assert.deepEqual(fw.calls().map((c) => c.args), [rule('-I', '10.0.0.5', 7000), rule('-D', '10.0.0.5', 7000)]);
});

test('kills beyond the lane limits are refused at once; the guard answers before the lane', T, async (t) => {
  // The proxy lookup is held open until released, so the admitted kills stay
  // running or waiting.
  const held = [];
  let released = false;
  const notFound = (res) => { res.writeHead(404); res.end('404 page not found\n'); };
  const dash = await dashboard(t, {
    '/api/proxies/slow': (req, res) => (released ? notFound(res) : held.push(res)),
  });
  t.after(() => { released = true; held.forEach(notFound); });
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url, PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw-1' });
  const login = await post(h.url, '/api/login', { username: 'op', password: 'pw-1' });
  assert.equal(login.status, 200, login.text);
  const cookie = login.headers.getSetCookie()[0].split(';')[0];
  const killAs = async (headers) => {
    const started = Date.now();
    const res = await post(h.url, '/api/kill', { name: 'slow' }, headers);
    return { ...res, elapsed: Date.now() - started };
  };

  const admitted = Array.from({ length: 16 + 64 }, () => killAs({ Cookie: cookie }));
  const deadline = Date.now() + 10000;
  while (held.length < 16 && Date.now() < deadline) await sleep(20);
  assert.equal(held.length, 16, 'sixteen kills run at once');
  // The other 64 reach the plugin (each on its own connection, plus the scrape's).
  await waitFor('eighty kills held open', async () => {
    const m = (await get(h.url, '/metrics', { headers: { Cookie: cookie } })).text.match(/^orvane_open_connections (\d+)/m);
    return m && Number(m[1]) >= 16 + 64 + 1;
  }, 10000);
  assert.equal(held.length, 16, 'no more than sixteen run');

  const over = await killAs({ Cookie: cookie });
  assert.equal(over.text, '{"error":"Too many kills in progress","ok":false}\n');
  assert.ok(over.elapsed < 1000, `refused after ${over.elapsed} ms`);
  const anonymous = await killAs({});
  assert.equal(anonymous.status, 401, 'the guard answers first, without a place on the lane');
  assert.equal(anonymous.text, '{"error":"Unauthorized","login":true,"ok":false}\n');
  const hookReply = await hook(h.url, 'web');
  assert.equal(hookReply.json?.reject, false, 'the hook still answers');

  released = true;
  held.splice(0).forEach(notFound);
  for (const r of await Promise.all(admitted)) assert.equal(r.text, '{"error":"Proxy offline or not found","ok":false}\n');
  assert.equal((await killAs({ Cookie: cookie })).json?.error, 'Proxy offline or not found', 'room again');
  assert.equal(dash.requests.length, 16 + 64 + 1);
});

// Starts a kill of proxy "web" (client 10.0.0.5) and resolves once its rule is in.
async function killInWindow(t, env) {
  const dash = await dashboard(t, dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  const fw = firewallStandIn(t);
  const cwd = removeAfter(t, tempDir('orvane-restart-'));
  const pluginDir = path.join(cwd, 'plugin');
  const fullEnv = { ...fw.env, FRPS_DASHBOARD_URL: dash.url, ...env };
  const h = await plugin(t, fullEnv, { cwd, pluginDir });
  const reply = kill(h, 'web').catch((e) => ({ error: e }));
  await fw.waitCalls(1);
  return { fw, h, reply, cwd, pluginDir, env: fullEnv };
}

test('a rule left by a process killed inside the window is deleted at the next start', T, async (t) => {
  const k = await killInWindow(t);
  k.h.proc.kill('SIGKILL');
  await k.h.waitExit();
  await k.reply;
  const journal = path.join(k.pluginDir, 'kill_journal.json');
  assert.match(fs.readFileSync(journal, 'utf8'), /"ip": "10\.0\.0\.5"/);
  assert.deepEqual(k.fw.calls().map((c) => c.args[0]), ['-I'], 'the crash left the rule in');

  const again = await plugin(t, k.env, { cwd: k.cwd, pluginDir: k.pluginDir });
  assert.deepEqual(k.fw.calls().map((c) => c.args), [rule('-I', '10.0.0.5', 7000), rule('-D', '10.0.0.5', 7000)]);
  assert.ok(logLines(again).includes('removed firewall rule left by an earlier run: iptables -D INPUT -s 10.0.0.5 ' +
    '-p tcp --dport 7000 -j REJECT --reject-with tcp-reset'), again.stderr());
  assert.equal(fs.existsSync(journal), false);
});

test('SIGTERM inside the window deletes the rule before the process exits, promptly', T, async (t) => {
  const k = await killInWindow(t);
  const started = Date.now();
  k.h.proc.kill('SIGTERM');
  const exit = await k.h.waitExit();
  const elapsed = Date.now() - started;
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.ok(elapsed < 1500, `exited after ${elapsed} ms`);
  const calls = k.fw.calls();
  assert.deepEqual(calls.map((c) => c.args), [rule('-I', '10.0.0.5', 7000), rule('-D', '10.0.0.5', 7000)]);
  assert.ok(calls[1].time - calls[0].time < 1.5, 'the pause was ended early');
  assert.equal(fs.existsSync(path.join(k.pluginDir, 'kill_journal.json')), false);
  await k.reply;
});

// The client list as frps's dashboard gives it: every client with its user,
// address and whether it is online now.
const clientOf = (user, clientIP, online, key) =>
  ({ key, user, clientID: '', runID: 'r-' + key, hostname: 'h', clientIP, metas: {}, online });

test('a user kill cuts every online client address of the user at once, and refuses what it cannot cut', T, async (t) => {
  const dash = await dashboard(t);
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url, FRPS_BIND_PORT: '7443', DEBUG: '1' });
  for (const name of ['alice', 'carol']) assert.equal((await post(h.url, '/api/users/add', { name })).json.ok, true);
  const userKill = async (name) => {
    const started = Date.now();
    const res = await post(h.url, '/api/users/kill', { name });
    return { ...res, elapsed: Date.now() - started };
  };
  const clientsURL = `${dash.url}/api/clients`;

  // Refused before the dashboard is asked.
  for (const [body, error] of [[{ name: 'zed' }, 'Unknown user'], [{ name: ' ' }, 'Name is required']]) {
    const res = await post(h.url, '/api/users/kill', body);
    assert.equal(res.text, JSON.stringify({ error, ok: false }) + '\n', JSON.stringify(body));
  }
  assert.equal(dash.requests.length, 0);

  dash.set('/api/clients', { body: [
    clientOf('alice', '10.0.0.5', true, 'a1'),
    clientOf('alice', '10.0.0.5', true, 'a2'),      // a second frpc behind the same address: one rule
    clientOf('alice', '2001:db8::7', true, 'a3'),
    clientOf('alice', '10.0.0.9', false, 'a4'),     // gone: not cut
    clientOf('alice', '', true, 'a5'),              // no address: nothing to cut
    clientOf('bob', '10.0.0.6', true, 'b1'),
    clientOf('alice.x', '10.0.0.8', true, 'x1'),
  ] });
  const before = await killCounts(h);
  const res = await userKill('alice');
  assert.equal(res.text, '{"clients":[{"clientIP":"10.0.0.5"},{"clientIP":"2001:db8::7"}],"ok":true}\n');
  // Both rules are held at the same time: one pause, not one per address.
  assert.ok(res.elapsed >= 2000 && res.elapsed < 3900, `answered after ${res.elapsed} ms`);
  const calls = fw.calls();
  assert.deepEqual(calls.map((c) => [c.program, c.args]).sort(), [
    ['ip6tables', rule('-D', '2001:db8::7', 7443)], ['ip6tables', rule('-I', '2001:db8::7', 7443)],
    ['iptables', rule('-D', '10.0.0.5', 7443)], ['iptables', rule('-I', '10.0.0.5', 7443)]]);
  const inserts = calls.filter((c) => c.args[0] === '-I').map((c) => c.time);
  const deletes = calls.filter((c) => c.args[0] === '-D').map((c) => c.time);
  assert.ok(Math.max(...inserts) < Math.min(...deletes), 'both rules were in at once');
  assert.deepEqual(dash.requests.map((r) => r.url), ['/api/clients']);
  assert.match(h.stderr(), /audit action=user-kill name="alice" user=- client=127\.0\.0\.1 result=ok clientIP="10\.0\.0\.5,2001:db8::7"/);
  assert.equal((await killCounts(h)).ok - before.ok, 1);

  const cases = [
    { what: 'no online client', reply: { body: [clientOf('carol', '10.0.0.7', false, 'c1'), clientOf('alice', '10.0.0.5', true, 'a1')] },
      error: 'User has no online client', outcome: 'not_found',
      log: `[WARN] kill user="carol" result=not_found url="${clientsURL}" status=200 ` +
        'error="no online client of user \\"carol\\" with an address in the client list"' },
    { what: 'wrong password', reply: { status: 401, body: 'Unauthorized' }, error: TEXT.dashboard_auth,
      outcome: 'dashboard_auth', log: `[ERROR] kill user="carol" result=dashboard_auth url="${clientsURL}" status=401` },
  ];
  for (const c of cases) {
    dash.set('/api/clients', c.reply);
    const counts = await killCounts(h);
    const logged = logLines(h).length;
    const r = await userKill('carol');
    assert.equal(r.text, JSON.stringify({ error: c.error, ok: false }) + '\n', c.what);
    assert.equal((await killCounts(h))[c.outcome] - counts[c.outcome], 1, c.what);
    assert.deepEqual(logLines(h).slice(logged).filter((l) => /^\[[A-Z]+\] kill user=/.test(l)), [c.log], c.what);
  }
  assert.equal(fw.calls().length, 4, 'no rule for a refused kill');
});

test('a disabled user is refused at its next Ping; the user kill cuts its session at once', T, async (t) => {
  const dash = await dashboard(t, { '/api/clients': { body: [clientOf('alice', '198.51.100.4', true, 'a1')] } });
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url });
  const { token } = (await post(h.url, '/api/users/add', { name: 'alice' })).json;
  const ping = () => post(h.url, '/handler?version=0.1.0&op=Ping', JSON.stringify({
    version: '0.1.0', op: 'Ping',
    content: { user: { user: 'alice', metas: { token }, run_id: 'r-a1' }, timestamp: 0, privilege_key: '' },
  }));
  assert.equal((await ping()).text, '{"reject":false,"unchange":true}\n');
  assert.equal((await post(h.url, '/api/users/update', { name: 'alice', disabled: true })).json.ok, true);
  assert.equal((await ping()).text, '{"reject":true,"reject_reason":"User disabled"}\n');
  const res = await post(h.url, '/api/users/kill', { name: 'alice' });
  assert.equal(res.text, '{"clients":[{"clientIP":"198.51.100.4"}],"ok":true}\n');
  assert.deepEqual(fw.calls().map((c) => c.args), [rule('-I', '198.51.100.4', 7000), rule('-D', '198.51.100.4', 7000)]);
});
