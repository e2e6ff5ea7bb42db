// The kill route end to end against the real executable: a fake frps dashboard
// answers the lookups and a recording stand-in plays iptables/ip6tables, placed
// first on the plugin's PATH.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, post, hook, tempDir, freePort, logLines, repoRoot } from './lib.mjs';
import { startFakeDashboard, dashboardFor } from '../fixtures/fake-dashboard.mjs';

const standIn = path.join(repoRoot, 'tests', 'fixtures', 'fake-iptables.sh');
const running = [];
after(async () => { for (const h of running) await h.stop(); });

// A directory with the iptables and ip6tables stand-ins, and their call log.
function firewallStandIn() {
  const dir = tempDir('orvane-fw-');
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
  };
}

async function plugin(env) {
  const h = await startPlugin({ env });
  running.push(h);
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

test('a successful kill inserts the rule, holds it 2 s, deletes it, then answers', async () => {
  const dash = await startFakeDashboard(dashboardFor('/api/proxies/my%20web%2F1', 'c1', '10.0.0.5'));
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url + '/', FRPS_USER: 'ops',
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
  await dash.close();
});

test('dashboard outcomes map to their messages and run nothing', async () => {
  const dash = await startFakeDashboard();
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url, DEBUG: '1' });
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
  await dash.close();
});

test('an unreachable dashboard fails the lookup', async () => {
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: `http://127.0.0.1:${await freePort()}` });
  const res = await kill(h, 'web');
  assert.deepEqual(res.json, { error: 'Failed to fetch client IP', ok: false });
  assert.deepEqual(fw.calls(), []);
});

test('a refused insert fails at once: no pause, no delete, no debug line', async () => {
  const dash = await startFakeDashboard(dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FAKE_IPTABLES_STATUS: '1', FRPS_DASHBOARD_URL: dash.url, DEBUG: '1' });
  const res = await kill(h, 'web');
  assert.equal(res.text, '{"error":"Failed to kill (need root?)","ok":false}\n');
  assert.ok(res.elapsed < 1500, `answered after ${res.elapsed} ms`);
  assert.deepEqual(fw.calls().map((c) => c.args), [rule('-I', '10.0.0.5', 7000)]);
  assert.ok(!h.stderr().includes('killed connections'));
  await dash.close();
});

test('iptables missing from PATH fails the kill', async () => {
  const dash = await startFakeDashboard(dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  const empty = tempDir('orvane-nopath-');
  const h = await plugin({ PATH: empty, FRPS_DASHBOARD_URL: dash.url });
  const res = await kill(h, 'web');
  assert.deepEqual(res.json, { error: 'Failed to kill (need root?)', ok: false });
  await dash.close();
});

test('an address that is not a literal IP never reaches the firewall program', async () => {
  const dash = await startFakeDashboard();
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url });
  for (const ip of ['example.com', '-F', '--flush', '10.0.0.0/8', '010.0.0.5', '10.0.0.5 ', '10.0.0.5 -j ACCEPT',
    '[::1]', 'fe80::1%eth0']) {
    for (const [p, r] of Object.entries(dashboardFor('/api/proxies/web', 'c1', ip))) dash.set(p, r);
    const res = await kill(h, 'web');
    assert.deepEqual(res.json, { error: 'Failed to kill (need root?)', ok: false }, ip);
  }
  assert.deepEqual(fw.calls(), []);
  await dash.close();
});

test('an IPv6 client address is handled with ip6tables', async () => {
  const dash = await startFakeDashboard(dashboardFor('/api/proxies/web', 'c1', '2001:db8::7'));
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url });
  const res = await kill(h, 'web');
  assert.equal(res.text, '{"clientIP":"2001:db8::7","ok":true}\n');
  assert.deepEqual(fw.calls().map((c) => [c.program, c.args]),
    [['ip6tables', rule('-I', '2001:db8::7', 7000)], ['ip6tables', rule('-D', '2001:db8::7', 7000)]]);
  await dash.close();
});

test('FRPS_BIND_PORT is read at each kill, 7000 when unusable', async () => {
  const dash = await startFakeDashboard(dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'));
  const cases = [[undefined, '7000'], ['', '7000'], ['abc', '7000'], [' 7443', '7000'], ['+7443', '7443'],
    ['-1', '-1']];
  await Promise.all(cases.map(async ([env, want]) => {
    const fw = firewallStandIn();
    const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url, FRPS_BIND_PORT: env });
    const res = await kill(h, 'web');
    assert.equal(res.json?.ok, true, `FRPS_BIND_PORT=${env}`);
    assert.deepEqual(fw.calls().map((c) => c.args[7]), [want, want], `FRPS_BIND_PORT=${env}`);
  }));
  await dash.close();
});

test('credentials: FRPS_USER and FRPS_PASSWORD, else admin and the installed password file', async () => {
  const dash = await startFakeDashboard();
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url + '/frps//' });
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
  await dash.close();
});

test('a dashboard that never answers fails the lookup after the request time limit', async () => {
  const dash = await startFakeDashboard({ '/api/proxies/web': { hang: true } });
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url });
  const res = await kill(h, 'web');
  assert.deepEqual(res.json, { error: 'Failed to fetch client IP', ok: false });
  assert.ok(res.elapsed >= 9500 && res.elapsed < 15000, `answered after ${res.elapsed} ms`);
  await dash.close();
});

test('hook calls keep answering promptly during 10 concurrent kills', async () => {
  const replies = dashboardFor('/api/proxies/web', 'c1', '10.0.0.5');
  for (const r of Object.values(replies)) r.delayMs = 1000;
  const dash = await startFakeDashboard(replies);
  const fw = firewallStandIn();
  const h = await plugin({ ...fw.env, FRPS_DASHBOARD_URL: dash.url });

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
  assert.equal(fw.calls().length, 20);
  await dash.close();
});
