// The transport of the real executable under clients that do not play along:
// pipelining clients that never read their replies, floods of header fields,
// of request bodies and of TLS connections that never finish a hello, the
// time limits of idle, unfinished and unread connections (shortened through
// ORVANE_TEST_TIME_LIMITS), and the HTTP/1.1 rules as a client on a socket
// meets them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { startPlugin, hook, hookBody, hookOverTls, get, sleep, selfSignedTls, clientHello, tempDir } from './lib.mjs';

// Under AddressSanitizer freed blocks sit in its quarantine (256 MiB by
// default) and count as resident: keep it small so that what is measured is
// what the plugin holds.
const smallQuarantine = process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:quarantine_size_mb=4` } : {};
// Under AddressSanitizer resident memory also holds that quarantine and the
// sanitizer's own bookkeeping; a fault these tests look for costs a hundred
// MiB and more either way.
const underAsan = Boolean(process.env.ASAN_OPTIONS);
const asanSlackKiB = underAsan ? 8 * 1024 : 0;
// ThreadSanitizer keeps shadow memory several times the size of what the
// plugin allocates and never gives its allocator's memory back: resident
// memory says nothing about what the plugin holds. The bounds are checked in
// the other builds; under it these tests check the behaviour only.
const underTsan = Boolean(process.env.TSAN_OPTIONS);
const memoryBound = (grown, limitKiB, what) => {
  if (!underTsan) assert.ok(grown < limitKiB, `${what}resident memory grew by ${grown} KiB`);
};

// Bytes that have reached the plugin's accepted connections on `port` and
// that it has not read yet (their receive queues).
function unread(port) {
  const out = execFileSync('ss', ['-Htn', 'state', 'established', `( sport = :${port} )`], { encoding: 'utf8' });
  let n = 0;
  for (const line of out.split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length >= 4) n += Number(f[0]);
  }
  return n;
}

async function waitFor(what, pred, ms = 20000) {
  for (const deadline = Date.now() + ms; !(await pred());) {
    if (Date.now() > deadline) throw new Error(`never happened: ${typeof what === 'function' ? what() : what}`);
    await sleep(50);
  }
}

// Established connections on `port` that process `pid` has accepted (those
// still in the kernel's accept queue have no owner yet).
function acceptedConnections(pid, port) {
  const out = execFileSync('ss', ['-Htnp', 'state', 'established', `( sport = :${port} )`], { encoding: 'utf8' });
  return out.split('\n').filter((line) => line.includes(`pid=${pid},`)).length;
}

// Sockets the process holds open (connections and listening sockets).
function openSockets(pid) {
  let n = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try { if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:')) n++; } catch { /* closed meanwhile */ }
  }
  return n;
}

// A client connection that keeps what it receives: `text`, whether the
// server closed it, and `written` once all that was given to write() has gone
// to the kernel.
function rawClient(port, localAddress = '127.0.0.1') {
  const s = net.connect({ port, host: '127.0.0.1', localAddress });
  const c = { s, text: '', closed: false, pending: 0 };
  s.on('data', (d) => { c.text += d.toString('latin1'); });
  s.on('close', () => { c.closed = true; });
  s.on('error', () => {});
  c.write = (data) => { c.pending++; s.write(data, () => { c.pending--; }); };
  return c;
}


function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

// Resolves with the milliseconds from `since` to the server's close of `s`,
// or null when it stays open for `ms`.
function closedWithin(s, since, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    s.once('close', () => { clearTimeout(timer); resolve(Date.now() - since); });
  });
}

async function replies2xx(url) {
  const m = /orvane_http_replies_total\{class="2xx"\} (\d+)/.exec((await get(url, '/metrics')).text);
  return m ? Number(m[1]) : 0;
}

const font = 'GET /assets/dm-sans-latin.woff2 HTTP/1.1\r\nHost: localhost\r\n\r\n';
const login = 'POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 31\r\n\r\n' +
  '{"username":"a","password":"b"}';

test('pipelining clients that never read hold bounded memory, and hook calls go on', { timeout: 90000 }, async () => {
  const p = await startPlugin({ env: smallQuarantine });
  const clients = [];
  try {
    for (let i = 0; i < 3; i++) assert.equal((await hook(p.url, 'warm')).status, 200);
    const idle = rssKiB(p.proc.pid);
    // Each client: a request for the work lane, then 1,275 requests for a
    // 62 KB font, never reading a byte of the replies.
    const attack = login + font.repeat(1275);
    for (let i = 0; i < 20; i++) {
      const s = await connect(p.port);
      s.on('error', () => {});
      s.pause();
      s.write(attack);
      clients.push(s);
    }
    // Wait until the plugin has answered what it will: the count of replies
    // stays the same over a second.
    let last = -1;
    for (let same = 0, waited = 0; same < 4 && waited < 60000; waited += 300) {
      await sleep(300);
      const n = await replies2xx(p.url);
      same = n === last ? same + 1 : 0;
      last = n;
    }
    const grown = rssKiB(p.proc.pid) - idle;
    assert.ok(grown < 30 * 1024, `resident memory grew by ${grown} KiB`);
    for (let i = 0; i < 5; i++) {
      const started = Date.now();
      assert.equal((await hook(p.url, 'web')).status, 200);
      assert.ok(Date.now() - started < 1000, 'hook call answered promptly');
    }
  } finally {
    for (const s of clients) s.destroy();
    await p.stop();
  }
});

test('header-field floods are refused and leave nothing held; hook calls go on', { timeout: 60000 }, async () => {
  const p = await startPlugin({ env: smallQuarantine });
  const clients = [];
  try {
    for (let i = 0; i < 3; i++) assert.equal((await hook(p.url, 'warm')).status, 200);
    const idle = rssKiB(p.proc.pid);
    // 200 requests of 13,000 empty fields (52 KB each), and 200 keep-alive
    // connections left open after a request of 100 fields.
    const flood = 'GET /nothing HTTP/1.1\r\nHost: x\r\n' + 'X:\r\n'.repeat(13000) + '\r\n';
    const many = 'GET /nothing HTTP/1.1\r\nHost: localhost\r\n' + 'X-Field: a value of some length\r\n'.repeat(99) + '\r\n';
    const floods = [];
    const kept = [];
    for (let i = 0; i < 200; i++) {
      const f = rawClient(p.port);
      f.write(flood);
      floods.push(f);
      const k = rawClient(p.port);
      k.write(many);
      kept.push(k);
    }
    clients.push(...floods, ...kept);
    await waitFor('every flood answered and closed', () => floods.every((c) => c.closed));
    await waitFor('every 100-field request answered', () => kept.every((c) => c.text.endsWith('404 page not found\n')));
    for (const f of floods) assert.match(f.text, /^HTTP\/1\.1 431 /);
    assert.ok(kept.every((c) => !c.closed), 'the 100-field connections stay open');
    const grown = rssKiB(p.proc.pid) - idle;
    memoryBound(grown, 8 * 1024 + asanSlackKiB, '');
    assert.equal((await hook(p.url, 'web')).status, 200);
  } finally {
    for (const c of clients) c.s.destroy();
    await p.stop();
  }
});

test('request bodies: a refused hook caller\'s is never kept; large ones share one total, 503 beyond it', { timeout: 90000 }, async () => {
  const p = await startPlugin({ env: { ...smallQuarantine, HOOK_ALLOW_FROM: '127.0.0.1' } });
  const clients = [];
  try {
    for (let i = 0; i < 3; i++) assert.equal((await hook(p.url, 'warm')).status, 200);
    const idle = rssKiB(p.proc.pid);
    const length = 1024 * 1024 - 1;
    const part = 'x'.repeat(900 * 1024);
    const head = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${length}\r\n\r\n`;
    // Callers HOOK_ALLOW_FROM refuses send most of a body of 1 MiB and wait.
    const refused = [];
    for (let i = 0; i < 100; i++) {
      const c = rawClient(p.port, '127.0.0.2');
      c.write(head + part);
      refused.push(c);
    }
    clients.push(...refused);
    await waitFor('the refused callers\' bytes read', () => refused.every((c) => c.pending === 0) && unread(p.port) === 0);
    let grown = rssKiB(p.proc.pid) - idle;
    memoryBound(grown, 16 * 1024, "refused callers' bodies: ");
    for (const c of refused) c.write('x'.repeat(length - part.length));
    await waitFor('every refused caller answered', () => refused.every((c) => c.text.endsWith('}\n')));
    for (const c of refused) assert.match(c.text, /^HTTP\/1\.1 403 [^]*"Caller not allowed"/);

    // Allowed callers do the same: beyond the total (32 of them at 1 MiB),
    // new bodies are answered 503 at once.
    const allowed = [];
    for (let i = 0; i < 60; i++) {
      const c = rawClient(p.port);
      c.write(head + part);
      allowed.push(c);
    }
    clients.push(...allowed);
    const busy = () => allowed.filter((c) => c.text.startsWith('HTTP/1.1 503 '));
    await waitFor('the bodies within the total read, the others answered 503', () =>
      allowed.every((c) => c.pending === 0 || c.closed) && unread(p.port) === 0 && busy().length === 28);
    for (const c of busy()) assert.match(c.text, /\r\nRetry-After: 1\r\n/);
    grown = rssKiB(p.proc.pid) - idle;
    memoryBound(grown, 48 * 1024, 'large bodies: ');
    const started = Date.now();
    assert.equal((await hook(p.url, 'web')).status, 200);
    assert.ok(Date.now() - started < 1000, 'hook call answered promptly');

    // The bodies within the total are answered once whole, and give their
    // room back: a new large body is taken again.
    const within = allowed.filter((c) => !c.closed);
    assert.equal(within.length, 32);
    for (const c of within) c.write('x'.repeat(length - part.length));
    await waitFor('the bodies within the total answered', () => within.every((c) => c.text.endsWith('}\n')));
    for (const c of within) assert.match(c.text, /^HTTP\/1\.1 200 [^]*"Invalid JSON"/);
    const big = hookBody('big').replace('"proxy_name"', `"pad":"${'p'.repeat(length - 300)}","proxy_name"`);
    const late = rawClient(p.port);
    clients.push(late);
    late.write(`POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${big.length}\r\n\r\n${big}`);
    await waitFor('a large body after the others answered', () => late.text.endsWith('}\n'));
    assert.match(late.text, /^HTTP\/1\.1 200 [^]*\{"reject":false,"unchange":true\}\n$/);
  } finally {
    for (const c of clients) c.s.destroy();
    await p.stop();
  }
});

test('TLS connections that send nothing or half a hello cost little memory', { timeout: 60000 }, async () => {
  const dir = tempDir();
  const p = await startPlugin({ cwd: dir, env: { ...smallQuarantine, ...selfSignedTls(dir) } });
  const clients = [];
  try {
    for (let i = 0; i < 3; i++) assert.equal((await hookOverTls(p.port, 'warm')).status, 200);
    const idle = rssKiB(p.proc.pid);
    const hello = await clientHello();
    const half = hello.subarray(0, hello.length >> 1);
    for (let i = 0; i < 1000; i++) {
      const c = rawClient(p.port);
      if (i % 2) c.write(half);
      clients.push(c);
    }
    // Connections that send nothing are handed over after about a second.
    // Counted as the plugin's own connections on the port, not against a
    // count of its sockets taken before: a warm-up connection it had not yet
    // closed then would raise that count for good.
    let accepted = 0;
    await waitFor(() => `every connection accepted (${accepted} of 1,000 so far)`, () => {
      accepted = acceptedConnections(p.proc.pid, p.port);
      return accepted >= 1000;
    });
    for (let i = 0; i < 4; i++) assert.equal((await hookOverTls(p.port, 'web')).status, 200);
    const grown = rssKiB(p.proc.pid) - idle;
    assert.ok(grown < 10 * 1024, `resident memory grew by ${grown} KiB for 1,000 connections`);
    assert.ok(clients.every((c) => !c.closed));
  } finally {
    for (const c of clients) c.s.destroy();
    await p.stop();
  }
});

// Giving memory back is the C library allocator's (malloc_trim); under
// AddressSanitizer another allocator holds the heap, so this runs in the
// normal build only.
test('memory a flood of TLS connections used is given back once they have gone',
  { timeout: 90000, skip: (underAsan || underTsan) && 'the sanitizer replaces the allocator that gives memory back' }, async () => {
  const dir = tempDir();
  const p = await startPlugin({ cwd: dir, env: { ...smallQuarantine, ...selfSignedTls(dir) } });
  const clients = [];
  try {
    for (let i = 0; i < 3; i++) assert.equal((await hookOverTls(p.port, 'warm')).status, 200);
    const idle = rssKiB(p.proc.pid);
    const body = '{"content":{"proxy_name":"a"}}';
    const call = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    // 600 keep-alive clients, each answered once and left open.
    await Promise.all(Array.from({ length: 600 }, () => new Promise((resolve, reject) => {
      const s = tls.connect({ port: p.port, host: '127.0.0.1', rejectUnauthorized: false });
      clients.push(s);
      let text = '';
      s.on('error', reject);
      s.on('data', (d) => { text += d; if (text.endsWith('}\n')) resolve(); });
      s.write(call);
    })));
    const flood = rssKiB(p.proc.pid) - idle;
    for (const s of clients) s.destroy();
    let left = flood;
    await waitFor(() => `resident memory back near idle (still ${left} KiB above it, ${flood} KiB under the flood)`, () => {
      left = rssKiB(p.proc.pid) - idle;
      return left < 8 * 1024;
    }, 30000);
    assert.equal((await hookOverTls(p.port, 'web')).status, 200);
  } finally {
    for (const s of clients) s.destroy();
    await p.stop();
  }
});

test('a client still sending a body over the limit reads its 413, and the connection ends without a reset (plain and TLS)', { timeout: 30000 }, async () => {
  const dir = tempDir();
  const p = await startPlugin({ cwd: dir, env: selfSignedTls(dir) });
  const plain = await startPlugin();
  try {
    // More than the kernel's buffers on both sides take at once, so the
    // client is still sending when the refusal comes.
    const body = 'x'.repeat(16 * 1024 * 1024);
    const request = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    for (const [name, connect] of [
      ['plain', () => net.connect(plain.port, '127.0.0.1')],
      ['TLS', () => tls.connect({ port: p.port, host: '127.0.0.1', rejectUnauthorized: false })],
    ]) {
      for (let round = 0; round < 5; round++) {
        const s = connect();
        let text = '';
        let error = null;
        s.on('data', (d) => { text += d; });
        s.on('error', (e) => { error = e; });
        const closed = new Promise((r) => s.on('close', r));
        s.write(request);
        await closed;
        assert.match(text, /^HTTP\/1\.1 413 Payload Too Large\r\n[^]*request body too large\n$/, `${name}: ${error}`);
        // An orderly end, not a reset: over a real network a reset can
        // destroy the reply before the client has read it.
        assert.equal(error, null, name);
      }
    }
    assert.equal((await hook(plain.url, 'web')).status, 200);
  } finally {
    await p.stop();
    await plain.stop();
  }
});

test('time limits: idle keep-alive, unfinished request, replies not taken', { timeout: 60000 }, async () => {
  const p = await startPlugin({ env: { ORVANE_TEST_TIME_LIMITS: '2,2,2' } });
  const open = [];
  try {
    const body = '{"content":{"proxy_name":"a"}}';
    const call = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${body.length}\r\n\r\n${body}`;

    // Idle after one answered request.
    const idle = await connect(p.port);
    open.push(idle);
    const answered = new Promise((r) => idle.once('data', r));
    idle.write(call);
    await answered;
    const idleClosed = closedWithin(idle, Date.now(), 10000);

    // A request that never finishes.
    const slow = await connect(p.port);
    open.push(slow);
    let slowReply = '';
    slow.on('data', (d) => { slowReply += d; });
    slow.write(call.slice(0, 30));
    const slowClosed = closedWithin(slow, Date.now(), 10000);

    // Replies not taken, while the client takes a little now and then.
    const drip = await connect(p.port);
    open.push(drip);
    drip.on('error', () => {});
    drip.pause();
    drip.write(font.repeat(300));
    let taken = 0;
    const dripper = setInterval(() => { for (let b; (b = drip.read()) !== null;) taken += b.length; }, 200);
    const dripClosed = closedWithin(drip, Date.now(), 10000);

    const [i, s, d] = await Promise.all([idleClosed, slowClosed, dripClosed]);
    clearInterval(dripper);
    for (const [name, ms] of [['idle', i], ['unfinished request', s], ['replies not taken', d]]) {
      assert.ok(ms !== null, `${name}: still open after 10 s`);
      assert.ok(ms >= 900 && ms < 6000, `${name}: closed after ${ms} ms`);
    }
    assert.equal(slowReply, '');
    assert.ok(taken > 0 && taken < 300 * 62724, `the dripping client took ${taken} bytes`);
    assert.equal((await hook(p.url, 'web')).status, 200);
  } finally {
    for (const s of open) s.destroy();
    await p.stop();
  }
});

// Sends `head`; once the interim reply arrives (or after `ms`), sends `rest`
// and collects the rest until the reply is complete or the server closes.
function exchange(port, head, rest, ms = 3000) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let data = '';
    let sentRest = false;
    const done = () => { clearTimeout(timer); s.destroy(); resolve(data); };
    const timer = setTimeout(done, ms);
    s.on('error', reject);
    s.on('close', done);
    s.on('data', (d) => {
      data += d.toString('latin1');
      if (!sentRest && data.includes('\r\n\r\n')) {
        sentRest = true;
        s.write(rest);
      }
      const final = data.replace(/^HTTP\/1\.1 100 Continue\r\n\r\n/, '');
      if (final.includes('\r\n\r\n') && final.endsWith('\n')) done();
    });
    s.on('connect', () => s.write(head));
  });
}

test('HTTP/1.1 on a socket: 100 Continue before the body, refused framing closes', { timeout: 30000 }, async () => {
  const p = await startPlugin();
  try {
    const body = '{"content":{"proxy_name":"a"}}';
    const head = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: ${body.length}\r\n\r\n`;
    const started = Date.now();
    const out = await exchange(p.port, head, body);
    assert.match(out, /^HTTP\/1\.1 100 Continue\r\n\r\nHTTP\/1\.1 200 OK\r\n/);
    assert.ok(Date.now() - started < 1000, 'no wait for the body');

    const cases = [
      ['Transfer-Encoding: gzip', `POST /handler HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n${body}`, 400],
      ['no Host', `GET /login HTTP/1.1\r\n\r\n`, 400],
      ['encoded slash', 'GET /api%2fsettings HTTP/1.1\r\nHost: localhost\r\n\r\n', 404],
    ];
    for (const [name, request, status] of cases) {
      const r = await exchange(p.port, request, '');
      assert.match(r, new RegExp(`^HTTP/1\\.1 ${status} `), name);
    }
  } finally {
    await p.stop();
  }
});

test("the transport's own refusals count in the replies by status class", { timeout: 30000 }, async () => {
  const p = await startPlugin();
  const clients = [];
  try {
    const classes = async () => {
      const text = (await get(p.url, '/metrics')).text;
      const n = (c) => Number((new RegExp(`orvane_http_replies_total\\{class="${c}"\\} (\\d+)`).exec(text) || [0, 0])[1]);
      return { c4: n('4xx'), c5: n('5xx') };
    };
    const before = await classes();
    const refusals = [
      ['GET /x HTTP/1.1\r\nHost: x\r\n' + 'X:\r\n'.repeat(101) + '\r\n', / 431 /],
      ['POST /handler HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n', / 413 /],
      ['NOT A REQUEST\r\n\r\n', / 400 /],
    ];
    for (const [request, status] of refusals) {
      const c = rawClient(p.port);
      clients.push(c);
      c.write(request);
      await waitFor(`${status} answered`, () => status.test(c.text));
    }
    const after = await classes();
    assert.deepEqual({ c4: after.c4 - before.c4, c5: after.c5 - before.c5 }, { c4: 3, c5: 0 });
  } finally {
    for (const c of clients) c.s.destroy();
    await p.stop();
  }
});
