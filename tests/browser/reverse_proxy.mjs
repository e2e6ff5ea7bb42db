// A real reverse proxy in front of the plugin for the browser tests: Debian's
// nginx (or Caddy) run as a non-daemon child with its own temporary prefix,
// configuration, logs and pid file, on ports the test chose, with a throw-away
// certificate made by openssl for the names the browser maps to 127.0.0.1.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tempDir, removeTempDir, sleep } from '../blackbox/lib.mjs';

// The name the browser uses for the console; mapped to 127.0.0.1.
export const SITE = 'ops.test';
export const BROWSER_ARGS = [`--host-resolver-rules=MAP ${SITE} 127.0.0.1, MAP rebind.test 127.0.0.1`,
  '--ignore-certificate-errors'];

// A self-signed certificate for SITE in `dir`: { cert, key }.
export function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', `/CN=${SITE}`,
    '-addext', `subjectAltName=DNS:${SITE}`, '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { cert, key };
}

// A temporary directory with a certificate and the static `pages` under www/.
function serverDir(prefix, pages) {
  const dir = tempDir(prefix);
  const { cert, key } = makeCertificate(dir);
  fs.mkdirSync(path.join(dir, 'www'));
  for (const [name, html] of Object.entries(pages)) fs.writeFileSync(path.join(dir, 'www', name), html);
  return { dir, cert, key };
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// Proxies still running when the test process ends (a time limit, a forced
// exit) get SIGTERM then, so that nginx ends its workers too.
const liveProxies = new Set();
process.on('exit', () => {
  for (const proc of liveProxies) {
    try { proc.kill('SIGTERM'); } catch { /* already gone */ }
  }
});

// Runs `argv` until all `ports` accept connections. Resolves to
// { log(), stop() }; stop() kills the child and removes `dir`.
async function runServer(name, argv, dir, ports, env = {}) {
  const proc = spawn(argv[0], argv.slice(1), { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  liveProxies.add(proc);
  const exited = new Promise((resolve) => proc.on('exit', () => { liveProxies.delete(proc); resolve(); }));
  proc.on('error', (e) => { out += `spawn failed: ${e.message}\n`; liveProxies.delete(proc); });
  const handle = {
    log: () => out,
    // SIGTERM first: nginx's master then ends its workers, which a SIGKILL
    // of the master alone would leave running.
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null && proc.pid !== undefined) {
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      removeTempDir(dir);
    },
  };
  const deadline = Date.now() + 10000;
  for (;;) {
    if (proc.exitCode !== null || proc.pid === undefined) {
      await handle.stop();
      throw new Error(`${name} exited early: ${out}`);
    }
    const up = await Promise.all(ports.map(canConnect));
    if (up.every(Boolean)) return handle;
    if (Date.now() > deadline) {
      await handle.stop();
      throw new Error(`${name} did not listen: ${out}`);
    }
    await sleep(50);
  }
}

// nginx with https on `port` serving `location` (the text of one or more
// location blocks), and on `attackPort` https serving the files of `pages`
// ({ name: html }) as another origin of the same site.
export async function startNginx({ port, attackPort, locations, pages = {} }) {
  const { dir, cert, key } = serverDir('orvane-nginx-', pages);
  const conf = `
${process.getuid?.() === 0 ? 'user root;' : ''}
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 128; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  types { text/html html; }
  ssl_certificate ${cert};
  ssl_certificate_key ${key};
  server {
    listen 127.0.0.1:${port} ssl;
    server_name ${SITE};
${locations}
  }
  server {
    listen 127.0.0.1:${attackPort} ssl;
    server_name ${SITE};
    root ${dir}/www;
  }
}
`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const nginx = process.env.NGINX_PATH || '/usr/sbin/nginx';
  return runServer('nginx', [nginx, '-p', dir, '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf')],
    dir, [port, attackPort]);
}

// Caddy with the same shape: `site` is the body of the site block for
// https://SITE:port (the snippet under test).
export async function startCaddy({ port, attackPort, site, pages = {} }) {
  const { dir, cert, key } = serverDir('orvane-caddy-', pages);
  const conf = `{
  admin off
  auto_https disable_redirects
  storage file_system ${dir}/data
  skip_install_trust
}
https://${SITE}:${port} {
  tls ${cert} ${key}
${site}
}
https://${SITE}:${attackPort} {
  tls ${cert} ${key}
  root * ${dir}/www
  file_server
}
`;
  fs.writeFileSync(path.join(dir, 'Caddyfile'), conf);
  const caddy = process.env.CADDY_PATH || '/usr/bin/caddy';
  return runServer('caddy', [caddy, 'run', '--config', path.join(dir, 'Caddyfile'), '--adapter', 'caddyfile'],
    dir, [port, attackPort], { HOME: dir, XDG_DATA_HOME: dir, XDG_CONFIG_HOME: dir });
}
