// The service frame of the real executable: banner, exit on a failed listen,
// the HTTP layer's limits and connection handling, policy that survives
// restarts and crashes, --help and --version, and the notices to the service
// manager.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import {
  startPlugin, tempDir, freePort, post, get, hook, hookOverTls, sleep, binary, logLines, selfSignedTls, clientHello,
  waitFor, openSockets, projectVersion, repoRoot,
} from './lib.mjs';

// The banner: ordinary log lines (date and time first), from the listen line on.
function bannerOf(p) {
  const lines = logLines(p);
  const from = lines.findIndex((l) => l.startsWith('frp block-by-proxy-name plugin listening on '));
  return from < 0 ? [] : lines.slice(from);
}

// The open-connections gauge of the metrics page (the scrape's own connection included).
async function openConnections(base) {
  const m = (await get(base, '/metrics')).text.match(/^orvane_open_connections (\d+)/m);
  return m ? Number(m[1]) : 0;
}

// Waits until the banner has at least `n` lines; a banner that stays shorter fails.
async function waitForBanner(p, n) {
  await waitFor(() => `banner of ${n} lines: ${p.stderr()}`, () => bannerOf(p).length >= n, 10000);
}

const signInOff = (port) => `[WARN] Web UI login: off (PLUGIN_USER and PLUGIN_PASSWORD are not both set); ` +
  `anyone who can reach 0.0.0.0:${port} can change the policy and kill connections`;

test('banner with defaults, and the optional lines', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  const base = await startPlugin({ cwd: dir, pluginDir });
  await waitForBanner(base, 7);
  assert.deepEqual(bannerOf(base), [
    `frp block-by-proxy-name plugin listening on 0.0.0.0:${base.port}`,
    `Web UI: http://0.0.0.0:${base.port}`,
    signInOff(base.port),
    `Blocked names from: ${path.join(fs.realpathSync(dir), 'blocked_proxies.json')}`,
    `Expiry dates from: ${path.join(pluginDir, 'expiry_proxies.json')}`,
    `Plugin settings: ${path.join(pluginDir, 'plugin_settings.json')}`,
    `Version: orvane-plugin ${projectVersion()}`,
  ]);
  // Every line is a dated log line.
  for (const l of base.stderr().split('\n').filter(Boolean)) assert.match(l, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /);
  await base.stop();

  fs.writeFileSync(path.join(pluginDir, 'plugin_settings.json'), '{"expiryAllowlistOnly":true}');
  const full = await startPlugin({
    cwd: dir, pluginDir, env: { PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw', PUBLIC_URL: 'https://Ops.Example.com:443/frp' },
  });
  await waitForBanner(full, 8);
  const lines = bannerOf(full);
  // Behind a proxy the Web UI is where PUBLIC_URL says, not the bind address.
  assert.equal(lines[1], 'Web UI: https://ops.example.com/frp/');
  assert.equal(lines[2], 'Web UI login: enabled (session cookie, PLUGIN_USER / PLUGIN_PASSWORD)');
  assert.equal(lines[6], 'Expiry allowlist mode: ON (unlisted proxies rejected with Proxy not allowed)');
  assert.ok(!full.stderr().includes('[WARN]'), full.stderr());
  await full.stop();

  const half = await startPlugin({ cwd: dir, pluginDir, env: { PLUGIN_USER: 'op' } });
  await waitForBanner(half, 7);
  assert.equal(bannerOf(half)[2], signInOff(half.port));
  await half.stop();
});

test('a missing plugin directory is a warning at start', async () => {
  const dir = tempDir();
  const missing = path.join(dir, 'no-such-dir');
  const p = await startPlugin({ cwd: dir, pluginDir: path.join(dir, 'plugin'), env: { PLUGIN_DIR: missing } });
  try {
    await waitForBanner(p, 6);
    assert.equal(logLines(p)[0], `[WARN] PLUGIN_DIR "${missing}" does not exist: expiry and settings edits ` +
      'and kills will fail until it is created');
  } finally {
    await p.stop();
  }
});

test('default port 7200 when PORT is unset', async (t) => {
  const busy = await new Promise((resolve) => {
    const s = net.createServer().once('error', () => resolve(true)).listen(7200, '0.0.0.0', () => s.close(() => resolve(false)));
  });
  if (busy) return t.skip('port 7200 is in use on this machine');
  const p = await startPlugin({ port: 7200, env: { PORT: undefined } });
  try {
    await waitForBanner(p, 2);
    assert.deepEqual(bannerOf(p).slice(0, 2),
      ['frp block-by-proxy-name plugin listening on 0.0.0.0:7200', 'Web UI: http://0.0.0.0:7200']);
    assert.equal((await hook(p.url, 'x')).status, 200);
  } finally {
    await p.stop();
  }
});

test('a port in use or unusable: no banner, one error line with address and reason, exit status 1', async () => {
  const port = await freePort();
  const holder = net.createServer();
  await new Promise((r) => holder.listen(port, '0.0.0.0', r));
  try {
    const cases = [
      { PORT: String(port), reason: 'Address already in use' },
      { PORT: 'not-a-port', reason: 'invalid port' },
    ];
    for (const { PORT, reason } of cases) {
      const p = await startPlugin({ env: { PORT, PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw' }, waitListen: false });
      const { code } = await p.waitExit();
      assert.equal(code, 1);
      assert.deepEqual(logLines(p), [`[ERROR] cannot listen on 0.0.0.0:${PORT}: ${reason}`], p.stderr());
    }
  } finally {
    holder.close();
  }
});

// Sends raw bytes on one connection (a number among the chunks is a pause in
// ms) and collects everything until the peer closes, `until(data)` holds, or
// `ms` passes.
function raw(port, chunks, { until = () => false, ms = 10000 } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    let closed = false;
    s.on('data', (d) => {
      data += d.toString('latin1');
      if (!closed && until(data)) { closed = true; s.destroy(); resolve({ data, closed: false }); }
    });
    s.on('close', () => { closed = true; resolve({ data, closed }); });
    s.on('error', () => {});
    s.on('connect', async () => {
      for (const c of chunks) {
        if (typeof c === 'number') await sleep(c); else s.write(c);
      }
    });
    setTimeout(() => { if (!closed) { s.destroy(); resolve({ data, closed: false }); } }, ms);
  });
}

test('HTTP layer: oversized body, malformed request, pipelining, idle keep-alive', async () => {
  const p = await startPlugin();
  try {
    const big = await raw(p.port, [`POST /handler?op=NewProxy HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${2 * 1024 * 1024}\r\n\r\n{`]);
    assert.match(big.data, /^HTTP\/1\.1 413 /);
    assert.ok(big.closed, 'connection closed after 413');

    const bad = await raw(p.port, ['GARBAGE\r\n\r\n']);
    assert.match(bad.data, /^HTTP\/1\.1 400 /);
    assert.ok(bad.closed, 'connection closed after 400');

    const body = '{"content":{"proxy_name":"a"}}';
    const one = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    const replies = (data) => data.split('{"reject":false,"unchange":true}').length - 1;
    const piped = await raw(p.port, [one + one + one], { until: (d) => replies(d) >= 3 });
    assert.equal(piped.data.split('{"reject":false,"unchange":true}').length - 1, 3);

    // An idle keep-alive connection is still usable after a pause, and a request
    // split over several writes is answered.
    const slow = await raw(p.port, [one, 3000, one.slice(0, 20), 300, one.slice(20)], { until: (d) => replies(d) >= 2 });
    assert.equal(slow.data.split('HTTP/1.1 200').length - 1, 2, slow.data);
    assert.equal(slow.closed, false);
  } finally {
    await p.stop();
  }
});

test('policy survives a restart', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  let p = await startPlugin({ cwd: dir, pluginDir });
  assert.equal((await post(p.url, '/api/add', { name: 'web' })).json.ok, true);
  assert.equal((await post(p.url, '/api/expiry/add', { name: 'old', expiry: '01-01-2001' })).json.ok, true);
  assert.equal((await post(p.url, '/api/settings', { expiryAllowlistOnly: true })).json.ok, true);
  await p.stop();
  p = await startPlugin({ cwd: dir, pluginDir });
  try {
    assert.equal((await hook(p.url, 'web')).json.reject_reason, 'Proxy Blocked');
    assert.equal((await hook(p.url, 'old')).json.reject_reason, 'Proxy Expired on 01-01-2001');
    assert.equal((await hook(p.url, 'other')).json.reject_reason, 'Proxy not allowed');
  } finally {
    await p.stop();
  }
});

test('kill -9 during a burst of edits leaves every file parseable', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  const p = await startPlugin({ cwd: dir, pluginDir });
  let stop = false;
  let rounds = 0;
  const burst = async (i) => {
    for (let k = 0; !stop; k++) {
      const n = `n${i}-${k}`;
      await Promise.allSettled([
        post(p.url, '/api/add', { name: n }),
        post(p.url, '/api/expiry/add', { name: n, expiry: '01-02-2030' }),
        post(p.url, '/api/settings', { expiryAllowlistOnly: k % 2 === 0 }),
      ]);
      rounds++;
    }
  };
  const workers = [0, 1, 2, 3].map((i) => burst(i).catch(() => {}));
  // The kill lands mid-burst, after some edits of each kind were answered.
  await waitFor('edits answered before the kill', () => rounds >= 40, 30000);
  p.proc.kill('SIGKILL');
  stop = true;
  await p.waitExit();
  await Promise.all(workers);
  const blocked = JSON.parse(fs.readFileSync(path.join(dir, 'blocked_proxies.json'), 'utf8'));
  assert.ok(Array.isArray(blocked.names) && blocked.names.length > 0);
  const expiry = JSON.parse(fs.readFileSync(path.join(pluginDir, 'expiry_proxies.json'), 'utf8'));
  assert.equal(typeof expiry.expiry, 'object');
  const settings = JSON.parse(fs.readFileSync(path.join(pluginDir, 'plugin_settings.json'), 'utf8'));
  assert.equal(typeof settings.expiryAllowlistOnly, 'boolean');
  // No temporary file is left where a reader would take it for the policy.
  for (const f of [...fs.readdirSync(dir), ...fs.readdirSync(pluginDir)]) {
    assert.ok(!f.endsWith('.json') || ['blocked_proxies.json', 'expiry_proxies.json', 'plugin_settings.json', 'seen_names.json'].includes(f), f);
  }
});

// A chunked request with the given body and trailer text.
function chunkedRequest(path, body, trailer) {
  const size = body.length ? `${body.length.toString(16)}\r\n${body}\r\n` : '';
  return `POST ${path} HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n${size}0\r\n${trailer}\r\n`;
}

test('hostile requests: oversized trailers and bodies get 431 and 413, and the process lives on', async () => {
  const p = await startPlugin();
  try {
    const lengthOnly = (path, n) => `POST ${path} HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${n}\r\n\r\n`;
    const cases = [
      // This one used to end the process with an uncaught length_error.
      ['trailer field of 65534 bytes', chunkedRequest('/handler', '{}', `X: ${'a'.repeat(65534)}\r\n`), 431],
      ['trailer fields adding up over 64 KiB',
        chunkedRequest('/handler', '{}', [1, 2, 3].map((i) => `T${i}: ${'t'.repeat(30000)}\r\n`).join('')), 431],
      ['header fields over 64 KiB', `GET / HTTP/1.1\r\nHost: localhost\r\nX: ${'h'.repeat(66000)}\r\n\r\n`, 431],
      ['hook body over 1 MiB', lengthOnly('/handler', 1024 * 1024 + 1), 413],
      ['sign-in body over 64 KiB', lengthOnly('/api/login', 64 * 1024 + 1), 413],
      ['console edit body over 64 KiB', lengthOnly('/api/add', 64 * 1024 + 1), 413],
      ['chunked console body over 64 KiB', `POST /api/add HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\nxx`, 413],
      ['hook body of exactly 1 MiB', lengthOnly('/handler?op=NewProxy', 1024 * 1024) + ' '.repeat(1024 * 1024), 200],
      ['small trailer', chunkedRequest('/handler?op=NewProxy', '{}', 'X-T: 1\r\n'), 200],
    ];
    for (const [name, request, status] of cases) {
      // A refusal closes the connection; an answer keeps it: its whole reply is enough.
      const r = await raw(p.port, [request], { until: (d) => status === 200 && /\r\n\r\n.*\n$/s.test(d) });
      assert.match(r.data, new RegExp(`^HTTP/1\\.1 ${status} `), `${name}: ${r.data.slice(0, 80)}`);
      if (status !== 200) assert.ok(r.closed, `${name}: closed after ${status}`);
      assert.equal((await hook(p.url, 'web')).status, 200, `alive after ${name}`);
    }
    assert.equal(p.proc.exitCode, null);
  } finally {
    await p.stop();
  }
});

// The start of a request a client never finishes: half a head over plain
// HTTP, half a ClientHello over TLS.
const halfRequest = {
  plain: async () => 'POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\n',
  TLS: async () => { const hello = await clientHello(); return hello.subarray(0, hello.length >> 1); },
};

for (const mode of ['plain', 'TLS']) {
  test(`connection budget (${mode}): bare and unfinished connections go before a client's keep-alive connection`, { timeout: 30000 }, async () => {
    // 256 descriptors for the plugin; it keeps a budget of 256 - 128
    // connections and, when a new one arrives, closes first the connections
    // that have not completed a request, longest waiting first.
    const dir = tempDir();
    const wrapper = path.join(dir, 'limited.sh');
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec prlimit --nofile=256:256 ${binary}\n`, { mode: 0o755 });
    const p = await startPlugin({ cwd: dir, exe: wrapper, env: mode === 'TLS' ? selfSignedTls(dir) : {} });
    const held = [];
    const body = '{"content":{"proxy_name":"a"}}';
    const call = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    const hookCall = () => (mode === 'TLS' ? hookOverTls(p.port, 'web') : hook(p.url, 'web'));
    // A real client's keep-alive connection (frps's), used through the flood.
    const client = mode === 'TLS'
      ? tls.connect({ port: p.port, host: '127.0.0.1', rejectUnauthorized: false })
      : net.connect(p.port, '127.0.0.1');
    let clientReply = '';
    let clientClosed = false;
    client.on('data', (d) => { clientReply += d; });
    client.on('close', () => { clientClosed = true; });
    client.on('error', () => {});
    const clientCall = async () => {
      clientReply = '';
      client.write(call);
      for (let waited = 0; waited < 2000 && !clientReply.endsWith('}\n') && !clientClosed; waited += 20) await sleep(20);
      assert.equal(clientClosed, false, 'keep-alive client closed by the flood');
      assert.match(clientReply, /^HTTP\/1\.1 200 OK\r\n/);
    };
    try {
      await new Promise((r) => client.once(mode === 'TLS' ? 'secureConnect' : 'connect', r));
      await clientCall();
      assert.equal((await hookCall()).status, 200);  // the test's own client warmed up

      const half = await halfRequest[mode]();
      let closedByServer = 0;
      let mostSockets = 0;
      const sample = () => { mostSockets = Math.max(mostSockets, openSockets(p.proc.pid)); };
      for (let i = 0; i < 456; i++) {
        const s = net.connect(p.port, '127.0.0.1');
        s.on('error', () => {});
        s.on('close', () => { closedByServer++; });
        // Every other one starts a request it never finishes.
        if (i % 2) s.write(half);
        held.push(s);
        if (i % 50 === 49) {
          await sleep(20);
          sample();
          await clientCall();
        }
      }
      // Connections that send nothing are handed to the plugin after about a
      // second (the listening socket defers them until data arrives). Once
      // all have come, the plugin holds at most its budget of 128 connections,
      // the client's among them; until then a late one still closes the
      // newest unfinished connection, which a hook call's own could be.
      for (let waited = 0; waited < 8000 && closedByServer < 456 + 1 - 128; waited += 100) {
        await sleep(100);
        sample();
      }
      for (let i = 0; i < 20; i++) {
        const started = Date.now();
        const r = await hookCall();
        assert.equal(r.status, 200);
        assert.ok(Date.now() - started < 1000, `hook call answered in ${Date.now() - started} ms`);
      }
      sample();
      assert.ok(closedByServer >= 456 - 256, `server closed ${closedByServer} bare or unfinished connections`);
      // Connections within the budget (128), plus a listening socket per I/O thread.
      const limit = 256 - 128 + os.cpus().length + 2;
      assert.ok(mostSockets <= limit, `the plugin held ${mostSockets} sockets (at most ${limit} expected)`);
      const notes = p.stderr().split('\n').filter((l) => l.includes('connection limit reached'));
      assert.equal(notes.length, 1, p.stderr());

      // The bare and unfinished connections went first: the client's
      // connection still serves.
      await clientCall();
    } finally {
      client.destroy();
      for (const s of held) s.destroy();
      await p.stop();
    }
  });
}

test('SIGTERM: idle connections close, accepting stops, a request in flight finishes, exit 0', async () => {
  const p = await startPlugin();
  try {
    const body = '{"content":{"proxy_name":"a"}}';
    // A keep-alive connection, idle after one answered request.
    const idle = net.connect(p.port, '127.0.0.1');
    let idleClosed = false;
    let idleReply = '';
    idle.on('close', () => { idleClosed = true; });
    idle.on('error', () => {});
    idle.on('data', (d) => { idleReply += d.toString(); });
    await new Promise((r) => idle.on('connect', r));
    idle.write(`POST /handler?op=Ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    for (let waited = 0; waited < 2000 && !idleReply.endsWith('}\n'); waited += 20) await sleep(20);
    assert.match(idleReply, /^HTTP\/1\.1 200 OK\r\n/);

    const slow = net.connect(p.port, '127.0.0.1');
    let reply = '';
    let slowClosed = false;
    slow.on('data', (d) => { reply += d.toString(); });
    slow.on('close', () => { slowClosed = true; });
    await new Promise((r) => slow.on('connect', r));
    slow.write(`POST /handler?op=NewProxy HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${body.length}\r\n\r\n${body.slice(0, 10)}`);
    // The plugin holds both connections (and the scrape's own) before the stop.
    await waitFor('the half-sent request accepted', async () => (await openConnections(p.url)) >= 3);

    p.proc.kill('SIGTERM');
    await waitFor('idle connection closed at stop', () => idleClosed);
    // The listening sockets close as the stop begins; a connect made in the
    // moment before is closed as idle.
    await waitFor('no new connections after the stop signal', () => new Promise((resolve) => {
      const s = net.connect(p.port, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(false); });
      s.on('error', () => resolve(true));
    }));
    assert.equal(p.proc.exitCode, null, 'still waiting for the request in flight');

    slow.write(body.slice(10));
    const { code, signal } = await p.waitExit();
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/);
    assert.match(reply, /\r\nConnection: close\r\n/);
    assert.ok(reply.endsWith('{"reject":false,"unchange":true}\n'), reply);
    // The stop is logged when it begins and when it is done.
    const lines = logLines(p);
    assert.ok(lines.includes('SIGTERM: stopping; requests in flight finish first'), p.stderr());
    assert.equal(lines.at(-1), 'stopped');
    await waitFor('the finished request\'s connection closed', () => slowClosed);
  } finally {
    await p.stop();
  }
});

test('SIGTERM: a request that never completes delays the exit only a few seconds', async () => {
  const p = await startPlugin();
  const s = net.connect(p.port, '127.0.0.1');
  s.on('error', () => {});
  try {
    await new Promise((r) => s.on('connect', r));
    s.write('POST /handler HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{');
    await waitFor('the half-sent request accepted', async () => (await openConnections(p.url)) >= 2);
    const started = Date.now();
    p.proc.kill('SIGTERM');
    const { code } = await p.waitExit();
    const took = Date.now() - started;
    assert.equal(code, 0);
    assert.ok(took >= 4000 && took < 8000, `stopped after ${took} ms`);
  } finally {
    s.destroy();
    await p.stop();
  }
});

test('BIND_ADDRESS: "::" answers on IPv6 and IPv4, one address only on that one, a bad value stops the start', async () => {
  const both = await startPlugin({ env: { BIND_ADDRESS: '::' } });
  try {
    await waitForBanner(both, 1);
    assert.equal(bannerOf(both)[0], `frp block-by-proxy-name plugin listening on [::]:${both.port}`);
    assert.equal((await hook(`http://[::1]:${both.port}`, 'web')).status, 200);
    assert.equal((await hook(`http://127.0.0.1:${both.port}`, 'web')).status, 200);
  } finally {
    await both.stop();
  }
  const v6 = await startPlugin({ env: { BIND_ADDRESS: '[::1]' }, waitListen: false });
  try {
    await waitForBanner(v6, 5);
    assert.equal(bannerOf(v6)[1], `Web UI: http://[::1]:${v6.port}`);
    // Listening on [::1] only: wait for that address to answer, not 127.0.0.1.
    const answered = await waitFor('hook over [::1]', () => hook(`http://[::1]:${v6.port}`, 'web').catch(() => null));
    assert.equal(answered.status, 200);
    await assert.rejects(hook(`http://127.0.0.1:${v6.port}`, 'web'), 'not on IPv4');
  } finally {
    await v6.stop();
  }
  for (const value of ['localhost', '1.2.3', '::g', '[127.0.0.1]', ' 127.0.0.1', '0.0.0.0:80']) {
    const p = await startPlugin({ env: { BIND_ADDRESS: value }, waitListen: false });
    const { code } = await p.waitExit();
    assert.equal(code, 1, value);
    const lines = p.stderr().split('\n').filter(Boolean);
    assert.equal(lines.length, 1, p.stderr());
    assert.equal(lines[0].slice(20), `[ERROR] BIND_ADDRESS ${JSON.stringify(value)} is not an IP address ` +
      '(for instance 0.0.0.0, 127.0.0.1, :: for IPv6 and IPv4, or ::1)');
  }
});

test('--help and --version answer on standard output without a store', () => {
  const cases = [
    { args: ['--version'], out: new RegExp(`^orvane-plugin ${projectVersion().replaceAll('.', '\\.')}\\ncommands: .*\\bctl\\b.*\\n$`) },
    { args: ['--help'], out: /^usage: orvane-plugin .*\n(.*\n)*.*import \[--replace \| --merge\].*\n(.*\n)*.*orvane-plugin ctl .*COMMAND.*\n(.*\n)*.*--version/ },
  ];
  for (const c of cases) {
    const r = spawnSync(binary, c.args, { encoding: 'utf8', env: { PATH: process.env.PATH }, timeout: 10000 });
    assert.equal(r.status, 0, `${c.args}: ${r.stderr}`);
    assert.match(r.stdout, c.out, c.args.join(' '));
    assert.equal(r.stderr, '', c.args.join(' '));
  }
});

test('the service manager hears READY=1 once listening, RELOADING=1 and READY=1 around a reload, STOPPING=1', async () => {
  const dir = tempDir();
  const socketPath = path.join(dir, 'notify');
  const manager = spawn('/usr/bin/python3', [path.join(repoRoot, 'tests/fixtures/notify-socket.py'), socketPath],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let heard = '';
  manager.stdout.on('data', (d) => { heard += d.toString(); });
  const messages = () => heard.split('\n').filter(Boolean).slice(1);  // after "listening"
  const until = async (what, check) => {
    for (let i = 0; i < 500 && !check(); i++) await sleep(10);
    assert.ok(check(), `${what}: heard ${JSON.stringify(messages())}`);
  };
  let p;
  try {
    await until('the socket bound', () => heard.startsWith('listening\n'));
    p = await startPlugin({ cwd: dir, env: { NOTIFY_SOCKET: socketPath } });
    await until('READY=1', () => messages().length >= 1);
    assert.deepEqual(messages(), ['READY=1']);
    assert.ok(logLines(p).some((l) => l.startsWith('frp block-by-proxy-name plugin listening on ')));

    p.proc.kill('SIGHUP');
    await until('the reload', () => messages().length >= 3);
    assert.match(messages()[1], /^RELOADING=1\|MONOTONIC_USEC=[1-9][0-9]*$/);
    assert.equal(messages()[2], 'READY=1');
    // The reload was done before READY=1: its last line is written.
    assert.ok(logLines(p).some((l) => /reload: (kept |no )?plugin settings/.test(l)), p.stderr());

    p.proc.kill('SIGTERM');
    const { code } = await p.waitExit();
    assert.equal(code, 0);
    await until('STOPPING=1', () => messages().length >= 4);
    assert.deepEqual(messages().slice(3), ['STOPPING=1']);
  } finally {
    if (p) await p.stop();
    manager.kill('SIGKILL');
  }
});
