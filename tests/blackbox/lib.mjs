// Shared helpers of the black-box tests: start the real executable in a
// temporary directory with a chosen environment, wait for it to listen, speak
// HTTP to it, and stop it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const binary = process.env.ORVANE_BINARY || path.join(repoRoot, 'build', 'orvane-plugin');

export function tempDir(prefix = 'orvane-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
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

// Starts the plugin. Options:
//   env: extra environment (merged over a minimal one; PORT and PLUGIN_DIR are set
//        unless given), cwd: working directory (default: a new temp dir),
//   exe: path of the executable to run (for tests that copy it elsewhere).
// Resolves to { proc, port, url, dir, pluginDir, stderr(), stop(), waitExit() }.
export async function startPlugin(opts = {}) {
  const dir = opts.cwd || tempDir();
  const pluginDir = opts.pluginDir || path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir, { recursive: true });
  const port = opts.port || (await freePort());
  const env = {
    PATH: process.env.PATH,
    TZ: process.env.TZ || 'UTC',
    PORT: String(port),
    PLUGIN_DIR: pluginDir,
    ...(opts.env || {}),
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const proc = spawn(opts.exe || binary, [], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d.toString(); });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const handle = {
    proc, port, dir, pluginDir,
    url: `http://127.0.0.1:${port}`,
    stderr: () => err,
    waitExit: () => exited,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
  if (opts.waitListen === false) return handle;
  const deadline = Date.now() + 10000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`plugin exited early (${proc.exitCode}): ${err}`);
    if (await canConnect(port)) return handle;
    if (Date.now() > deadline) { await handle.stop(); throw new Error(`plugin did not listen: ${err}`); }
    await sleep(20);
  }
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
