// Memory attacks at scale (by hand, not in CI): for each attack a fresh plugin
// (HOOK_ALLOW_FROM=127.0.0.1; its own TLS for the TLS attacks), warmed with
// hook calls; the attack's connections opened and held; then the growth of
// resident memory above idle (total and per connection), the latency of hook
// calls made while the attack holds (sequential, a new connection each), and
// the resident memory AFTER seconds after the attackers have gone.
//
// Attacks: header-field floods (13,000 empty fields), connections left open
// after a request of 100 fields, bodies of 1 MiB − 1 (900 KiB sent, the rest
// held back) from a caller HOOK_ALLOW_FROM refuses and from one it allows,
// TLS connections that send nothing or half a ClientHello, and keep-alive
// connections idle after one hook call, plain and TLS.
//
// Usage: node bench/memory_attacks.mjs
//   env: PLUGIN=build/orvane-plugin CONNS=1000 TLS_CONNS=16000 AFTER=5 ONLY=<attack names, comma-separated>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const PLUGIN = process.env.PLUGIN || path.join(root, 'build', 'orvane-plugin');
const CONNS = Number(process.env.CONNS || 1000);
const TLS_CONNS = Number(process.env.TLS_CONNS || 16000);
const AFTER = Number(process.env.AFTER || 5);
const ONLY = process.env.ONLY ? process.env.ONLY.split(',') : null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
function sockets(pid) {
  let n = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try { if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:')) n++; } catch { /* gone */ }
  }
  return n;
}
function unread(port) {
  const out = execFileSync('ss', ['-Htn', 'state', 'established', `( sport = :${port} )`], { encoding: 'utf8' });
  return out.split('\n').reduce((n, l) => { const f = l.trim().split(/\s+/); return f.length >= 4 ? n + Number(f[0]) : n; }, 0);
}
async function until(pred, ms = 120000) {
  for (const end = Date.now() + ms; !(await pred());) {
    if (Date.now() > end) return false;
    await sleep(100);
  }
  return true;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-attacks-'));
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
  '-subj', '/CN=127.0.0.1', '-keyout', path.join(dir, 'k.pem'), '-out', path.join(dir, 'c.pem')], { stdio: 'ignore' });
// RSA-2048 for the handshake flood: each handshake signs with it (about 1 ms).
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
  '-subj', '/CN=127.0.0.1', '-keyout', path.join(dir, 'rsa-k.pem'), '-out', path.join(dir, 'rsa-c.pem')], { stdio: 'ignore' });

let nextPort = 19400;
async function startPlugin(useTls, rsa = false) {
  const port = nextPort++;
  const env = { PATH: process.env.PATH, PORT: String(port), PLUGIN_DIR: dir, HOOK_ALLOW_FROM: '127.0.0.1' };
  const pre = rsa ? 'rsa-' : '';
  if (useTls) Object.assign(env, { TLS_CERT_FILE: path.join(dir, `${pre}c.pem`), TLS_KEY_FILE: path.join(dir, `${pre}k.pem`) });
  const hard = Number(execFileSync('sh', ['-c', 'ulimit -Hn'], { encoding: 'utf8' })) || TLS_CONNS + 4096;
  const nofile = Math.min(TLS_CONNS + 4096, hard);
  const proc = spawn('prlimit', [`--nofile=${nofile}:${nofile}`, PLUGIN], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const up = await until(() => new Promise((r) => { const s = net.connect(port, '127.0.0.1'); s.on('connect', () => { s.destroy(); r(true); }); s.on('error', () => r(false)); }), 10000);
  if (!up || proc.exitCode !== null) throw new Error(`the plugin did not start: ${err}`);
  return { proc, port, useTls };
}

const body = JSON.stringify({ version: '0.1.0', op: 'NewUserConn', content: { proxy_name: 'web', proxy_type: 'tcp' } });
const call = (host = '127.0.0.1') => `POST /handler?op=NewUserConn HTTP/1.1\r\nHost: ${host}\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
function connect(p, { localAddress = '127.0.0.1', raw = false } = {}) {
  const s = p.useTls && !raw
    ? tls.connect({ port: p.port, host: '127.0.0.1', localAddress, rejectUnauthorized: false })
    : net.connect({ port: p.port, host: '127.0.0.1', localAddress });
  const c = { s, text: '', closed: false, pending: 0 };
  s.on('data', (d) => { c.text += d.toString('latin1'); });
  s.on('close', () => { c.closed = true; });
  s.on('error', () => {});
  c.write = (data) => { c.pending++; s.write(data, () => { c.pending--; }); };
  return c;
}
// One hook call on a new connection: milliseconds, or -1 when it failed.
async function hookMs(p) {
  const started = performance.now();
  const c = connect(p);
  const done = new Promise((r) => {
    const timer = setTimeout(r, 10000);
    const check = () => { if (c.text.endsWith('}\n') || c.closed) { clearTimeout(timer); r(); } };
    c.s.on('data', check);
    c.s.on('close', check);
  });
  c.write(call());
  await done;
  const ms = performance.now() - started;
  c.s.destroy();
  return c.text.startsWith('HTTP/1.1 200 ') ? ms : -1;
}
let helloBytes;
async function clientHello() {
  if (helloBytes) return helloBytes;
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const caught = new Promise((r) => server.once('connection', (s) => s.once('data', (d) => { s.destroy(); r(d); })));
  const c = tls.connect({ host: '127.0.0.1', port: server.address().port, rejectUnauthorized: false });
  c.on('error', () => {});
  helloBytes = await caught;
  c.destroy();
  server.close();
  return helloBytes;
}

const head = (len) => `POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${len}\r\n\r\n`;
const attacks = {
  'fields-flood': { n: CONNS, async open(p, held) {
    const flood = 'GET /nothing HTTP/1.1\r\nHost: x\r\n' + 'X:\r\n'.repeat(13000) + '\r\n';
    for (let i = 0; i < this.n; i++) { const c = connect(p, { localAddress: '127.0.0.2' }); c.write(flood); held.push(c); }
    await until(() => held.every((c) => c.pending === 0 || c.closed) && unread(p.port) === 0);
  } },
  'fields-100-kept': { n: CONNS, async open(p, held) {
    const many = 'GET /nothing HTTP/1.1\r\nHost: localhost\r\n' + 'X-Field: a value of some length\r\n'.repeat(99) + '\r\n';
    for (let i = 0; i < this.n; i++) { const c = connect(p); c.write(many); held.push(c); }
    await until(() => held.every((c) => c.text.endsWith('\n') || c.closed));
  } },
  'bodies-refused-caller': { n: CONNS, async open(p, held) {
    const part = 'x'.repeat(900 * 1024);
    for (let i = 0; i < this.n; i++) { const c = connect(p, { localAddress: '127.0.0.2' }); c.write(head(1024 * 1024 - 1) + part); held.push(c); }
    await until(() => held.every((c) => c.pending === 0 || c.closed) && unread(p.port) === 0);
  } },
  'bodies-allowed-caller': { n: CONNS, async open(p, held) {
    const part = 'x'.repeat(900 * 1024);
    for (let i = 0; i < this.n; i++) { const c = connect(p); c.write(head(1024 * 1024 - 1) + part); held.push(c); }
    await until(() => held.every((c) => c.pending === 0 || c.closed) && unread(p.port) === 0);
    // Refused at once (503, not counted among the routes' replies): closed by the server.
    this.note = `${held.filter((c) => c.closed).length} refused with 503 and closed`;
  } },
  'plain-keepalive-idle': { n: CONNS, async open(p, held) {
    for (let i = 0; i < this.n; i++) { const c = connect(p); c.write(call()); held.push(c); }
    await until(() => held.every((c) => c.text.endsWith('}\n')));
  } },
  'tls-silent': { n: TLS_CONNS, tls: true, async open(p, held) {
    const before = sockets(p.proc.pid);
    for (let i = 0; i < this.n; i++) { held.push(connect(p, { raw: true })); if (i % 500 === 499) await sleep(10); }
    await until(() => sockets(p.proc.pid) >= before + this.n * 0.99);
  } },
  'tls-half-hello': { n: CONNS, tls: true, async open(p, held) {
    const hello = await clientHello();
    const before = sockets(p.proc.pid);
    for (let i = 0; i < this.n; i++) { const c = connect(p, { raw: true }); c.write(hello.subarray(0, hello.length >> 1)); held.push(c); }
    await until(() => sockets(p.proc.pid) >= before + this.n);
  } },
  // Full handshakes (TLS 1.2, RSA) from 16 clients at once in a process of
  // their own, each starting the next as soon as one is done, while the hook
  // is called on a kept-alive connection of its own.
  'tls-handshake-flood': { n: 16, tls: true, rsa: true, keptProbe: true, async open(p) {
    const script = `
      const tls = require('node:tls');
      let done = 0;
      const loop = () => {
        const s = tls.connect({ port: ${p.port}, host: '127.0.0.1', rejectUnauthorized: false, maxVersion: 'TLSv1.2' });
        s.on('secureConnect', () => { done++; s.destroy(); loop(); });
        s.on('error', () => setTimeout(loop, 10));
      };
      for (let i = 0; i < ${this.n}; i++) loop();
      process.on('SIGTERM', () => { process.stdout.write(String(done)); process.exit(0); });`;
    this.child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'ignore'] });
    this.started = performance.now();
    await sleep(1000);
  },
  async close() {
    let out = '';
    this.child.stdout.on('data', (d) => { out += d; });
    const ended = new Promise((r) => this.child.on('exit', r));
    this.child.kill('SIGTERM');
    await ended;
    this.note = `${Math.round(Number(out) / ((performance.now() - this.started) / 1000))} handshakes/s`;
  } },
  'tls-keepalive-idle': { n: CONNS, tls: true, async open(p, held) {
    for (let i = 0; i < this.n; i++) { const c = connect(p); c.write(call()); held.push(c); }
    await until(() => held.every((c) => c.text.endsWith('}\n')));
  } },
};

console.log(`plugin ${PLUGIN}; ${CONNS} connections per attack (${TLS_CONNS} silent TLS); memory ${AFTER} s after`);
for (const [name, a] of Object.entries(attacks)) {
  if (ONLY && !ONLY.includes(name)) continue;
  const p = await startPlugin(!!a.tls, !!a.rsa);
  for (let i = 0; i < 20; i++) await hookMs(p);
  await sleep(500);
  const idle = rssKiB(p.proc.pid);
  const held = [];
  // The hook calls: each on a new connection, or (during the handshake
  // flood) all on one kept-alive connection, as frps makes them.
  let probe = null;
  if (a.keptProbe) {
    probe = connect(p);
    probe.write(call());
    await until(() => probe.text.endsWith('}\n'));
  }
  const timed = async () => {
    if (!probe) return hookMs(p);
    const started = performance.now();
    probe.text = '';
    const got = new Promise((r) => { const f = () => { if (probe.text.endsWith('}\n')) { probe.s.off('data', f); r(); } }; probe.s.on('data', f); });
    probe.write(call());
    await got;
    return performance.now() - started;
  };
  await a.open(p, held);
  for (let i = 0; i < 3; i++) await timed();
  const times = [];
  for (let i = 0; i < (a.keptProbe ? 500 : 50); i++) {
    times.push(await timed());
    if (a.keptProbe) await sleep(10);
  }
  const peak = rssKiB(p.proc.pid);
  if (a.close) await a.close();
  if (probe) probe.s.destroy();
  for (const c of held) c.s.destroy();
  await until(() => sockets(p.proc.pid) <= 4, 30000);
  await sleep(AFTER * 1000);
  const after = rssKiB(p.proc.pid);
  p.proc.kill('SIGKILL');
  const ok = times.filter((t) => t >= 0).sort((x, y) => x - y);
  const q = (f) => (ok.length ? ok[Math.min(ok.length - 1, Math.floor(f * ok.length))].toFixed(1) : '-');
  console.log(`${name.padEnd(22)} ${String(a.n).padStart(5)} conns: +${((peak - idle) / 1024).toFixed(1)} MiB ` +
    `(${((peak - idle) / a.n).toFixed(1)} KiB each); hook p50 ${q(0.5)} ms, p99 ${q(0.99)} ms, ` +
    `${times.length - ok.length} failed; after: +${((after - idle) / 1024).toFixed(1)} MiB${a.note ? `; ${a.note}` : ''}`);
}
fs.rmSync(dir, { recursive: true, force: true });
process.exit(0);
