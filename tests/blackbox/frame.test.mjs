// The service frame of the real executable: banner, exit on a failed listen,
// the HTTP layer's limits and connection handling, and policy that survives
// restarts and crashes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startPlugin, tempDir, freePort, post, get, hook, sleep } from './lib.mjs';

function bannerOf(p) {
  return p.stderr().split('\n').filter((l) => l && !/^\d{4}\//.test(l));
}

async function waitForBanner(p, n) {
  for (let i = 0; i < 200 && bannerOf(p).length < n; i++) await sleep(10);
}

test('banner with defaults, and the optional lines', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  const base = await startPlugin({ cwd: dir, pluginDir });
  await waitForBanner(base, 5);
  assert.deepEqual(bannerOf(base), [
    `frp block-by-proxy-name plugin listening on 0.0.0.0:${base.port}`,
    `Web UI: http://0.0.0.0:${base.port}`,
    `Blocked names from: ${path.join(fs.realpathSync(dir), 'blocked_proxies.json')}`,
    `Expiry dates from: ${path.join(pluginDir, 'expiry_proxies.json')}`,
    `Plugin settings: ${path.join(pluginDir, 'plugin_settings.json')}`,
  ]);
  await base.stop();

  fs.writeFileSync(path.join(pluginDir, 'plugin_settings.json'), '{"expiryAllowlistOnly":true}');
  const full = await startPlugin({ cwd: dir, pluginDir, env: { PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw' } });
  await waitForBanner(full, 7);
  const lines = bannerOf(full);
  assert.equal(lines[2], 'Web UI login: enabled (session cookie, PLUGIN_USER / PLUGIN_PASSWORD)');
  assert.equal(lines[6], 'Expiry allowlist mode: ON (unlisted proxies rejected with Proxy not allowed)');
  await full.stop();

  const half = await startPlugin({ cwd: dir, pluginDir, env: { PLUGIN_USER: 'op' } });
  await waitForBanner(half, 6);
  assert.ok(!half.stderr().includes('Web UI login'));
  await half.stop();
});

test('default port 7200 when PORT is unset', async (t) => {
  const busy = await new Promise((resolve) => {
    const s = net.createServer().once('error', () => resolve(true)).listen(7200, '0.0.0.0', () => s.close(() => resolve(false)));
  });
  if (busy) return t.skip('port 7200 is in use on this machine');
  const p = await startPlugin({ port: 7200, env: { PORT: undefined } });
  try {
    assert.ok(p.stderr().startsWith('frp block-by-proxy-name plugin listening on 0.0.0.0:7200\nWeb UI: http://0.0.0.0:7200\n'));
    assert.equal((await hook(p.url, 'x')).status, 200);
  } finally {
    await p.stop();
  }
});

test('a port in use: banner, then exit status 0 and nothing more', async () => {
  const port = await freePort();
  const holder = net.createServer();
  await new Promise((r) => holder.listen(port, '0.0.0.0', r));
  try {
    for (const env of [{ PORT: String(port) }, { PORT: 'not-a-port' }]) {
      const p = await startPlugin({ env, waitListen: false });
      const { code } = await p.waitExit();
      assert.equal(code, 0);
      const out = p.stderr().split('\n').filter(Boolean);
      assert.equal(out.length, 5, p.stderr());
      assert.equal(out[0], `frp block-by-proxy-name plugin listening on 0.0.0.0:${env.PORT}`);
    }
  } finally {
    holder.close();
  }
});

// Sends raw bytes on one connection and collects everything until the peer closes
// or `ms` passes.
function raw(port, chunks, ms = 1500) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    let closed = false;
    s.on('data', (d) => { data += d.toString('latin1'); });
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
    const big = await raw(p.port, [`POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${2 * 1024 * 1024}\r\n\r\n{`]);
    assert.match(big.data, /^HTTP\/1\.1 413 /);
    assert.ok(big.closed, 'connection closed after 413');

    const bad = await raw(p.port, ['GARBAGE\r\n\r\n']);
    assert.match(bad.data, /^HTTP\/1\.1 400 /);
    assert.ok(bad.closed, 'connection closed after 400');

    const body = '{"content":{"proxy_name":"a"}}';
    const one = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    const piped = await raw(p.port, [one + one + one], 800);
    assert.equal(piped.data.split('{"reject":false,"unchange":true}').length - 1, 3);

    // An idle keep-alive connection is still usable after a pause, and a request
    // split over several writes is answered.
    const slow = await raw(p.port, [one, 3000, one.slice(0, 20), 300, one.slice(20)], 4500);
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
  const burst = async (i) => {
    for (let k = 0; !stop; k++) {
      const n = `n${i}-${k}`;
      await Promise.allSettled([
        post(p.url, '/api/add', { name: n }),
        post(p.url, '/api/expiry/add', { name: n, expiry: '01-02-2030' }),
        post(p.url, '/api/settings', { expiryAllowlistOnly: k % 2 === 0 }),
      ]);
    }
  };
  const workers = [0, 1, 2, 3].map((i) => burst(i).catch(() => {}));
  await sleep(700);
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
    assert.ok(!f.endsWith('.json') || ['blocked_proxies.json', 'expiry_proxies.json', 'plugin_settings.json'].includes(f), f);
  }
});
