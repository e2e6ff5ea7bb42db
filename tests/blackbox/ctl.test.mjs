// `orvane-plugin ctl` against a real plugin: each command once with its
// effect read back through the API, the human and --json outputs, the four
// exit statuses (done, refused, wrong command line, not reached), TLS, and
// sign-in. Every plugin and server a test starts is released in t.after.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { startPlugin, post, get, tempDir, removeTempDir, freePort, runCommand, repoRoot, selfSignedTls, binary } from './lib.mjs';
import { startFakeDashboard, dashboardFor } from '../fixtures/fake-dashboard.mjs';

const T = { timeout: 60_000 };

async function plugin(t, env = {}) {
  const h = await startPlugin({ env: { LIVE_INTERVAL: '0', ...env } });
  t.after(() => h.close());
  return h;
}

// The ctl as an operator's shell runs it: the URL from ORVANE_URL unless given.
const ctl = (url, args, env = {}) => runCommand(['ctl', ...args], { ORVANE_URL: url, ...env });

// A successful run: status 0, nothing on standard error; its standard output.
async function ok(url, args, env) {
  const r = await ctl(url, args, env);
  assert.equal(r.code, 0, `ctl ${args.join(' ')}: ${r.err}`);
  assert.equal(r.err, '', `ctl ${args.join(' ')}`);
  return r.out;
}

const names = async (h) => (await get(h.url, '/api/list')).json.names;
const expiry = async (h) => (await get(h.url, '/api/expiry/list')).json.items;
const allowlist = async (h) => (await get(h.url, '/api/settings')).json.expiryAllowlistOnly;
const users = async (h) => (await get(h.url, '/api/users')).json.users;
const login = (h, user, token) => post(h.url, '/handler?version=0.1.0&op=Login', JSON.stringify({
  version: '0.1.0', op: 'Login',
  content: { version: '0.61.0', hostname: 'h1', os: 'linux', arch: 'amd64', user, timestamp: 1734480000,
    privilege_key: '9c1f', run_id: '', pool_count: 1, metas: { token }, client_address: '203.0.113.7:51234' },
}));
const TOKEN_LINE = /^[A-Za-z0-9_-]{20,}\n$/;

test('block, expiry, allowlist and status change and show what the API holds', T, async (t) => {
  const h = await plugin(t);
  assert.equal(await ok(h.url, ['block', 'add', 'web 1']), '');
  assert.deepEqual(await names(h), ['web 1']);
  await ok(h.url, ['block', 'rename', 'web 1', 'web2']);
  await ok(h.url, ['block', 'add', '--', '-dash']);
  assert.deepEqual(await names(h), ['-dash', 'web2']);
  assert.equal(await ok(h.url, ['block', 'list']), '-dash\nweb2\n');
  await ok(h.url, ['block', 'remove', '--', '-dash']);
  assert.deepEqual(await names(h), ['web2']);

  await ok(h.url, ['expiry', 'set', 'e1', '31-12-2030']);
  await ok(h.url, ['expiry', 'set', 'e2', '01-02-2031']);
  await ok(h.url, ['expiry', 'set', 'e1', '30-11-2030']);  // a set over a date replaces it
  assert.deepEqual(await expiry(h), [{ Name: 'e1', Expiry: '30-11-2030' }, { Name: 'e2', Expiry: '01-02-2031' }]);
  assert.equal(await ok(h.url, ['expiry', 'list']), 'e1\t30-11-2030\ne2\t01-02-2031\n');
  await ok(h.url, ['expiry', 'remove', 'e2']);
  assert.deepEqual(await expiry(h), [{ Name: 'e1', Expiry: '30-11-2030' }]);

  assert.equal(await ok(h.url, ['allowlist', 'status']), 'off\n');
  await ok(h.url, ['allowlist', 'on']);
  assert.equal(await allowlist(h), true);
  assert.equal(await ok(h.url, ['allowlist', 'status']), 'on\n');

  assert.equal(await ok(h.url, ['status']),
    `url\t${h.url}\nstore\tfiles\nallowlist\ton\nusers-only\toff\nusers\t0\nblocked\t1\nexpiry\t1\n`);
  assert.deepEqual(JSON.parse(await ok(h.url, ['status', '--json'])), {
    store: { store: 'files' }, settings: { expiryAllowlistOnly: true },
    counts: { users: 0, blocked: 1, expiry: 1 }, usersOnly: false,
  });
  await ok(h.url, ['allowlist', 'off']);
  assert.equal(await allowlist(h), false);

  // --json: the API's reply as it is, one document.
  assert.deepEqual(JSON.parse(await ok(h.url, ['--json', 'block', 'list'])), { names: ['web2'] });
  assert.deepEqual(JSON.parse(await ok(h.url, ['expiry', 'list', '--json'])), { items: [{ Name: 'e1', Expiry: '30-11-2030' }] });
  assert.deepEqual(JSON.parse(await ok(h.url, ['--json', 'block', 'add', 'web3'])), { ok: true });
  // The URL from --url wins over ORVANE_URL.
  const closed = `http://127.0.0.1:${await freePort()}`;
  assert.equal(await ok(closed, ['--url', h.url + '/', 'block', 'list']), 'web2\nweb3\n');
});

test('user commands add, update, disable, enable, rotate and remove, seen by the API and the hook', T, async (t) => {
  const h = await plugin(t);
  const first = await ok(h.url, ['user', 'add', 'alice', '--ports', '6000-6010', '--domains', 'a.example, b.example',
    '--note', 'billing #7']);
  assert.match(first, TOKEN_LINE);
  let [alice] = await users(h);
  assert.deepEqual([alice.name, alice.ports, alice.domains, alice.note, alice.disabled],
    ['alice', '6000-6010', ['a.example', 'b.example'], 'billing #7', false]);
  assert.equal((await login(h, 'alice', first.trim())).json.reject, false);

  await ok(h.url, ['user', 'update', 'alice', '--expiry', '01-02-2031', '--subdomains', 'x,y']);
  await ok(h.url, ['user', 'disable', 'alice']);
  [alice] = await users(h);
  assert.deepEqual([alice.expiry, alice.subdomains, alice.disabled], ['01-02-2031', ['x', 'y'], true]);
  assert.equal(await ok(h.url, ['user', 'list']), 'alice\tdisabled\t01-02-2031\t6000-6010\ta.example,b.example\tx,y\n');
  await ok(h.url, ['user', 'enable', 'alice']);
  assert.equal((await users(h))[0].disabled, false);

  const second = await ok(h.url, ['user', 'rotate', 'alice']);
  assert.match(second, TOKEN_LINE);
  assert.notEqual(second, first);
  assert.equal((await login(h, 'alice', first.trim())).json.reject_reason, 'Invalid token');
  assert.equal((await login(h, 'alice', second.trim())).json.reject, false);

  const added = JSON.parse(await ok(h.url, ['--json', 'user', 'add', 'bob', '--disabled']));
  assert.equal(added.ok, true);
  assert.match(added.token, /^[A-Za-z0-9_-]{20,}$/);
  assert.deepEqual(JSON.parse(await ok(h.url, ['user', 'list', '--json'])).users.map((u) => [u.name, u.disabled]),
    [['alice', false], ['bob', true]]);
  await ok(h.url, ['user', 'remove', 'alice']);
  assert.deepEqual((await users(h)).map((u) => u.name), ['bob']);
});

test('kill and user kill cut the client named by the frps dashboard', T, async (t) => {
  const dash = await startFakeDashboard({
    ...dashboardFor('/api/proxies/web', 'c1', '10.0.0.5'),
  });
  t.after(() => dash.close());
  const bin = tempDir('orvane-fw-');
  t.after(() => removeTempDir(bin));
  const log = path.join(bin, 'calls.log');
  for (const p of ['iptables', 'ip6tables']) fs.symlinkSync(path.join(repoRoot, 'tests/fixtures/fake-iptables.sh'), path.join(bin, p));
  const h = await plugin(t, { PATH: `${bin}:${process.env.PATH}`, FAKE_IPTABLES_LOG: log, FRPS_DASHBOARD_URL: dash.url });
  const rules = () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t').slice(2, 5).join(' '));

  assert.equal(await ok(h.url, ['kill', 'web']), '10.0.0.5\n');
  assert.deepEqual(rules(), ['-I INPUT -s', '-D INPUT -s']);
  assert.match(fs.readFileSync(log, 'utf8'), /-s\t10\.0\.0\.5\t/);

  await ok(h.url, ['user', 'add', 'alice']);
  dash.set('/api/clients', { body: [
    { key: 'a1', user: 'alice', clientID: '', runID: 'r-a1', hostname: 'h', clientIP: '198.51.100.4', metas: {}, online: true },
  ] });
  assert.equal(await ok(h.url, ['user', 'kill', 'alice']), '198.51.100.4\n');
  assert.equal(rules().length, 4);
  assert.match(fs.readFileSync(log, 'utf8'), /-s\t198\.51\.100\.4\t/);
  // A kill the plugin cannot make is a refusal with its reason.
  const r = await ctl(h.url, ['kill', 'unknown-proxy']);
  assert.equal(r.code, 1, r.err);
  assert.match(r.err, /^orvane-plugin ctl: .+\n$/);
  assert.equal(rules().length, 4);
});

test('exit statuses: 1 for a refusal with its reason, 2 for a wrong command line, 3 when not reached', T, async (t) => {
  const h = await plugin(t);
  const refusals = [
    { args: ['expiry', 'set', 'e1', '31-02-2030'], reason: /invalid date/ },
    { args: ['user', 'remove', 'nobody'], reason: /.+/ },
    { args: ['user', 'update', 'alice', '--ports', 'not-a-port'], reason: /.+/ },
    { args: ['block', 'add', '   '], reason: /Name is required/ },
  ];
  for (const c of refusals) {
    const r = await ctl(h.url, c.args);
    assert.equal(r.code, 1, `${c.args.join(' ')}: ${r.err}`);
    assert.equal(r.out, '');
    assert.match(r.err, /^orvane-plugin ctl: .+\n$/, c.args.join(' '));
    assert.match(r.err, c.reason, c.args.join(' '));
  }
  // With --json the refusal's reply is printed as well, for the program that reads it.
  const j = await ctl(h.url, ['--json', 'expiry', 'set', 'e1', '31-02-2030']);
  assert.equal(j.code, 1);
  const reply = JSON.parse(j.out);
  assert.equal(reply.ok, false);
  assert.match(reply.error, /invalid date/);
  assert.deepEqual(await expiry(h), []);

  for (const args of [[], ['block', 'add'], ['frobnicate'], ['block', 'add', 'a', '--expiry', '01-01-2030'],
    ['token', 'add', 'x', '--scope', 'everything'], ['--url', 'ftp://127.0.0.1/', 'status'], ['status', '--bogus']]) {
    const r = await ctl(h.url, args);
    assert.equal(r.code, 2, `${args.join(' ')}: ${r.err}`);
    assert.equal(r.out, '');
    assert.match(r.err, /^orvane-plugin ctl: .+\nusage: orvane-plugin ctl /, args.join(' '));
  }
  assert.deepEqual(await names(h), [], 'a wrong command line sends nothing');

  const help = await ctl(h.url, ['--help']);
  assert.equal(help.code, 0);
  for (const word of ['block', 'expiry', 'allowlist', 'kill', 'user', 'token', 'status', 'ORVANE_URL', 'ORVANE_TOKEN'])
    assert.match(help.out, new RegExp(`\\b${word}\\b`), word);

  // Nothing listens there.
  const closed = `http://127.0.0.1:${await freePort()}`;
  const down = await ctl(closed, ['block', 'list']);
  assert.equal(down.code, 3, down.err);
  assert.match(down.err, /^orvane-plugin ctl: cannot reach the plugin at http:\/\/127\.0\.0\.1:\d+: .+\n$/);
  // A name that does not resolve.
  assert.equal((await ctl('http://host.invalid:7200', ['status'])).code, 3);
});

test('https: a certificate the client does not trust is not reached (3); --cacert trusts it', T, async (t) => {
  const dir = tempDir('orvane-tls-');
  t.after(() => removeTempDir(dir));
  const tls = selfSignedTls(dir);
  const h = await plugin(t, tls);
  const url = `https://127.0.0.1:${h.port}`;
  const untrusted = await ctl(url, ['block', 'list']);
  assert.equal(untrusted.code, 3, untrusted.err);
  assert.match(untrusted.err, /cannot reach the plugin/);
  await ok(url, ['--cacert', tls.TLS_CERT_FILE, 'block', 'add', 'over-tls']);
  assert.equal(await ok(url, ['--cacert', tls.TLS_CERT_FILE, 'block', 'list']), 'over-tls\n');
});

test('sign-in on: without a token the API refuses (1, with the hint); a bearer token is sent and accepted', T, async (t) => {
  const h = await plugin(t, { PLUGIN_USER: 'admin', PLUGIN_PASSWORD: 'correct horse battery' });
  const r = await ctl(h.url, ['block', 'add', 'x']);
  assert.equal(r.code, 1, r.err);
  assert.match(r.err, /Unauthorized.*--token/);
  const wrong = await ctl(h.url, ['block', 'list'], { ORVANE_TOKEN: 'not-a-token' });
  assert.equal(wrong.code, 1, wrong.err);

  // API tokens, where this plugin has them: one made through a signed-in session drives the ctl.
  const signIn = await post(h.url, '/api/login', { username: 'admin', password: 'correct horse battery' });
  const cookie = signIn.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
  const made = await post(h.url, '/api/tokens', { name: 'ci', scope: 'admin' }, { Cookie: cookie });
  if (made.status === 404) return t.skip('this plugin has no API tokens');
  assert.equal(made.json.ok, true, made.text);
  const env = { ORVANE_TOKEN: made.json.token };
  await ok(h.url, ['block', 'add', 'by-token'], env);
  assert.deepEqual((await get(h.url, '/api/list', { headers: { Cookie: cookie } })).json.names, ['by-token']);
  const added = await ok(h.url, ['token', 'add', 'billing', '--scope', 'edit', '--expiry', '31-12-2030'], env);
  assert.match(added, /^\S+\n$/);
  assert.match(await ok(h.url, ['token', 'list'], env), /^billing\tedit\t31-12-2030\t/m);
  await ok(h.url, ['token', 'revoke', 'billing'], env);
  assert.doesNotMatch(await ok(h.url, ['token', 'list'], env), /^billing\t/m);
  const revoked = await ctl(h.url, ['block', 'list'], { ORVANE_TOKEN: added.trim() });
  assert.equal(revoked.code, 1, revoked.err);
});

// What the ctl puts on the wire, read by a server that records each request:
// the bearer token, a JSON body with its type, no Origin and no cookie (so the
// console's cross-origin rule lets it through), and the token routes' bodies.
test('requests: bearer token, JSON content type, no Origin; the token commands\' bodies and list', T, async (t) => {
  const seen = [];
  let proxyError = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (proxyError) {
        // A proxy in front whose plugin is down: its own page, not the plugin's JSON.
        res.writeHead(proxyError, { 'Content-Type': 'text/html' });
        res.end(`<html><body>${proxyError} Bad Gateway</body></html>\n`);
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      if (req.url === '/console/api/tokens' && req.method === 'GET') {
        res.end(JSON.stringify({ tokens: [
          { name: 'ci', scope: 'admin', expiry: '', created: '18-12-2026', lastUsed: null },
          { name: 'billing', scope: 'edit', expiry: '31-12-2030', created: '18-12-2026', lastUsed: '18-12-2026 10:00' },
        ] }) + '\n');
      } else if (req.url === '/console/api/tokens') {
        res.end('{"ok":true,"token":"tok-123"}\n');
      } else {
        res.end('{"ok":true}\n');
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  const url = `http://127.0.0.1:${server.address().port}/console/`;
  const env = { ORVANE_TOKEN: 's3cret' };

  assert.equal(await ok(url, ['token', 'add', 'billing', '--scope', 'edit', '--expiry', '31-12-2030'], env), 'tok-123\n');
  assert.equal(await ok(url, ['token', 'list'], env),
    'ci\tadmin\t-\t18-12-2026\t-\nbilling\tedit\t31-12-2030\t18-12-2026\t18-12-2026 10:00\n');
  assert.equal(await ok(url, ['token', 'revoke', 'billing'], env), '');
  assert.equal(await ok(url, ['--token', 'other', 'block', 'remove', 'web'], env), '');
  assert.deepEqual(seen.map((r) => [r.method, r.url, r.body]), [
    ['POST', '/console/api/tokens', '{"name":"billing","scope":"edit","expiry":"31-12-2030"}'],
    ['GET', '/console/api/tokens', ''],
    ['POST', '/console/api/tokens/revoke', '{"name":"billing"}'],
    ['POST', '/console/api/remove', '{"name":"web"}'],
  ]);
  assert.deepEqual(seen.map((r) => r.headers.authorization), ['Bearer s3cret', 'Bearer s3cret', 'Bearer s3cret', 'Bearer other']);
  for (const r of seen) {
    assert.equal(r.headers.origin, undefined);
    assert.equal(r.headers.cookie, undefined);
    assert.equal(r.headers['sec-fetch-site'], undefined);
    if (r.method === 'POST') assert.equal(r.headers['content-type'], 'application/json');
  }
  // Without a token no Authorization header goes out.
  seen.length = 0;
  await ok(url, ['block', 'list']);
  assert.equal(seen[0].headers.authorization, undefined);

  // A proxy's 502 or 504 page: the plugin is not reached (3). Any other
  // reply that is not the plugin's JSON is a refusal (1).
  for (const [status, code] of [[502, 3], [504, 3], [404, 1], [403, 1]]) {
    proxyError = status;
    const r = await ctl(url, ['block', 'list']);
    assert.equal(r.code, code, `${status}: ${r.err}`);
    assert.match(r.err, new RegExp(`HTTP ${status}`));
  }
});

// The packaged bash completion, run by bash with the two helpers of the
// bash-completion package it calls stood in for: the words it offers, and the
// names it asks the running plugin for (at the line's own --url).
test('bash completion: commands, options, and names from the running plugin', T, async (t) => {
  const h = await plugin(t);
  await ok(h.url, ['block', 'add', 'web-a']);
  await ok(h.url, ['block', 'add', 'web-b']);
  await ok(h.url, ['user', 'add', 'alice']);
  const script = path.join(repoRoot, 'packaging/orvane-plugin.bash-completion');
  const complete = async (...words) => {
    const prog = [
      '_init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword-1]}; }',
      '_filedir() { COMPREPLY=(FILE); }',
      `source ${JSON.stringify(script)}`,
      'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))',
      '_orvane_plugin',
      'printf "%s\\n" "${COMPREPLY[@]}"',
    ].join('\n');
    const r = await new Promise((resolve) => {
      const p = spawn('bash', ['-c', prog, 'complete', binary, ...words], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '', err = '';
      p.stdout.on('data', (d) => { out += d; });
      p.stderr.on('data', (d) => { err += d; });
      p.on('close', (code) => resolve({ code, out, err }));
    });
    assert.equal(r.err, '', words.join(' '));
    return r.out.split('\n').filter(Boolean).sort();
  };
  assert.deepEqual(await complete(''), ['--help', '--version', 'ctl', 'export', 'import']);
  assert.deepEqual(await complete('ctl', ''), ['allowlist', 'block', 'expiry', 'kill', 'status', 'token', 'user']);
  assert.deepEqual(await complete('ctl', '--json', 'allowlist', ''), ['off', 'on', 'status']);
  assert.deepEqual(await complete('ctl', 'token', 'add', 'x', '--scope', ''), ['admin', 'edit', 'kill', 'read']);
  assert.ok((await complete('ctl', 'user', 'add', 'x', '--')).includes('--subdomains'));
  assert.ok(!(await complete('ctl', 'block', 'add', 'x', '--')).includes('--subdomains'));
  assert.deepEqual(await complete('ctl', '--url', h.url, 'block', 'remove', 'web'), ['web-a', 'web-b']);
  assert.deepEqual(await complete('ctl', `--url=${h.url}`, 'user', 'disable', ''), ['alice']);
  // Nothing answers there: no names, no error on the terminal.
  const closed = `http://127.0.0.1:${await freePort()}`;
  assert.deepEqual(await complete('ctl', '--url', closed, 'block', 'remove', ''), []);
});
