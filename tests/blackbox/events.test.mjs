// GET /api/events against the real executable: the stream tells of a policy
// change made through the API and of one a SIGHUP reload read from an edited
// file; the guard stands in front of it; the bounds per session and in all
// answer 429 and 503 with Retry-After and give a place back when a stream
// ends; a client that never reads is dropped at its cap while hook calls go
// on; a stop with streams open ends them at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { get, hook, logLines, openSockets, post, startPlugin, tempDir, waitFor } from './lib.mjs';
import { startFakeDashboard } from '../fixtures/fake-dashboard.mjs';

const SIGN_IN = { PLUGIN_USER: 'operator', PLUGIN_PASSWORD: 'correct horse battery' };

async function signIn(base) {
  const res = await post(base, '/api/login', { username: SIGN_IN.PLUGIN_USER, password: SIGN_IN.PLUGIN_PASSWORD });
  assert.equal(res.status, 200, res.text);
  return res.headers.getSetCookie()[0].split(';')[0];
}

// Opens a stream and collects its events ({event, data}) and comments as they
// come. Resolves once the head is in, with the status and headers; a refusal's
// body is read whole into `text`.
function openStream(base, cookie) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${base}/api/events`, { agent: false, headers: cookie ? { Cookie: cookie } : {} }, (res) => {
      const s = { status: res.statusCode, headers: res.headers, events: [], comments: [], text: '', ended: false, res };
      let buf = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        s.text += chunk;
        buf += chunk;
        let end;
        while ((end = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, end);
          buf = buf.slice(end + 2);
          const ev = { event: 'message', data: '' };
          let fields = 0;
          for (const line of block.split('\n')) {
            if (line.startsWith(':')) s.comments.push(line);
            else if (line.startsWith('event: ')) { ev.event = line.slice(7); fields++; }
            else if (line.startsWith('data: ')) { ev.data = line.slice(6); fields++; }
          }
          if (fields) s.events.push(ev);
        }
      });
      res.on('end', () => { s.ended = true; });
      res.on('error', () => { s.ended = true; });
      res.on('close', () => { s.ended = true; });
      s.close = () => req.destroy();
      resolve(s);
    });
    req.on('error', reject);
  });
}

function policyEvents(s, collection) {
  return s.events.filter((e) => e.event === 'policy' && JSON.parse(e.data).collection === collection);
}

test('the stream tells of an API edit and of a SIGHUP reload of an edited file', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  const expiry = path.join(pluginDir, 'expiry_proxies.json');
  fs.writeFileSync(expiry, '{"expiry": {"dated": "01-01-2099"}}\n');
  const p = await startPlugin({ cwd: dir, pluginDir });
  let s;
  try {
    s = await openStream(p.url);
    assert.equal(s.status, 200);
    assert.equal(s.headers['content-type'], 'text/event-stream; charset=utf-8');
    assert.equal(s.headers['cache-control'], 'no-cache, no-store');
    assert.equal(s.headers['content-length'], undefined);
    await waitFor('the retry field', () => s.text.startsWith('retry: 3000\n'));

    assert.equal((await post(p.url, '/api/add', { name: 'web' })).text, '{"ok":true}\n');
    await waitFor('a policy event for the block list', () => policyEvents(s, 'blocked').length === 1);
    const first = JSON.parse(policyEvents(s, 'blocked')[0].data);
    assert.equal(typeof first.revision, 'number');

    fs.writeFileSync(expiry, '{"expiry": {"dated": "01-01-2001"}}\n');
    p.proc.kill('SIGHUP');
    await waitFor('a policy event for the expiry dates', () => policyEvents(s, 'expiry').length === 1);
    assert.equal((await hook(p.url, 'dated')).json.reject_reason, 'Proxy Expired on 01-01-2001');
    // The reload read the block list too: its revision went on from the edit's.
    await waitFor('the reload\'s block list event', () => policyEvents(s, 'blocked').length === 2);
    assert.ok(JSON.parse(policyEvents(s, 'blocked')[1].data).revision > first.revision);
    // A setting is a collection of its own.
    assert.equal((await post(p.url, '/api/settings', { expiryAllowlistOnly: true })).status, 200);
    await waitFor('a policy event for the settings', () => policyEvents(s, 'settings').length >= 1);
  } finally {
    s?.close();
    await p.close();
  }
});

test('each poll of the dashboard is a live event, sent once its data is in place', async () => {
  const serverinfo = { version: '0.61.0', bindPort: 7000, totalTrafficIn: 0, totalTrafficOut: 0, curConns: 0, clientCounts: 0, proxyTypeCount: {} };
  const dash = await startFakeDashboard({
    '/api/serverinfo': { body: serverinfo }, '/api/proxy/tcp': { body: { proxies: [] } }, '/api/clients': { body: [] },
  });
  const p = await startPlugin({ env: { FRPS_DASHBOARD_URL: dash.url, LIVE_INTERVAL: '1', PLUGIN_INSTANCE: 'solo' } });
  let s;
  try {
    s = await openStream(p.url);
    const lives = () => s.events.filter((e) => e.event === 'live').map((e) => JSON.parse(e.data).version);
    await waitFor('a live event', () => lives().length >= 1);
    dash.set('/api/proxy/tcp', { body: { proxies: [{ name: 'web', conf: {}, status: 'online', todayTrafficIn: 1,
      todayTrafficOut: 2, curConns: 1, clientVersion: '0.61.0' }] } });
    // A poll begun before the change may end after it: the second event
    // after it comes from a poll begun later.
    const seen = lives().length;
    await waitFor('two more live events', () => lives().length >= seen + 2);
    const versions = lives();
    assert.ok(versions.every((v, i) => i === 0 || v > versions[i - 1]), `versions ${versions}`);
    assert.deepEqual((await get(p.url, '/api/live')).json.proxies.map((r) => r.name), ['web']);
  } finally {
    s?.close();
    await p.close();
    await dash.close();
  }
});

test('with sign-in on the stream needs a session; the bounds per session and in all answer with Retry-After', async () => {
  // 8 streams a session (the default), 10 in all (lowered for the test).
  const p = await startPlugin({ env: { ...SIGN_IN, ORVANE_TEST_STREAM_LIMITS: '0,10' } });
  const open = [];
  try {
    const refused = await get(p.url, '/api/events');
    assert.equal(refused.status, 401);
    assert.equal(refused.text, '{"error":"Unauthorized","login":true,"ok":false}\n');
    const stale = await get(p.url, '/api/events', { headers: { Cookie: 'frp_plugin_sid=0123456789abcdef' } });
    assert.equal(stale.status, 401);

    const a = await signIn(p.url);
    const b = await signIn(p.url);
    for (let i = 0; i < 8; i++) {
      const s = await openStream(p.url, a);
      open.push(s);
      assert.equal(s.status, 200, `stream ${i + 1} of session A`);
    }
    const ninth = await openStream(p.url, a);
    await waitFor('the refusal body', () => ninth.ended);
    assert.equal(ninth.status, 429);
    assert.equal(ninth.headers['retry-after'], '5');
    assert.equal(ninth.text, '{"error":"too many event streams for this session","ok":false}\n');

    for (let i = 0; i < 2; i++) {
      const s = await openStream(p.url, b);
      open.push(s);
      assert.equal(s.status, 200, `stream ${i + 1} of session B`);
    }
    const full = await openStream(p.url, b);
    await waitFor('the refusal body', () => full.ended);
    assert.equal(full.status, 503);
    assert.equal(full.headers['retry-after'], '5');
    assert.equal(full.text, '{"error":"too many event streams open, try again later","ok":false}\n');

    // A stream that ends gives its place back.
    open.shift().close();
    let again;
    await waitFor('a place for session B', async () => {
      again = await openStream(p.url, b);
      if (again.status === 200) return true;
      await waitFor('the refusal body', () => again.ended);
      return false;
    });
    open.push(again);
    // The streams of both sessions hear the same change.
    assert.equal((await post(p.url, '/api/add', { name: 'x' }, { Cookie: a })).text, '{"ok":true}\n');
    await waitFor('every stream hears the edit', () => open.every((s) => policyEvents(s, 'blocked').length === 1));
  } finally {
    for (const s of open) s.close();
    await p.close();
  }
});

// A client with the smallest receive buffer that sends its request and never
// reads: prints "open" once connected and sent, and ends when its stdin does.
const NEVER_READS = `
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /api/events HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n")
print("open", flush=True)
sys.stdin.read()
`;

test('a client that never reads is dropped at its cap while hook calls go on answering', async () => {
  // A cap of 1 KiB not taken, lowered for the test.
  const p = await startPlugin({ env: { ORVANE_TEST_STREAM_LIMITS: '0,0,1024' } });
  const client = spawn('python3', ['-c', NEVER_READS, String(p.port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  let reader;
  let hammering = true;
  try {
    await new Promise((resolve, reject) => {
      client.stdout.once('data', resolve);
      client.once('exit', () => reject(new Error('the client ended early')));
    });
    reader = await openStream(p.url);
    await waitFor('both streams open', async () => (await get(p.url, '/metrics')).text.includes('orvane_event_streams 2\n'));
    const calls = [];
    const hammer = (async () => {
      while (hammering) {
        const res = await hook(p.url, 'some-proxy');
        calls.push(res.status === 200 && res.json?.reject === false);
      }
    })();
    // Edits until the stream that is not read has been dropped.
    let edits = 0;
    while (!(await get(p.url, '/metrics')).text.includes('orvane_event_streams 1\n')) {
      assert.equal((await post(p.url, '/api/add', { name: `n${edits++}` })).status, 200);
      assert.ok(edits < 20000, 'the stream that is not read was never dropped');
    }
    hammering = false;
    await hammer;
    assert.ok(calls.length > 0 && calls.every(Boolean), `hook calls: ${calls.length}`);
    // The stream that is read kept every event.
    await waitFor('the reading stream has every edit', () => policyEvents(reader, 'blocked').length === edits);
    assert.equal(reader.ended, false);
  } finally {
    hammering = false;
    client.kill();
    reader?.close();
    await p.close();
  }
});

test('a silent stream gets a heartbeat comment', async () => {
  // Every second instead of every 15 (lowered for the test).
  const p = await startPlugin({ env: { ORVANE_TEST_STREAM_LIMITS: '0,0,0,1' } });
  let s;
  try {
    s = await openStream(p.url);
    await waitFor('two heartbeats', () => s.comments.filter((c) => c === ': ping').length >= 2, 10000);
    assert.deepEqual(s.events, []);
  } finally {
    s?.close();
    await p.close();
  }
});

test('a stop with streams open ends them at once and does not wait out the stop', async () => {
  const p = await startPlugin();
  const streams = [];
  try {
    for (let i = 0; i < 3; i++) streams.push(await openStream(p.url));
    await waitFor('the streams are open', () => streams.every((s) => s.text.startsWith('retry:')));
    const before = openSockets(p.proc.pid);
    assert.ok(before >= 4, `sockets: ${before}`);
    p.proc.kill('SIGTERM');
    const { code } = await p.waitExit();
    assert.equal(code, 0, p.stderr());
    await waitFor('every stream ended', () => streams.every((s) => s.ended));
    assert.ok(!logLines(p).some((l) => l.includes('still open at the end of the wait')), p.stderr());
  } finally {
    for (const s of streams) s.close();
    await p.close();
  }
});
