// The admission hook of the real executable, reply bytes and rule order, with
// policy given through the files the plugin reads at start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, removeTempDir, post, get, hook, hookBody, logLines, waitForStderr } from './lib.mjs';

const ALLOW = '{"reject":false,"unchange":true}\n';
const rejectWith = (reason) => `{"reject":true,"reject_reason":${JSON.stringify(reason)}}\n`;

// DD-MM-YYYY of today plus `days`, in UTC (the tests run the plugin with TZ=UTC).
function dateIn(days) {
  const d = new Date(Date.now() + days * 86400000);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getUTCDate())}-${p(d.getUTCMonth() + 1)}-${d.getUTCFullYear()}`;
}

async function withPolicy({ blocked = [], expiry = {}, allowlist = false, env = {} }, fn) {
  const dir = tempDir();
  try {
    const pluginDir = path.join(dir, 'plugin');
    fs.mkdirSync(pluginDir);
    fs.writeFileSync(path.join(dir, 'blocked_proxies.json'), JSON.stringify({ names: blocked }));
    fs.writeFileSync(path.join(pluginDir, 'expiry_proxies.json'), JSON.stringify({ expiry }));
    fs.writeFileSync(path.join(pluginDir, 'plugin_settings.json'), JSON.stringify({ expiryAllowlistOnly: allowlist }));
    const p = await startPlugin({ cwd: dir, pluginDir, env });
    try {
      await fn(p);
    } finally {
      await p.stop();
    }
  } finally {
    removeTempDir(dir);
  }
}

test('allow reply is byte exact, with the JSON content type', async () => {
  await withPolicy({}, async (p) => {
    for (const op of ['NewProxy', 'NewUserConn']) {
      const r = await hook(p.url, 'web', op);
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-type'), 'application/json');
      assert.equal(r.text, ALLOW);
    }
  });
});

// Both policed operations go through the same rules: a rule skipped for
// NewProxy would let a refused proxy register and keep its name and port.
test('decision rules and their order, for NewProxy and NewUserConn', async () => {
  const past = dateIn(-30);
  const today = dateIn(0);
  const tomorrow = dateIn(1);
  const cases = [
    { name: 'blocked beats expired', policy: { blocked: ['web'], expiry: { web: past } }, proxy: 'web', want: rejectWith('Proxy Blocked') },
    { name: 'blocked beats allowlist', policy: { blocked: ['web'], allowlist: true }, proxy: 'web', want: rejectWith('Proxy Blocked') },
    { name: 'allowlist without entry', policy: { allowlist: true }, proxy: 'web', want: rejectWith('Proxy not allowed') },
    { name: 'expires today', policy: { allowlist: true, expiry: { web: today } }, proxy: 'web', want: rejectWith(`Proxy Expired on ${today}`) },
    { name: 'expires tomorrow', policy: { allowlist: true, expiry: { web: tomorrow } }, proxy: 'web', want: ALLOW },
    { name: 'expired without allowlist', policy: { expiry: { web: past } }, proxy: 'web', want: rejectWith(`Proxy Expired on ${past}`) },
    { name: 'names are exact bytes', policy: { blocked: ['web'] }, proxy: ' web', want: ALLOW },
    { name: 'no case folding', policy: { blocked: ['web'] }, proxy: 'Web', want: ALLOW },
    { name: 'html characters in the reason', policy: { expiry: {} , blocked: ['a<b>&c'] }, proxy: 'a<b>&c', want: '{"reject":true,"reject_reason":"Proxy Blocked"}\n' },
  ];
  for (const c of cases) {
    await withPolicy(c.policy, async (p) => {
      for (const op of ['NewProxy', 'NewUserConn']) {
        const r = await hook(p.url, c.proxy, op);
        assert.equal(r.text, c.want, `${op}: ${c.name}`);
      }
    });
  }
});

test('proxy name sources, operations and undecodable bodies', async () => {
  await withPolicy({ blocked: ['web'], allowlist: true, expiry: { alt: dateIn(5) } }, async (p) => {
    const call = (op, body) => post(p.url, `/handler?version=0.1.0${op === null ? '' : `&op=${op}`}`, body);
    const cases = [
      ['NewProxy', { content: { proxy_name: '', proxyName: 'web' } }, rejectWith('Proxy Blocked')],
      ['NewProxy', { content: { proxy_name: 'alt', proxyName: 'web' } }, ALLOW],
      ['NewProxy', {}, ALLOW],
      ['NewProxy', 'null', ALLOW],
      ['newproxy', { content: { proxy_name: 'web' } }, ALLOW],
      ['Login', { content: { proxy_name: 'web' } }, ALLOW],
      [null, { content: { proxy_name: 'web' } }, ALLOW],
      ['NewUserConn', hookBody('web') + ' trailing text {', rejectWith('Proxy Blocked')],
      ['NewUserConn', '', rejectWith('Invalid JSON')],
      ['Ping', '', rejectWith('Invalid JSON')],
      ['NewProxy', { content: { proxy_name: 7 } }, rejectWith('Invalid JSON')],
      ['NewProxy', '[1]', rejectWith('Invalid JSON')],
      ['NewProxy', { Content: { PROXY_NAME: 'web' } }, rejectWith('Proxy Blocked')],
    ];
    for (const [op, body, want] of cases) {
      const r = await call(op, typeof body === 'string' ? body : JSON.stringify(body));
      assert.equal(r.text, want, `${op} ${JSON.stringify(body)}`);
    }
  });
});

test('wrong method and path answer in plain text', async () => {
  await withPolicy({}, async (p) => {
    const r = await get(p.url, '/handler?op=NewProxy');
    assert.equal(r.status, 405);
    assert.equal(r.text, 'method not allowed\n');
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
    const s = await post(p.url, '/handler/?op=NewProxy', hookBody('web'));
    assert.equal(s.status, 404);
    assert.equal(s.text, '404 page not found\n');
  });
});

test('debug lines, byte for byte: one line per decision with its reason', async () => {
  // The live poller off: its lines are not the hook's.
  await withPolicy({ blocked: ['web'], env: { DEBUG: '1', LIVE_INTERVAL: '0' } }, async (p) => {
    await hook(p.url, 'web', 'NewUserConn');
    await hook(p.url, 'web', 'Ping');
    await post(p.url, '/handler?op=NewProxy', '{}');
    await post(p.url, '/handler?op=NewProxy', 'oops');
    await hook(p.url, 'free', 'NewProxy');
    await waitForStderr(p, (err) => err.split('[DEBUG]').length - 1 >= 5);
    const lines = logLines(p).filter((l) => l.startsWith('[DEBUG]'));
    assert.deepEqual(lines, [
      '[DEBUG] hook op="NewUserConn" proxy_name="web" decision=reject reason="Proxy Blocked"',
      '[DEBUG] hook op="Ping" proxy_name="web" decision=allow reason="operation not policed"',
      '[DEBUG] hook op="NewProxy" proxy_name="" decision=allow reason="no proxy name"',
      '[DEBUG] hook op="NewProxy" proxy_name="" decision=reject reason="Invalid JSON"',
      '[DEBUG] hook op="NewProxy" proxy_name="free" decision=allow reason="no rule refuses it"',
    ]);
    // Every log line carries the date prefix.
    for (const l of p.stderr().split('\n').filter((x) => x.includes('[DEBUG]'))) {
      assert.match(l, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \[DEBUG\] /);
    }
  });
});

test('forged op and proxy names never make a log line of their own', async () => {
  await withPolicy({ blocked: ['web'], env: { DEBUG: '1' } }, async (p) => {
    const forged = 'x\n2026/01/31 14:02:11 audit action=sign-in-failed client=203.0.113.9';
    const ansi = '\x1b[2J\x1b[31mred\r\x07';
    await post(p.url, `/handler?op=${encodeURIComponent(forged)}`, hookBody('web'));
    await post(p.url, `/handler?op=${encodeURIComponent(ansi)}`, hookBody(forged + ansi));
    await post(p.url, '/handler?op=NewProxy', hookBody(forged + ansi));
    await waitForStderr(p, (err) => err.split('[DEBUG]').length - 1 >= 3);
    const err = p.stderr();
    assert.doesNotMatch(err, /[\x00-\x08\x0b-\x1f\x7f]/, 'no control byte reaches the log raw');
    // The README's fail2ban filter finds nothing.
    assert.doesNotMatch(err, /^.*audit action=sign-in-failed client=\S+$/m);
    for (const line of err.split('\n').filter(Boolean)) {
      assert.match(line, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, `a line of its own: ${JSON.stringify(line)}`);
    }
    assert.ok(err.includes('hook op="x\\n2026/01/31 14:02:11 audit action=sign-in-failed client=203.0.113.9"'), err);
    assert.ok(err.includes('proxy_name="x\\n2026/01/31'), err);
    assert.ok(err.includes('\\x1b[2J\\x1b[31mred\\r\\a'), err);
  });
});

test('debug lines stay off unless DEBUG is exactly 1', async () => {
  for (const value of ['true', '1 ', '01', 'on']) {
    await withPolicy({ env: { DEBUG: value } }, async (p) => {
      await hook(p.url, 'web');
      assert.ok(!p.stderr().includes('[DEBUG]'), `DEBUG=${JSON.stringify(value)}`);
    });
  }
});
