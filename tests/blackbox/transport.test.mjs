// The transport of the real executable under clients that do not play along:
// pipelining clients that never read their replies, the time limits of idle,
// unfinished and unread connections (shortened through ORVANE_TEST_TIME_LIMITS),
// and the HTTP/1.1 rules as a client on a socket meets them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { startPlugin, hook, get, sleep } from './lib.mjs';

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
  // Under AddressSanitizer freed blocks sit in its quarantine (256 MiB by
  // default) and count as resident: keep it small so that what is measured is
  // what the plugin holds.
  const env = process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:quarantine_size_mb=4` } : {};
  const p = await startPlugin({ env });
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
