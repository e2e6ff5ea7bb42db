// Figures of the etcd policy store, on a real three-member etcd cluster on the
// loopback (tests/fixtures/etcd-cluster.mjs) with plugins built as given:
//   1. propagation: EDITS block-list adds on instance A, each timed from the
//      request until instance B's hook refuses the name (p50, p99, max);
//   2. CONCURRENT edits sent to A at once: time until all have answered;
//   3. COUNT blocked names + COUNT expiry entries imported, then a plugin
//      started on an empty local snapshot: time until the whole prefix is in
//      force (its log line) and its peak resident memory (VmHWM);
//   4. a plugin started on the imported files themselves (a restart whose
//      files match etcd: each shared entry looked up, nothing kept), timed
//      the same way;
//   5. a plugin behind a TCP forwarder cut off for CUT_SECONDS while
//      CUT_CHANGES changes (one revision each) are made: time from the link
//      coming back until it holds exactly etcd's policy.
// Usage: node bench/etcd_fleet.mjs   (env: BIN=<plugin> EDITS=1000
//        CONCURRENT=100 COUNT=1000000 CUT_SECONDS=30 CUT_CHANGES=10000;
//        COUNT=0 skips steps 3 and 4, CUT_CHANGES=0 step 5)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startPlugin, post, get, hook, tempDir, sleep, freePort } from '../tests/blackbox/lib.mjs';
import { startEtcdCluster } from '../tests/fixtures/etcd-cluster.mjs';

const EDITS = Number(process.env.EDITS || 1000);
const CONCURRENT = Number(process.env.CONCURRENT || 100);
const COUNT = Number(process.env.COUNT ?? 1000000);
const BIN = process.env.BIN || process.env.ORVANE_BINARY;
const CUT_SECONDS = Number(process.env.CUT_SECONDS ?? 30);
const CUT_CHANGES = Number(process.env.CUT_CHANGES ?? 10000);

// A TCP forwarder to `target` that can be cut (every connection closed, no
// new ones) and opened again.
async function forwarder(target) {
  const port = await freePort();
  const u = new URL(target);
  const sockets = new Set();
  let server = null;
  const open = () => new Promise((resolve) => {
    server = net.createServer((client) => {
      const up = net.connect(Number(u.port), u.hostname);
      sockets.add(client); sockets.add(up);
      client.pipe(up); up.pipe(client);
      const end = () => { client.destroy(); up.destroy(); sockets.delete(client); sockets.delete(up); };
      client.on('error', end); up.on('error', end); client.on('close', end); up.on('close', end);
    });
    server.listen(port, '127.0.0.1', resolve);
  });
  const cut = () => new Promise((resolve) => { server.close(resolve); for (const s of sockets) s.destroy(); sockets.clear(); });
  await open();
  return { url: `http://127.0.0.1:${port}`, open, cut };
}

function pct(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]; }

async function plugin(c, instance, prefix, opts = {}) {
  return startPlugin({ ...opts, ...(BIN ? { exe: BIN } : {}), env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance } });
}

const c = await startEtcdCluster();
const started = [];
try {
  const prefix = '/bench/';
  const a = await plugin(c, 'a', prefix); started.push(a);
  const b = await plugin(c, 'b', prefix); started.push(b);
  await sleep(500);
  // (EDITS=0 skips steps 1 and 2)

  const lat = [];
  if (EDITS > 0) {
  for (let i = 0; i < EDITS; i++) {
    const name = `p-${i}`;
    const t0 = process.hrtime.bigint();
    const r = await post(a.url, '/api/add', { name });
    if (!r.json?.ok) throw new Error(`edit ${i}: ${r.text}`);
    for (;;) {
      const h = await hook(b.url, name);
      if (h.json.reject) break;
    }
    lat.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  lat.sort((x, y) => x - y);
  console.log(`propagation A->B over ${EDITS} edits: p50 ${pct(lat, 0.5).toFixed(1)} ms, p99 ${pct(lat, 0.99).toFixed(1)} ms, max ${lat.at(-1).toFixed(1)} ms`);

  const t1 = Date.now();
  const results = await Promise.all(Array.from({ length: CONCURRENT }, (_, i) => post(a.url, '/api/add', { name: `c-${i}` })));
  const failed = results.filter((r) => !r.json?.ok).length;
  console.log(`${CONCURRENT} concurrent edits: all answered in ${Date.now() - t1} ms (${failed} failed)`);
  }

  if (COUNT > 0) {
    const big = '/big/';
    const src = tempDir('orvane-bench-');
    fs.mkdirSync(path.join(src, 'plugin'));
    const names = Array.from({ length: COUNT }, (_, i) => `proxy-${String(i).padStart(8, '0')}.tcp`);
    fs.writeFileSync(path.join(src, 'blocked_proxies.json'), JSON.stringify({ names }));
    fs.writeFileSync(path.join(src, 'plugin', 'expiry_proxies.json'),
      JSON.stringify({ expiry: Object.fromEntries(names.map((n) => [`exp-${n}`, '31-12-2030'])) }));
    const t2 = Date.now();
    const code = await new Promise((resolve) => {
      const p = spawn(BIN || path.resolve('build/orvane-plugin'), ['import'], {
        cwd: src, stdio: ['ignore', 'inherit', 'inherit'],
        env: { PATH: process.env.PATH, POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: big, PLUGIN_DIR: path.join(src, 'plugin') },
      });
      p.on('exit', resolve);
    });
    if (code !== 0) throw new Error('import failed');
    console.log(`import of ${2 * COUNT} keys: ${Date.now() - t2} ms`);

    const t3 = Date.now();
    // The plugin reads the whole prefix before it listens.
    const big1 = await plugin(c, 'big', big, { waitListen: false }); started.push(big1);
    for (;;) {
      if (/policy store: read \d+ blocked names/.test(big1.stderr())) break;
      if (Date.now() - t3 > 600000) throw new Error('no full read: ' + big1.stderr());
      await sleep(20);
    }
    const line = big1.stderr().split('\n').find((l) => l.includes('policy store: read'));
    const status = fs.readFileSync(`/proc/${big1.proc.pid}/status`, 'utf8');
    const hwm = /VmHWM:\s+(\d+)/.exec(status)[1];
    const rss = /VmRSS:\s+(\d+)/.exec(status)[1];
    console.log(`first load from etcd: ${line.replace(/^.*policy store: /, '')}; start to loaded ${Date.now() - t3} ms; ` +
      `peak resident ${(hwm / 1024).toFixed(0)} MiB, now ${(rss / 1024).toFixed(0)} MiB`);

    const t4 = Date.now();
    const big2 = await plugin(c, 'big2', big, { waitListen: false, cwd: src, pluginDir: path.join(src, 'plugin') }); started.push(big2);
    for (;;) {
      if (/policy store: read \d+ blocked names/.test(big2.stderr())) break;
      if (Date.now() - t4 > 600000) throw new Error('no full read: ' + big2.stderr());
      await sleep(20);
    }
    const line2 = big2.stderr().split('\n').find((l) => l.includes('policy store: read'));
    const hwm2 = /VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${big2.proc.pid}/status`, 'utf8'))[1];
    const kept = fs.readdirSync(src).concat(fs.readdirSync(path.join(src, 'plugin'))).filter((f) => f.endsWith('.bak'));
    console.log(`load over matching files: ${line2.replace(/^.*policy store: /, '')}; start to loaded ${Date.now() - t4} ms; ` +
      `peak resident ${(hwm2 / 1024).toFixed(0)} MiB; kept ${kept.length ? kept.join(', ') : 'nothing'}`);
  }

  if (CUT_CHANGES > 0) {
    const pre = '/cut/';
    const fwd = await forwarder(c.endpoints[0]);
    const cut = await startPlugin({ ...(BIN ? { exe: BIN } : {}), env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: fwd.url, ETCD_PREFIX: pre, PLUGIN_INSTANCE: 'cut' } });
    started.push(cut);
    while (!/policy store: connected/.test(cut.stderr())) await sleep(20);
    await fwd.cut();
    const t4 = Date.now();
    // One revision a change: puts, and deletes of every tenth name.
    const b64 = (x) => Buffer.from(x).toString('base64');
    const ops = [];
    for (let i = 0; i < CUT_CHANGES; i++) {
      ops.push(i % 10 === 9 ? { request_delete_range: { key: b64(`${pre}blocked/n${i - 1}`) } } : { request_put: { key: b64(`${pre}blocked/n${i}`), value: '' } });
    }
    let next = 0;
    await Promise.all(Array.from({ length: 32 }, async () => {
      while (next < ops.length) {
        const op = ops[next++];
        // A busy etcd may answer a timeout ("etcdserver: request timed out"):
        // the change is tried again, a few times.
        for (let attempt = 1; ; attempt++) {
          const res = await fetch(c.endpoints[1] + '/v3/kv/txn', { method: 'POST', body: JSON.stringify({ compare: [], success: [op] }) });
          const reply = await res.json().catch(() => null);
          if (reply?.succeeded) break;
          if (attempt === 5) throw new Error(`change failed: HTTP ${res.status} ${JSON.stringify(reply)}`);
          await sleep(100 * attempt);
        }
      }
    }));
    const made = Date.now() - t4;
    if (made < CUT_SECONDS * 1000) await sleep(CUT_SECONDS * 1000 - made);
    const want = JSON.parse(await c.ctl(['get', '--prefix', '--keys-only', '--write-out=json', `${pre}blocked/`])).kvs
      .map((kv) => Buffer.from(kv.key, 'base64').toString().slice(`${pre}blocked/`.length)).sort();
    await fwd.open();
    const t5 = Date.now();
    for (;;) {
      const names = (await get(cut.url, '/api/list')).json.names;
      if (JSON.stringify(names) === JSON.stringify(want)) break;
      if (Date.now() - t5 > 120000) throw new Error(`not caught up: ${names.length} of ${want.length} names`);
      await sleep(20);
    }
    console.log(`cut off ${Math.max(CUT_SECONDS * 1000, made)} ms while ${CUT_CHANGES} changes were made (${made} ms): ` +
      `holds exactly etcd's ${want.length} names ${Date.now() - t5} ms after the link came back`);
    await fwd.cut();
  }
} finally {
  for (const p of started) await p.close();
  await c.close();
}
process.exit(0);
