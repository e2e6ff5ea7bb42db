// The kill route end to end against the real executable: a fake frps dashboard
// answers the lookups and a recording stand-in plays iptables/ip6tables, placed
// first on the plugin's PATH. Everything a test starts is released in t.after,
// so a failed assertion ends that test instead of leaving a server open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, post, hook, tempDir, freePort, logLines, repoRoot, sleep, waitForStderr } from './lib.mjs';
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

async function plugin(t, env, opts = {}) {
  const h = await startPlugin({ env, ...opts });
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
});

test('dashboard outcomes map to their messages and run nothing', T, async (t) => {
  const dash = await dashboard(t);
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: dash.url, DEBUG: '1' });
  const cases = [
    { what: 'unknown proxy (404)', replies: {}, error: 'Proxy offline or not found', requests: 1 },
    { what: 'record without client', replies: { '/api/proxies/web': { body: { name: 'web' } } },
      error: 'Proxy offline or not found', requests: 1 },
    { what: 'client not listed', replies: { ...dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'),
      '/api/clients': { body: [{ clientID: 'c2', clientIP: '10.0.0.6' }] } },
      error: 'Proxy offline or not found', requests: 2 },
    { what: 'client list 500', replies: { ...dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'),
      '/api/clients': { status: 500, body: 'oops' } }, error: 'Proxy offline or not found', requests: 2 },
    { what: 'record not JSON', replies: { '/api/proxies/web': { body: '<html>' } },
      error: 'Failed to fetch client IP', requests: 1 },
    { what: 'record is an array', replies: { '/api/proxies/web': { body: [{ clientID: 'c1' }] } },
      error: 'Failed to fetch client IP', requests: 1 },
    { what: 'client list not JSON', replies: { ...dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'),
      '/api/clients': { body: 'nope' } }, error: 'Failed to fetch client IP', requests: 2 },
  ];
  for (const c of cases) {
    dash.clear();
    for (const [p, r] of Object.entries(c.replies)) dash.set(p, r);
    const res = await kill(h, 'web');
    assert.equal(res.text, JSON.stringify({ error: c.error, ok: false }) + '\n', c.what);
    assert.equal(dash.requests.length, c.requests, c.what);
  }
  assert.deepEqual(fw.calls(), []);
  assert.ok(!h.stderr().includes('killed connections'));
});

test('an unreachable dashboard fails the lookup', T, async (t) => {
  const fw = firewallStandIn(t);
  const h = await plugin(t, { ...fw.env, FRPS_DASHBOARD_URL: `http://127.0.0.1:${await freePort()}` });
  const res = await kill(h, 'web');
  assert.deepEqual(res.json, { error: 'Failed to fetch client IP', ok: false });
  assert.deepEqual(fw.calls(), []);
});

// How the kick fails is a unit table; over HTTP each of its two failure replies
// is seen once, from the real lookup to the stand-in's exit status.
test('a failed kick is answered with its own message', T, async (t) => {
  const dash = await dashboard(t, dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  const cases = [
    { env: { FAKE_IPTABLES_STATUS: '1' }, error: 'Failed to kill (need root?)', ops: ['-I'] },
    { env: { FAKE_IPTABLES_DELETE_STATUS: '1' }, error: 'Failed to remove the firewall rule',
      ops: ['-I', '-D', '-D', '-D', '-D'] },
  ];
  for (const c of cases) {
    const fw = firewallStandIn(t);
    const h = await plugin(t, { ...fw.env, ...c.env, FRPS_DASHBOARD_URL: dash.url });
    const res = await kill(h, 'web');
    assert.equal(res.status, 200, c.error);
    assert.equal(res.text, JSON.stringify({ error: c.error, ok: false }) + '\n');
    assert.deepEqual(fw.calls().map((call) => call.args[0]), c.ops);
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
  assert.deepEqual(res.json, { error: 'Failed to fetch client IP', ok: false });
  assert.ok(res.elapsed >= 9500 && res.elapsed < 15000, `answered after ${res.elapsed} ms`);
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
  await sleep(500); // the other 64 reach the queue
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
