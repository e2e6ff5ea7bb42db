// The etcd store against an endpoint that answers in shapes etcd never
// writes: a stand-in gateway (HTTP/1.1 for the JSON gateway, HTTP/2 for
// gRPC on the same port) replies to range reads, the watch and transactions
// with lists, nulls, strings, objects without the fields that matter, pages
// longer than asked for, and a transaction reply that says nothing. The
// plugin stays up, logs the member, keeps the policy it holds (the snapshot,
// or what etcd gave before) and never takes an empty or unread reply for a
// policy or a commit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { startPlugin, post, get, hook, tempDir, removeTempDir, waitForStderr, sleep } from './lib.mjs';

const T = { timeout: 60_000 };
const PREFIX = '/fake/';
const b64 = (s) => Buffer.from(s).toString('base64');

// ---- protobuf, as far as a RangeResponse needs it
function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) { out.push(Number((v & 0x7fn) | 0x80n)); v >>= 7n; }
  out.push(Number(v));
  return Buffer.from(out);
}
const bytesField = (field, b) => Buffer.concat([varint((field << 3) | 2), varint(b.length), b]);
const intField = (field, v) => Buffer.concat([varint(field << 3), varint(v)]);
function rangeResponse(revision, keys, more) {
  const parts = [bytesField(1, intField(3, revision))];
  for (const k of keys) parts.push(bytesField(2, bytesField(1, Buffer.from(k))));
  if (more) parts.push(intField(3, 1));
  return Buffer.concat(parts);
}

// The stand-in. `on` holds the answers: range(body, isPage), grpcRange(),
// watch(res), txn(). Counts the requests of each path.
async function fakeGateway(t, on) {
  const counts = {};
  const bump = (p) => { counts[p] = (counts[p] || 0) + 1; };
  const h1 = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      bump(req.url);
      const json = (() => { try { return JSON.parse(body); } catch { return null; } })();
      const send = (text) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(text); };
      switch (req.url) {
        case '/v3/kv/range': {
          const isPage = Boolean(json && json.limit !== undefined);
          bump(isPage ? 'range page' : 'range first');
          return send(on.range(json, isPage));
        }
        case '/v3/watch':
          res.writeHead(200, { 'content-type': 'application/json' });
          return on.watch(res);
        case '/v3/kv/txn': return send(on.txn ? on.txn(json) : '{}');
        case '/v3/lease/grant': return send('{"header":{"revision":"5"},"ID":"7","TTL":"10"}');
        case '/v3/lease/keepalive': return send('{"result":{"header":{"revision":"5"},"ID":"7","TTL":"10"}}');
        case '/v3/lease/revoke': return send('{"header":{"revision":"5"}}');
        default:
          res.writeHead(404, { 'content-type': 'application/json' });
          return res.end('{"error":"not found","code":5}');
      }
    });
  });
  const h2 = http2.createServer();
  h2.on('stream', (stream, headers) => {
    bump('grpc ' + headers[':path']);
    stream.on('error', () => {});
    const chunks = [];
    stream.on('data', (d) => chunks.push(d));
    stream.on('end', () => {
      const msg = on.grpcRange ? on.grpcRange() : null;
      if (!msg) {  // something that speaks HTTP/2 but not gRPC
        stream.respond({ ':status': 404, 'content-type': 'text/plain' });
        return stream.end('no gRPC here');
      }
      stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
      stream.on('wantTrailers', () => stream.sendTrailers({ 'grpc-status': '0' }));
      const head = Buffer.alloc(5);
      head.writeUInt32BE(msg.length, 1);
      stream.end(Buffer.concat([head, msg]));
    });
  });
  const sockets = new Set();
  // HTTP/2 with prior knowledge or HTTP/1.1, told apart by the first bytes.
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.once('readable', () => {
      const first = socket.read();
      if (!first) return socket.destroy();
      socket.unshift(first);
      (first.toString('latin1').startsWith('PRI * HTTP/2.0') ? h2 : h1).emit('connection', socket);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  }));
  return { url: `http://127.0.0.1:${server.address().port}`, counts };
}

async function waitFor(what, check, ms = 10000) {
  const start = Date.now();
  for (;;) {
    if (await check()) return;
    if (Date.now() - start > ms) assert.fail(`${what}: not within ${ms} ms`);
    await sleep(20);
  }
}

async function reason(h, name) {
  const r = await hook(h.url, name);
  return r.json.reject ? r.json.reject_reason : 'allowed';
}

// The plugin with a snapshot of two blocked names, against the stand-in.
async function pluginAgainst(t, gw) {
  const dir = tempDir();
  t.after(() => removeTempDir(dir));
  fs.mkdirSync(path.join(dir, 'plugin'));
  fs.writeFileSync(path.join(dir, 'blocked_proxies.json'), JSON.stringify({ names: ['snap1', 'snap2'] }));
  const h = await startPlugin({
    cwd: dir,
    env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: gw.url, ETCD_PREFIX: PREFIX, PLUGIN_INSTANCE: 'x', FRPS_DASHBOARD_URL: 'http://127.0.0.1:9' },
  });
  t.after(() => h.close());
  return h;
}

const goodFirst = '{"header":{"revision":"5"}}';
const etcd1 = PREFIX + 'blocked/etcd1';
// Every range holds one key; a page lists it when it lies in the range asked.
const everyPage = JSON.stringify({ header: { revision: '5' }, kvs: [{ key: b64(etcd1), value: '' }] });
const goodPage = (body) => {
  const from = Buffer.from(body.key, 'base64').toString('latin1');
  const end = Buffer.from(body.range_end || '', 'base64').toString('latin1');
  const inside = etcd1 >= from && (end === '' || end === '\0' || etcd1 < end);
  return JSON.stringify({ header: { revision: '5' }, kvs: inside ? [{ key: b64(etcd1), value: '' }] : [] });
};
const created = '{"result":{"header":{"revision":"5"},"created":true}}\n';
const pageOf = (n) => JSON.stringify({ header: { revision: '5' }, kvs: Array.from({ length: n }, (_, i) => ({ key: b64(`${PREFIX}blocked/k${i}`) })) });

test('range replies of the wrong shape: the plugin stays up and serves its snapshot', T, async (t) => {
  const rows = [
    { what: 'a list', first: '[]', want: /range reply that is not a JSON object/ },
    { what: 'null', first: 'null', want: /range reply that is not a JSON object/ },
    { what: 'a string', first: '"etcd"', want: /range reply that is not a JSON object/ },
    { what: 'a null result', first: '{"result":null}', want: /range reply without a revision/ },
    { what: 'a gateway page longer than asked for', first: goodFirst, page: pageOf(50001), want: /50001 keys for a page of 50000/ },
    { what: 'keys outside the range asked for', first: goodFirst, page: everyPage, want: /a range reply with a key outside the range asked for/ },
    { what: 'a gRPC page longer than asked for', first: goodFirst, grpc: rangeResponse(5, Array.from({ length: 50001 }, (_, i) => `${PREFIX}blocked/g${i}`), false), want: /50001 keys at revision 5 for a page of 50000/ },
  ];
  for (const row of rows) {
    await t.test(row.what, async (t) => {
      const gw = await fakeGateway(t, {
        range: (body, isPage) => (isPage ? row.page : row.first),
        grpcRange: () => row.grpc || null,
        watch: (res) => res.write(created),
      });
      const h = await pluginAgainst(t, gw);
      // A second whole read after the first one failed: the process
      // outlived the reply.
      await waitForStderr(h, row.want);
      const firsts = gw.counts['range first'];
      await waitFor('a second read', () => gw.counts['range first'] > firsts);
      assert.match(h.stderr(), new RegExp(gw.url.replace(/[.]/g, '\\.')));
      assert.equal(h.proc.exitCode, null);
      assert.deepEqual((await get(h.url, '/api/list')).json, { names: ['snap1', 'snap2'] });
      assert.equal(await reason(h, 'snap1'), 'Proxy Blocked');
      const store = (await get(h.url, '/api/store')).json;
      assert.equal(store.connected, false);
      // The snapshot on disk is not rewritten with an empty policy.
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(h.dir, 'blocked_proxies.json'), 'utf8')), { names: ['snap1', 'snap2'] });
    });
  }
});

test('watch messages of the wrong shape: the plugin stays up, keeps what it read and watches again', T, async (t) => {
  const rows = [
    { what: 'a null result', msg: '{"result":null}\n', want: /unusable watch message: a watch message without a result object/ },
    { what: 'a list', msg: '[]\n', want: /unusable watch message: a watch message that is not a JSON object/ },
    { what: 'an event whose kv is not an object', msg: '{"result":{"header":{"revision":"6"},"events":[{"kv":"x"}]}}\n', want: /a watch event whose kv is not an object/ },
    { what: 'a revision too long for 64 bits', msg: `{"result":{"header":{"revision":"6"},"events":[{"kv":{"key":"${b64(PREFIX + 'blocked/etcd2')}","mod_revision":"99999999999999999999999"}}]}}\n`, want: /a watch event without a revision/ },
    { what: 'not JSON', msg: 'this is not json\n', want: /a watch message that is not JSON/ },
  ];
  for (const row of rows) {
    await t.test(row.what, async (t) => {
      const gw = await fakeGateway(t, {
        range: (body, isPage) => (isPage ? goodPage(body) : goodFirst),
        watch: (res) => { res.write(created); res.write(row.msg); },
      });
      const h = await pluginAgainst(t, gw);
      await waitFor('a second watch', () => (gw.counts['/v3/watch'] || 0) >= 2);
      await waitForStderr(h, row.want);
      assert.match(h.stderr(), new RegExp(gw.url.replace(/[.]/g, '\\.') + '.*' + row.want.source.slice(0, 12)));
      assert.equal(h.proc.exitCode, null);
      assert.deepEqual((await get(h.url, '/api/list')).json, { names: ['etcd1'] });
      assert.equal(await reason(h, 'etcd2'), 'allowed');
    });
  }
});

test('a transaction reply that says nothing is not a commit', T, async (t) => {
  const txns = [];
  const gw = await fakeGateway(t, {
    range: (body, isPage) => (isPage ? goodPage(body) : goodFirst),
    watch: (res) => res.write(created),
    txn: (body) => { txns.push(body); return '{}'; },
  });
  const h = await pluginAgainst(t, gw);
  await waitForStderr(h, 'policy store: connected');
  const r = await post(h.url, '/api/add', { name: 'added' });
  assert.equal(r.json.ok, false, JSON.stringify(r.json));
  assert.equal(txns.filter((b) => JSON.stringify(b).includes(b64(PREFIX + 'blocked/added'))).length, 1);
  assert.equal(await reason(h, 'added'), 'allowed');
  assert.match(h.stderr(), /edit failed: http:\/\/127\.0\.0\.1:\d+: a transaction reply without a revision/);
  assert.deepEqual((await get(h.url, '/api/list')).json, { names: ['etcd1'] });
  assert.equal(h.proc.exitCode, null);
});
