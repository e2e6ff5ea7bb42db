// Shared helpers of the black-box tests: start the real executable in a
// temporary directory with a chosen environment, wait for it to listen, speak
// HTTP to it, and stop it. Also the safety net of every test file that imports
// it: plugins and temporary directories still around when the file's tests end
// are released, and a file that runs past its time limit fails naming the
// tests still running instead of hanging the run.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { after, beforeEach, afterEach } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const binary = process.env.ORVANE_BINARY || path.join(repoRoot, 'build', 'orvane-plugin');
// The version the build gives the executable and the package.
export const projectVersion = () =>
  /project\(orvane_plugin VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(repoRoot, 'CMakeLists.txt'), 'utf8'))[1];

// ---- Release of what the tests start --------------------------------------

const liveProcs = new Set(); // plugin processes not yet exited
const tempDirs = new Set(); // directories made by tempDir() and not yet removed

function releaseAllNow() {
  for (const proc of liveProcs) {
    try { proc.kill('SIGKILL'); } catch { /* already gone */ }
  }
  for (const dir of tempDirs) {
    // A directory a test left unremovable (a mount inside it) is left behind
    // rather than failing the file.
    try { fs.rmSync(dir, { recursive: true, force: true }); } catch { /* left behind */ }
  }
  tempDirs.clear();
}

// Whatever way the process ends (the runner's --test-force-exit, the time
// limit below, a SIGTERM from the runner's own time-out), no plugin outlives
// it. Chromium started by playwright is closed by playwright's own exit hook.
process.on('exit', releaseAllNow);
process.once('SIGTERM', () => { releaseAllNow(); process.exit(143); });

// Only inside a test file: helper scripts that import this module (such as
// tests/fixtures/netns-kill.mjs) must not start a test harness of their own.
if (/\.test\.m?js$/.test(process.argv[1] || '')) {
  after(async () => {
    await Promise.all([...liveProcs].map((proc) => stopProc(proc)));
    releaseAllNow();
  });

  // Wall-clock limit of one test file, in seconds (ORVANE_TEST_FILE_SECONDS,
  // default 300). Per-test time-outs name a hung test; this catches the rest
  // (a hung hook, a test without a time-out) and names what was running.
  const running = new Set();
  beforeEach((t) => { running.add(t.name); });
  afterEach((t) => { running.delete(t.name); });
  const limit = Number(process.env.ORVANE_TEST_FILE_SECONDS) || 300;
  setTimeout(() => {
    const names = running.size ? [...running].map((n) => JSON.stringify(n)).join(', ') : '(a hook, no test)';
    process.stderr.write(`${path.basename(process.argv[1])}: time limit of ${limit} s reached; ` +
      `still running: ${names}\n`);
    process.exit(1);
  }, limit * 1000).unref();
}

async function stopProc(proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    const exited = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGKILL');
    await exited;
  }
}

// A new directory under the system's temporary directory. It is removed by
// removeTempDir(), or at the latest when the test file ends.
export function tempDir(prefix = 'orvane-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

// Called from `finally` blocks, so it never throws over a test's own failure:
// a directory it cannot remove is tried again when the file ends.
export function removeTempDir(dir) {
  try {
    fs.rmSync(dir, { recursive: true, force: true });
    tempDirs.delete(dir);
  } catch { /* kept for the sweep at the end of the file */ }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Where started plugins' standard error is kept: one directory per test file.
let logDirPath;
let started = 0;
function logDir() {
  if (!logDirPath || !fs.existsSync(logDirPath)) logDirPath = tempDir('orvane-log-');
  return logDirPath;
}

// Starts the plugin. Options:
//   env: extra environment (merged over a minimal one; PORT and PLUGIN_DIR are set
//        unless given), cwd: working directory (default: a new temp dir),
//   exe: path of the executable to run (for tests that copy it elsewhere).
// Resolves to { proc, port, url, dir, pluginDir, stderr(), stop(), close(), waitExit() }.
// A plugin still running when its test file ends is stopped then.
export async function startPlugin(opts = {}) {
  const dir = opts.cwd || tempDir();
  const pluginDir = opts.pluginDir || path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir, { recursive: true });
  const port = opts.port || (await freePort());
  const env = {
    PATH: process.env.PATH,
    TZ: process.env.TZ || 'UTC',
    // Sanitizer builds write their reports where the test command looks for them.
    ASAN_OPTIONS: process.env.ASAN_OPTIONS,
    UBSAN_OPTIONS: process.env.UBSAN_OPTIONS,
    TSAN_OPTIONS: process.env.TSAN_OPTIONS,
    PORT: String(port),
    PLUGIN_DIR: pluginDir,
    ...(opts.env || {}),
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  // Standard error goes to a file, not a pipe: a line the plugin wrote before
  // it answered a request is there to read once the answer is in, with no wait
  // for a pipe's data event that may come later than the reply.
  const logFile = path.join(logDir(), `plugin-${++started}.log`);
  const logFd = fs.openSync(logFile, 'w');
  let proc;
  try {
    proc = spawn(opts.exe || binary, [], { cwd: dir, env, stdio: ['ignore', 'ignore', logFd] });
  } finally {
    fs.closeSync(logFd);
  }
  liveProcs.add(proc);
  let spawnError = '';
  let lastRead = '';
  const err = () => {
    try { lastRead = fs.readFileSync(logFile, 'utf8'); } catch { /* removed with its directory: the last text read */ }
    return lastRead + spawnError;
  };
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    liveProcs.delete(proc);
    resolve({ code, signal });
  }));
  // A spawn failure (a missing executable) ends the handle as an exit would.
  proc.on('error', (e) => { spawnError += `spawn failed: ${e.message}\n`; liveProcs.delete(proc); });
  const handle = {
    proc, port, dir, pluginDir,
    url: `http://127.0.0.1:${port}`,
    stderr: err,
    waitExit: () => exited,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      if (proc.pid !== undefined) await exited;
    },
    // stop(), then remove the directory startPlugin made (never one given as cwd).
    async close() {
      await handle.stop();
      if (!opts.cwd) removeTempDir(dir);
    },
  };
  if (opts.waitListen === false) return handle;
  // Started means the banner is written: the port accepts connections a moment
  // before the banner's lines reach standard error, so a test that reads them
  // right after a connect could see none (a slow sanitizer build shows it).
  const deadline = Date.now() + 10000;
  for (;;) {
    if (proc.exitCode !== null || proc.pid === undefined) throw new Error(`plugin exited early (${proc.exitCode}): ${err()}`);
    if (bannerWritten(err()) && (await canConnect(port))) return handle;
    if (Date.now() > deadline) { await handle.stop(); throw new Error(`plugin did not start: ${err()}`); }
    await sleep(20);
  }
}

// The banner's last line. A line starts with the date and time, or under the
// journal with its priority.
const BANNER_END = /^(\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d |<\d>)Version: .*\n/m;
function bannerWritten(stderr) { return BANNER_END.test(stderr); }

// The sockets a process holds open (listening ones included).
export function openSockets(pid) {
  let n = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try { if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:')) n++; } catch { /* closed meanwhile */ }
  }
  return n;
}

// Polls `check` (which may be async) until it returns a truthy value and
// resolves to that value; fails with `what` after `ms`.
export async function waitFor(what, check, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${typeof what === 'function' ? what() : what}: not within ${ms} ms`);
    await sleep(10);
  }
}

// Runs the executable as a command (import, export, --help, ...) to its end:
// { code, out, err }, the output pipes read to their end first.
export function runCommand(args, env, cwd) {
  return new Promise((resolve) => {
    const p = spawn(binary, args, { env: { PATH: process.env.PATH, TZ: 'UTC', ...env }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    p.on('close', (code) => resolve({ code, out, err }));
  });
}

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Waits until the plugin's standard error contains `text` (or a regexp or predicate matches).
export async function waitForStderr(handle, text, ms = 5000) {
  const deadline = Date.now() + ms;
  const hit = () => {
    if (typeof text === 'function') return text(handle.stderr());
    return text instanceof RegExp ? text.test(handle.stderr()) : handle.stderr().includes(text);
  };
  while (!hit()) {
    if (Date.now() > deadline) throw new Error(`stderr never showed ${text}: ${handle.stderr()}`);
    await sleep(20);
  }
}

// Stderr lines without their "YYYY/MM/DD HH:MM:SS " prefix; banner lines pass unchanged.
export function logLines(handle) {
  return handle.stderr().split('\n').filter(Boolean).map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
}

// POST JSON (a string is sent as is) and return { status, headers, text, json }.
export async function post(base, p, body, headers = {}) {
  const res = await fetch(base + p, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
    redirect: 'manual',
  });
  return read(res);
}

export async function get(base, p, opts = {}) {
  const res = await fetch(base + p, { redirect: 'manual', ...opts });
  return read(res);
}

async function read(res) {
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, headers: res.headers, text, json };
}

// A hook call as frps makes it.
export function hookBody(proxyName, op = 'NewUserConn') {
  return JSON.stringify({
    version: '0.1.0', op,
    content: { user: { user: '', metas: null, run_id: '7f3a9c2e1b4d5a6f' }, proxy_name: proxyName,
      proxy_type: 'tcp', remote_addr: '203.0.113.7:51234' },
  });
}
export async function hook(base, proxyName, op = 'NewUserConn') {
  return post(base, `/handler?version=0.1.0&op=${encodeURIComponent(op)}`, hookBody(proxyName, op),
    { 'X-Frp-Reqid': 'abc123' });
}

// A throw-away self-signed P-256 certificate for 127.0.0.1 in `dir`, made by
// openssl; returns the TLS_CERT_FILE and TLS_KEY_FILE settings for it.
export function selfSignedTls(dir) {
  const cert = path.join(dir, 'tls.pem');
  const key = path.join(dir, 'tls.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  return { TLS_CERT_FILE: cert, TLS_KEY_FILE: key };
}

// The bytes of a ClientHello as Node's TLS client sends it, caught by a plain
// TCP server that never answers.
export async function clientHello() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const caught = new Promise((resolve) => server.once('connection', (s) => s.once('data', (d) => { s.destroy(); resolve(d); })));
    const c = tls.connect({ host: '127.0.0.1', port: server.address().port, rejectUnauthorized: false });
    c.on('error', () => {});
    const hello = await caught;
    c.destroy();
    return hello;
  } finally {
    server.close();
  }
}

// A hook call over https, certificate unchecked; resolves to { status, text }.
export function hookOverTls(port, name) {
  return new Promise((resolve, reject) => {
    const body = hookBody(name);
    const req = https.request({ host: '127.0.0.1', port, path: '/handler?op=NewUserConn', method: 'POST', agent: false,
      rejectUnauthorized: false, headers: { 'Content-Type': 'application/json', 'Content-Length': body.length } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('hook call over TLS timed out')));
    req.end(body);
  });
}

// A page as the plugin served it, split into the page's own text and the
// language data the server puts before </head> (its language, the languages
// it has and the chosen one's translations; null when there is none).
export function splitLanguageData(html) {
  const m = /<script id="orvane-lang" type="application\/json">([^<]*)<\/script>\n/.exec(html);
  if (!m) return { page: html, data: null };
  return { page: html.slice(0, m.index) + html.slice(m.index + m[0].length), data: JSON.parse(m[1]) };
}
