// The listener's own TLS against the real executable, with throw-away
// certificates made by openssl at test time: sign-in, console and hook over
// https with a certificate chain, keep-alive and pipelined requests, TLS 1.1
// and plain HTTP refused, settings that stop the start, the certificate and
// key re-read at SIGHUP (a broken pair keeps the one in use), and a handshake
// that stalls without holding up other clients.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { binary, hookBody, logLines, openSockets, startPlugin, tempDir, waitFor, waitForStderr } from './lib.mjs';

function openssl(dir, ...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A P-256 key and a certificate for 127.0.0.1 and ::1, self-signed or signed
// by `issuer` ({ cert, key } file names in `dir`). Returns the file names.
function makeCert(dir, name, issuer = null, ca = false) {
  const key = `${name}.key`;
  const cert = `${name}.pem`;
  const ext = `${name}.ext`;
  fs.writeFileSync(path.join(dir, ext), ca
    ? 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
    : 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,IP:::1\n');
  if (!issuer) {
    openssl(dir, 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', `/CN=${name}`, '-keyout', key, '-out', cert, '-addext',
      ca ? 'basicConstraints=critical,CA:TRUE' : 'subjectAltName=IP:127.0.0.1,IP:::1');
  } else {
    openssl(dir, 'req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-subj', `/CN=${name}`, '-keyout', key, '-out', `${name}.csr`);
    openssl(dir, 'x509', '-req', '-in', `${name}.csr`, '-CA', issuer.cert, '-CAkey', issuer.key,
      '-set_serial', String(crypto.randomInt(1, 1e9)), '-days', '2', '-extfile', ext, '-out', cert);
  }
  return { cert, key, pem: fs.readFileSync(path.join(dir, cert), 'utf8') };
}

function fingerprint(pem) { return new crypto.X509Certificate(pem).fingerprint256; }

// One request over https; resolves to { status, headers, text, json, socket }.
function request(port, p, { method = 'GET', body, headers = {}, ca, agent, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host, port, path: p, method, agent, ca, rejectUnauthorized: ca !== undefined,
      headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json, socket: res.socket });
      });
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error(`no reply to ${method} ${p}`)));
    req.end(body);
  });
}

function hookCall(port, name, opts) {
  return request(port, '/handler?version=0.1.0&op=NewUserConn', { method: 'POST', body: hookBody(name), ...opts });
}

// The handshake alone: resolves to the peer's certificate and protocol, or the error.
function handshake(port, options = {}) {
  return new Promise((resolve) => {
    const s = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, ...options });
    const done = (r) => { s.destroy(); resolve(r); };
    s.once('secureConnect', () => done({ protocol: s.getProtocol(), cert: s.getPeerX509Certificate() }));
    s.once('error', (error) => done({ error }));
    s.setTimeout(5000, () => done({ error: new Error('handshake timed out') }));
  });
}

async function startTls(dir, pair, env = {}) {
  return startPlugin({
    env: { TLS_CERT_FILE: path.join(dir, pair.cert), TLS_KEY_FILE: path.join(dir, pair.key), ...env },
  });
}

test('https: sign-in, console and hook over TLS with a certificate chain, keep-alive and pipelining', async () => {
  const dir = tempDir();
  // root -> intermediate -> server; the file holds the server's certificate
  // and the intermediate, the client trusts only the root.
  const root = makeCert(dir, 'root', null, true);
  const mid = makeCert(dir, 'intermediate', root, true);
  const leaf = makeCert(dir, 'server', mid);
  fs.writeFileSync(path.join(dir, 'chain.pem'), leaf.pem + mid.pem);
  const p = await startTls(dir, { cert: 'chain.pem', key: leaf.key },
    { PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'secret pw' });
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
  const ca = root.pem;
  try {
    const banner = logLines(p);
    assert.equal(banner[1], `Web UI: https://0.0.0.0:${p.port}`);
    assert.equal(banner[2], `TLS certificate from: ${path.join(dir, 'chain.pem')}`);

    const signIn = await request(p.port, '/api/login', {
      method: 'POST', body: JSON.stringify({ username: 'op', password: 'secret pw' }), ca, agent,
    });
    assert.equal(signIn.status, 200, signIn.text);
    const cookie = signIn.headers['set-cookie'][0].split(';')[0];
    assert.match(cookie, /^frp_plugin_sid=/);
    // The browser used https: the session cookie is never sent over plain http.
    assert.ok(signIn.headers['set-cookie'][0].split(';').some((a) => a.trim() === 'Secure'), signIn.headers['set-cookie'][0]);
    const add = await request(p.port, '/api/add', { method: 'POST', body: '{"name":"web"}', headers: { Cookie: cookie }, ca, agent });
    assert.deepEqual(add.json, { ok: true });
    // The control page is larger than one TLS record.
    const page = await request(p.port, '/', { headers: { Cookie: cookie }, ca, agent });
    assert.equal(page.status, 200);
    assert.ok(page.text.length > 16384 && page.text.trimEnd().endsWith('</html>'), `page of ${page.text.length} bytes`);
    assert.equal(Buffer.byteLength(page.text), Number(page.headers['content-length']));

    const sockets = new Set();
    for (const [name, reason] of [['web', 'Proxy Blocked'], ['other', undefined], ['web', 'Proxy Blocked']]) {
      const r = await hookCall(p.port, name, { ca, agent });
      assert.equal(r.status, 200);
      assert.equal(r.json.reject_reason, reason, r.text);
      sockets.add(r.socket);
    }
    assert.equal(sockets.size, 1, 'the hook calls shared one kept-alive connection');
    assert.equal(signIn.socket, page.socket);

    // Three requests in one write: the later ones wait decrypted in the session.
    const body = hookBody('web');
    const one = `POST /handler?op=NewProxy HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    const replies = await new Promise((resolve, reject) => {
      const s = tls.connect({ host: '127.0.0.1', port: p.port, ca }, () => s.write(one + one + one));
      let data = '';
      s.on('data', (d) => {
        data += d;
        if (data.split('Proxy Blocked').length - 1 === 3) { s.destroy(); resolve(data); }
      });
      s.on('error', reject);
      s.setTimeout(5000, () => { s.destroy(); resolve(data); });
    });
    assert.equal(replies.split('HTTP/1.1 200 OK').length - 1, 3, replies);
  } finally {
    agent.destroy();
    await p.close();
  }
});

test('a reply far larger than the socket takes at once is sent whole to a client that reads slowly', async () => {
  const dir = tempDir();
  const pair = makeCert(dir, 'server');
  const names = Array.from({ length: 800000 }, (_, i) => `proxy-name-${String(i).padStart(7, '0')}`);
  fs.writeFileSync(path.join(dir, 'blocked_proxies.json'), JSON.stringify({ names }));
  fs.mkdirSync(path.join(dir, 'plugin'));
  const p = await startPlugin({
    cwd: dir,
    env: { TLS_CERT_FILE: path.join(dir, pair.cert), TLS_KEY_FILE: path.join(dir, pair.key) },
  });
  try {
    // The client stops reading for a while: the plugin's writes meet a full
    // socket and go on when it drains.
    const text = await new Promise((resolve, reject) => {
      const req = https.get({ host: '127.0.0.1', port: p.port, path: '/api/list', rejectUnauthorized: false }, (res) => {
        const chunks = [];
        res.pause();
        setTimeout(() => res.resume(), 500);
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      });
      req.on('error', reject);
      req.setTimeout(15000, () => req.destroy(new Error('no whole reply')));
    });
    assert.ok(text.length > 16 * 1024 * 1024, `reply of ${text.length} bytes`);
    assert.deepEqual(JSON.parse(text).names, names);
  } finally {
    await p.close();
  }
});

test('TLS 1.2 and 1.3 only; plain HTTP on the TLS port is refused', async () => {
  const dir = tempDir();
  const pair = makeCert(dir, 'server');
  const p = await startTls(dir, pair);
  try {
    // The same client offers TLS 1.1 (its own floor lowered): the server's
    // protocol_version alert refuses it; offering up to 1.2 it connects.
    const old = { minVersion: 'TLSv1', ciphers: 'DEFAULT@SECLEVEL=0' };
    const r11 = await handshake(p.port, { ...old, maxVersion: 'TLSv1.1' });
    assert.equal(r11.error?.code, 'ERR_SSL_TLSV1_ALERT_PROTOCOL_VERSION', String(r11.error));
    assert.equal((await handshake(p.port, { ...old, maxVersion: 'TLSv1.2' })).protocol, 'TLSv1.2');
    assert.equal((await handshake(p.port)).protocol, 'TLSv1.3');

    const plain = await new Promise((resolve) => {
      const s = net.connect(p.port, '127.0.0.1', () => s.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n'));
      let data = '';
      s.on('data', (d) => { data += d; });
      s.on('error', () => {});
      s.on('close', () => resolve(data));
      s.setTimeout(3000, () => s.destroy());
    });
    assert.match(plain, /^HTTP\/1\.1 400 Bad Request\r\n/);
    assert.match(plain, /plain HTTP request sent to the HTTPS port/);
    assert.equal((await hookCall(p.port, 'x', {})).status, 200, 'still serving');
  } finally {
    await p.close();
  }
});

test('TLS settings that cannot be used stop the start with one line and status 1', async () => {
  const dir = tempDir();
  const a = makeCert(dir, 'a');
  const b = makeCert(dir, 'b');
  fs.writeFileSync(path.join(dir, 'garbage.pem'), 'not a certificate\n');
  // A passphrase would be asked for on the terminal: refused instead.
  openssl(dir, 'pkey', '-in', a.key, '-aes256', '-passout', 'pass:secret', '-out', 'encrypted.key');
  const f = (n) => path.join(dir, n);
  // A FIFO that no one writes would hold an open for good.
  execFileSync('mkfifo', [f('fifo.pem')]);
  const cases = [
    [{ TLS_CERT_FILE: f('fifo.pem'), TLS_KEY_FILE: f(a.key) },
      `[ERROR] cannot serve TLS: TLS_CERT_FILE ${f('fifo.pem')}: not a regular file`],
    [{ TLS_CERT_FILE: f(a.cert), TLS_KEY_FILE: dir },
      `[ERROR] cannot serve TLS: TLS_KEY_FILE ${dir}: not a regular file`],
    [{ TLS_CERT_FILE: f(a.cert) }, '[ERROR] TLS_CERT_FILE and TLS_KEY_FILE must be set together (both for https, neither for http)'],
    [{ TLS_KEY_FILE: f(a.key) }, '[ERROR] TLS_CERT_FILE and TLS_KEY_FILE must be set together (both for https, neither for http)'],
    [{ TLS_CERT_FILE: f('missing.pem'), TLS_KEY_FILE: f(a.key) },
      `[ERROR] cannot serve TLS: TLS_CERT_FILE ${f('missing.pem')}: No such file or directory`],
    [{ TLS_CERT_FILE: f('garbage.pem'), TLS_KEY_FILE: f(a.key) },
      `[ERROR] cannot serve TLS: TLS_CERT_FILE ${f('garbage.pem')}: no usable certificate in PEM form (no start line)`],
    [{ TLS_CERT_FILE: f(a.cert), TLS_KEY_FILE: f(a.cert) },
      `[ERROR] cannot serve TLS: TLS_KEY_FILE ${f(a.cert)}: no private key in PEM form that reads without a passphrase (unsupported)`],
    [{ TLS_CERT_FILE: f(a.cert), TLS_KEY_FILE: f('encrypted.key') },
      `[ERROR] cannot serve TLS: TLS_KEY_FILE ${f('encrypted.key')}: no private key in PEM form that reads without a passphrase (interrupted or cancelled)`],
    [{ TLS_CERT_FILE: f(a.cert), TLS_KEY_FILE: f(b.key) },
      `[ERROR] cannot serve TLS: TLS_KEY_FILE ${f(b.key)} is not the key of the certificate in ${f(a.cert)} (key values mismatch)`],
  ];
  for (const [env, line] of cases) {
    const p = await startPlugin({ env, waitListen: false });
    const { code } = await p.waitExit();
    assert.equal(code, 1, JSON.stringify(env));
    assert.deepEqual(logLines(p), [line]);
    await p.close();
  }
});

test('SIGHUP: a broken pair keeps the one in use with a log line, a new valid pair is served', async () => {
  const dir = tempDir();
  const a = makeCert(dir, 'a');
  const b = makeCert(dir, 'b');
  const c = makeCert(dir, 'c');
  const certFile = path.join(dir, 'cert.pem');
  const keyFile = path.join(dir, 'key.pem');
  fs.copyFileSync(path.join(dir, a.cert), certFile);
  fs.copyFileSync(path.join(dir, a.key), keyFile);
  const p = await startTls(dir, { cert: 'cert.pem', key: 'key.pem' });
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    assert.equal((await handshake(p.port)).cert.fingerprint256, fingerprint(a.pem));
    // A connection opened with the old pair outlives the reloads.
    const first = await hookCall(p.port, 'x', { agent });
    assert.equal(first.status, 200);

    let reloads = 0;
    const hangUp = async (expect) => {
      reloads++;
      p.proc.kill('SIGHUP');
      const tlsLines = () => logLines(p).filter((l) => /^(\[WARN\] )?SIGHUP: TLS/.test(l));
      await waitForStderr(p, () => tlsLines().length === reloads);
      const line = tlsLines().at(-1);
      assert.equal(line, expect);
    };
    const kept = (why) => `[WARN] SIGHUP: TLS certificate and key not reloaded, the ones in use stay: ${why}`;
    const broken = [
      ['a certificate file that is not PEM', () => fs.writeFileSync(certFile, 'garbage\n'),
        kept(`TLS_CERT_FILE ${certFile}: no usable certificate in PEM form (no start line)`)],
      ['a new certificate with the old key', () => fs.copyFileSync(path.join(dir, b.cert), certFile),
        kept(`TLS_KEY_FILE ${keyFile} is not the key of the certificate in ${certFile} (key values mismatch)`)],
      ['the key file gone', () => fs.rmSync(keyFile), kept(`TLS_KEY_FILE ${keyFile}: No such file or directory`)],
    ];
    for (const [what, breakIt, line] of broken) {
      breakIt();
      await hangUp(line);
      assert.equal((await handshake(p.port)).cert.fingerprint256, fingerprint(a.pem), what);
      assert.equal((await hookCall(p.port, 'x', {})).status, 200, what);
    }

    for (const pair of [b, c]) {
      fs.copyFileSync(path.join(dir, pair.cert), certFile);
      fs.copyFileSync(path.join(dir, pair.key), keyFile);
      await hangUp(`SIGHUP: TLS certificate and key reloaded from ${certFile} and ${keyFile}`);
      assert.equal((await handshake(p.port)).cert.fingerprint256, fingerprint(pair.pem));
    }
    const again = await hookCall(p.port, 'x', { agent });
    assert.equal(again.status, 200);
    assert.equal(again.socket, first.socket, 'the connection made before the reloads still serves');
  } finally {
    agent.destroy();
    await p.close();
  }
});

test('a handshake that stalls holds up no one', async () => {
  const dir = tempDir();
  const pair = makeCert(dir, 'server');
  // One core, so one I/O thread serves every connection.
  const wrapper = path.join(dir, 'one-core.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c 0 ${binary}\n`, { mode: 0o755 });
  const p = await startPlugin({
    exe: wrapper,
    env: { TLS_CERT_FILE: path.join(dir, pair.cert), TLS_KEY_FILE: path.join(dir, pair.key) },
  });
  const stalled = [];
  try {
    const before = openSockets(p.proc.pid);
    // Half a ClientHello record, then silence.
    for (let i = 0; i < 20; i++) {
      const s = net.connect(p.port, '127.0.0.1', () => s.write(Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00])));
      s.on('error', () => {});
      stalled.push(s);
    }
    await waitFor('the stalled handshakes accepted', () => openSockets(p.proc.pid) >= before + 20);
    for (let i = 0; i < 10; i++) {
      const started = Date.now();
      assert.equal((await hookCall(p.port, 'x', {})).status, 200);
      assert.ok(Date.now() - started < 1000, 'answered promptly');
    }
    assert.ok(stalled.every((s) => !s.destroyed), 'the stalled handshakes are still open');
  } finally {
    for (const s of stalled) s.destroy();
    await p.close();
  }
});
