// The Debian package built by scripts/package.sh: control fields, contents,
// the environment file against the README's settings, the copyright file, the
// systemd unit (systemd-analyze verify), the maintainer scripts in a private
// mount namespace, a real kill by the packaged executable inside a recreation
// of the unit's sandbox, and the packaged executable's start-up from an
// unpacked root. scripts/test.sh builds the package first; without it every
// test here is skipped with the reason.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { repoRoot, startPlugin, tempDir, hook, get, post, sleep, logLines, projectVersion } from './lib.mjs';

const packageDir = path.join(repoRoot, 'build-package');

function findDeb() {
  if (process.env.ORVANE_DEB) return process.env.ORVANE_DEB;
  if (!fs.existsSync(packageDir)) return null;
  // The newest, should an older one have been left there by hand.
  const debs = fs.readdirSync(packageDir).filter((f) => /^orvane-plugin_.*\.deb$/.test(f))
    .map((f) => path.join(packageDir, f))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return debs[0] || null;
}

const deb = findDeb();
const notBuilt = deb ? false : 'the .deb was not built (run scripts/package.sh; scripts/test.sh does)';

function run(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
}

let root; // the package unpacked with dpkg-deb -x
before(() => {
  if (notBuilt) return;
  root = tempDir('orvane-deb-');
  run('dpkg-deb', ['-x', deb, root]);
});
after(() => { if (root) fs.rmSync(root, { recursive: true, force: true }); });

test('control fields, file name and maintainer scripts', { skip: notBuilt }, () => {
  const field = (name) => run('dpkg-deb', ['-f', deb, name]).trim();
  const arch = run('dpkg', ['--print-architecture']).trim();
  assert.equal(field('Package'), 'orvane-plugin');
  assert.equal(field('Version'), projectVersion());
  assert.equal(field('Architecture'), arch);
  assert.equal(path.basename(deb), `orvane-plugin_${projectVersion()}_${arch}.deb`);

  const depends = field('Depends').split(/,\s*/).map((d) => d.split(/[\s(]/)[0]);
  // iptables by hand; the libraries from dpkg-shlibdeps.
  for (const pkg of ['iptables', 'libcurl4', 'libc6', 'libstdc++6', 'libboost-json1.81.0', 'libboost-url1.81.0']) {
    assert.ok(depends.includes(pkg), `Depends lacks ${pkg}: ${field('Depends')}`);
  }
  assert.ok(field('Maintainer').length > 0);
  assert.ok(field('Description').length > 0);

  // The changelog's newest entry is this version.
  const changelog = zlib.gunzipSync(fs.readFileSync(path.join(root, 'usr/share/doc/orvane-plugin/changelog.gz'))).toString();
  assert.equal(changelog.split('\n')[0].split(' ').slice(0, 2).join(' '), `orvane-plugin (${projectVersion()})`);

  assert.equal(run('dpkg-deb', ['-I', deb, 'conffiles']), '/etc/default/orvane-plugin\n');
  const info = run('dpkg-deb', ['-I', deb]);
  for (const script of ['postinst', 'prerm', 'postrm']) {
    assert.match(info, new RegExp(`\\s\\*\\s+${script}\\s+#!/bin/sh`), `${script} missing or not executable:\n${info}`);
  }
});

test('contents: paths, modes and owners', { skip: notBuilt }, () => {
  const entries = new Map();
  for (const line of run('dpkg-deb', ['-c', deb]).split('\n').filter(Boolean)) {
    const [mode, owner, , , , p] = line.split(/\s+/);
    entries.set(p.replace(/^\.\//, '/').replace(/\/$/, '') || '/', { mode, owner });
  }
  const expected = [
    ['/usr/sbin/orvane-plugin', '-rwxr-xr-x'],
    ['/lib/systemd/system/orvane-plugin.service', '-rw-r--r--'],
    // May hold passwords.
    ['/etc/default/orvane-plugin', '-rw-------'],
    ['/usr/lib/tmpfiles.d/orvane-plugin.conf', '-rw-r--r--'],
    ['/usr/share/doc/orvane-plugin/copyright', '-rw-r--r--'],
    ['/usr/share/doc/orvane-plugin/changelog.gz', '-rw-r--r--'],
    ['/usr/share/man/man8/orvane-plugin.8.gz', '-rw-r--r--'],
    ['/usr/share/bash-completion/completions/orvane-plugin', '-rw-r--r--'],
    ['/usr/share/lintian/overrides/orvane-plugin', '-rw-r--r--'],
  ];
  for (const [p, mode] of expected) {
    assert.ok(entries.has(p), `${p} is not in the package`);
    assert.equal(entries.get(p).mode, mode, p);
  }
  for (const [p, e] of entries) {
    assert.equal(e.owner, 'root/root', p);
    // The data directories are made by postinst, never shipped: /usr/local
    // belongs to the administrator and dpkg would delete an empty /var/lib one.
    assert.ok(!p.startsWith('/usr/local') && !p.startsWith('/var'), `${p} must not be shipped`);
  }
  const files = [...entries].filter(([, e]) => e.mode.startsWith('-')).map(([p]) => p);
  assert.deepEqual(files.filter((p) => /bin\//.test(p)), ['/usr/sbin/orvane-plugin']);

  const kind = run('file', ['-b', path.join(root, 'usr/sbin/orvane-plugin')]);
  assert.match(kind, /^ELF .* executable|^ELF .*pie executable/, kind);
  assert.match(kind, /, stripped/, kind);
});

test('manual page: renders without warnings, with its sections and every README setting', { skip: notBuilt }, () => {
  const page = path.join(root, 'usr/share/man/man8/orvane-plugin.8.gz');
  const r = spawnSync('man', ['--warnings', '-l', '-Tutf8', page], { encoding: 'utf8', env: { ...process.env, MANWIDTH: '80' } });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '', 'groff warnings');
  const text = r.stdout.replace(/.\x08/g, '');
  for (const section of ['NAME', 'SYNOPSIS', 'ENVIRONMENT', 'FILES', 'SIGNALS', 'EXIT STATUS']) {
    assert.match(text, new RegExp(`^${section}$`, 'm'), section);
  }
  const readme = fs.readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  for (const [, name] of readme.matchAll(/^\| `([A-Z_]+)` \|/gm)) assert.ok(text.includes(name), `${name} not in the manual page`);
});

test('environment file: every README setting, commented out, with its default', { skip: notBuilt }, () => {
  const readme = fs.readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  const settings = [...readme.matchAll(/^\| `([A-Z_]+)` \| [^|]+ \| ([^|]+) \|/gm)].map(([, name, def]) => {
    const quoted = /^`(.*)`$/.exec(def.trim());
    return [name, quoted ? quoted[1] : ''];
  });
  assert.ok(settings.length >= 9, `README settings table not found (${settings.length} rows)`);
  const env = fs.readFileSync(path.join(root, 'etc/default/orvane-plugin'), 'utf8').split('\n');
  for (const [name, def] of settings) {
    assert.ok(env.includes(`#${name}=${def}`), `#${name}=${def} missing from /etc/default/orvane-plugin`);
  }
  const active = env.filter((l) => l.trim() && !l.trim().startsWith('#'));
  assert.deepEqual(active, [], 'nothing is set by default');
});

test('copyright file names every licence that ships', { skip: notBuilt }, () => {
  const text = fs.readFileSync(path.join(root, 'usr/share/doc/orvane-plugin/copyright'), 'utf8');
  assert.match(text, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/$/m);
  for (const stanza of ['License: OFL-1.1', 'License: MIT', 'License: BSL-1.0']) {
    assert.ok(text.split('\n').includes(stanza), `no "${stanza}" paragraph`);
  }
  // Every font that is compiled in is covered, and the OFL text is quoted whole.
  for (const font of fs.readdirSync(path.join(repoRoot, 'plugin/pages/fonts')).filter((f) => f.endsWith('.woff2'))) {
    assert.ok(text.includes(`plugin/pages/fonts/${font}`), `${font} not covered`);
  }
  assert.ok(text.includes(' SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007'));
  assert.ok(text.includes(' OTHER DEALINGS IN THE FONT SOFTWARE.'));
  // The icons' notice names the holder the page names.
  const page = fs.readFileSync(path.join(repoRoot, 'plugin/pages/index.html'), 'utf8');
  const holder = /MIT licence, Copyright \(c\) [0-9-]+ ([^).]+)/.exec(page)[1];
  assert.ok(text.includes(`Copyright (c) 2013-2023 ${holder}`), holder);
  // Continuation lines only: nothing in a paragraph may start at column 0
  // unless it is a field, and blank lines only separate paragraphs.
  for (const line of text.split('\n')) {
    assert.ok(line === '' || /^[A-Z][A-Za-z-]*:/.test(line) || line.startsWith(' '), `bad line: ${line}`);
  }
});

function unitOf(rootDir) {
  return fs.readFileSync(path.join(rootDir, 'lib/systemd/system/orvane-plugin.service'), 'utf8');
}
function directives(unit) {
  const m = new Map();
  for (const line of unit.split('\n')) {
    const kv = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (kv) m.set(kv[1], [...(m.get(kv[1]) || []), kv[2]]);
  }
  return m;
}

test('unit: systemd-analyze verify finds nothing to report', { skip: notBuilt }, () => {
  // ExecStart must exist for verify; point it at the unpacked executable.
  const dir = tempDir('orvane-unit-');
  try {
    const exe = path.join(root, 'usr/sbin/orvane-plugin');
    const unit = unitOf(root);
    assert.ok(unit.includes('\nExecStart=/usr/sbin/orvane-plugin\n'));
    const copy = path.join(dir, 'orvane-plugin.service');
    fs.writeFileSync(copy, unit.replace(/^ExecStart=.*$/m, `ExecStart=${exe}`));
    // verify also looks up the Documentation= manual page: the unpacked one.
    const manEnv = { ...process.env, MANPATH: path.join(root, 'usr/share/man') };
    const r = spawnSync('systemd-analyze', ['verify', copy], { encoding: 'utf8', timeout: 60000, env: manEnv });
    assert.equal(r.error, undefined, 'systemd-analyze is missing (package systemd)');
    // verify exits 0 on unknown keys and unparsable values and only prints
    // them, so any output fails the test.
    assert.equal(`${r.stdout}${r.stderr}`.trim(), '');
    assert.equal(r.status, 0);

    // And it does catch a broken line in this unit.
    fs.writeFileSync(copy, unit.replace(/^ExecStart=.*$/m, `ExecStart=${exe}`).replace(/^(RestrictAddressFamilies=.*)AF_NETLINK/m, '$1AF_NETLNK'));
    const bad = spawnSync('systemd-analyze', ['verify', copy], { encoding: 'utf8', timeout: 60000, env: manEnv });
    assert.match(`${bad.stdout}${bad.stderr}`, /AF_NETLNK/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('unit: service settings and hardening', { skip: notBuilt }, () => {
  const d = directives(unitOf(root));
  const expected = {
    Type: 'notify',
    EnvironmentFile: '-/etc/default/orvane-plugin',
    WorkingDirectory: '/var/lib/orvane-plugin',
    Restart: 'on-failure',
    ExecReload: '/bin/kill -HUP $MAINPID',
    NoNewPrivileges: 'yes',
    ProtectSystem: 'strict',
    ProtectHome: 'yes',
    PrivateTmp: 'yes',
    CapabilityBoundingSet: 'CAP_NET_ADMIN CAP_NET_RAW',
    RestrictAddressFamilies: 'AF_INET AF_INET6 AF_UNIX AF_NETLINK',
    SystemCallFilter: '@system-service',
    WantedBy: 'multi-user.target',
    Documentation: 'man:orvane-plugin(8) file:/usr/share/doc/orvane-plugin/README.md',
  };
  for (const [key, value] of Object.entries(expected)) assert.deepEqual(d.get(key), [value], key);

  // Everything the service writes is writable under ProtectSystem=strict: the
  // working directory, the default PLUGIN_DIR of the environment file, and
  // the iptables lock, which the tmpfiles entry creates.
  const rw = d.get('ReadWritePaths').join(' ').split(/\s+/);
  const envDefault = /^#PLUGIN_DIR=(.*)$/m.exec(fs.readFileSync(path.join(root, 'etc/default/orvane-plugin'), 'utf8'))[1];
  for (const p of [d.get('WorkingDirectory')[0], envDefault, '-/run/xtables.lock']) {
    assert.ok(rw.includes(p), `ReadWritePaths lacks ${p}`);
  }
  const tmpfiles = fs.readFileSync(path.join(root, 'usr/lib/tmpfiles.d/orvane-plugin.conf'), 'utf8');
  assert.match(tmpfiles, /^f \/run\/xtables\.lock 0600 root root -$/m);
  // The postinst makes exactly the two writable directories.
  const postinst = run('dpkg-deb', ['-I', deb, 'postinst']);
  for (const p of [envDefault, d.get('WorkingDirectory')[0]]) {
    assert.ok(postinst.includes(`install -d -m 0750 -o root -g root ${p}`), `postinst does not create ${p}`);
  }
});

test('maintainer scripts: install, upgrade, remove, purge', { skip: notBuilt }, (t) => {
  if (process.getuid() !== 0) return t.skip('needs root: runs the scripts in a private mount namespace');
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'true'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    return t.skip(`mount namespaces unavailable: ${probe.error?.message || probe.stderr.trim()}`);
  }
  const control = tempDir('orvane-ctl-');
  const scripts = (...more) => {
    const r = spawnSync('unshare', ['-m', '--propagation', 'private',
      path.join(repoRoot, 'tests/fixtures/maintainer-scripts.sh'), path.join(control, 'DEBIAN'), root, ...more],
    { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, r.stderr);
    return { seen: new Set(r.stdout.trim().split('\n')), out: r.stdout + r.stderr };
  };
  try {
    run('dpkg-deb', ['-e', deb, path.join(control, 'DEBIAN')]);
    const { seen, out } = scripts();
    const dataDir = '/usr/local/frps/plugin';
    const workDir = '/var/lib/orvane-plugin';
    const policy = `${dataDir}/expiry_proxies.json`;
    const expected = [
      // Both directories are made 0750; the lock file the unit lists exists.
      `install ${dataDir} 750 root:root`,
      `install ${workDir} 750 root:root`,
      'install /run/xtables.lock 600 root:root',
      // An upgrade leaves the operator's mode and the policy files alone.
      `upgrade ${dataDir} 755 root:root`,
      `upgrade ${policy} 644 root:root`,
      // Removal keeps everything.
      `remove ${dataDir} 755 root:root`,
      `remove ${workDir} 750 root:root`,
      `remove ${policy} 644 root:root`,
      // Purge deletes only the empty directory.
      `purge ${policy} 644 root:root`,
      `purge ${workDir} missing`,
    ];
    for (const line of expected) assert.ok(seen.has(line), `expected "${line}" in:\n${out}`);

    // Directories that were there before the installation are the
    // operator's: purge keeps them, and removes the empty one it made.
    const before = scripts('existing');
    for (const line of [
      'install /usr/local/frps 711 root:root',
      `install ${dataDir} 750 root:root`,
      `install ${workDir} 711 root:root`,
      `purge ${dataDir} missing`,
      'purge /usr/local/frps 711 root:root',
      `purge ${workDir} 711 root:root`,
      `purge ${workDir}/.created-by-package missing`,
    ]) assert.ok(before.seen.has(line), `expected "${line}" in:\n${before.out}`);
  } finally {
    fs.rmSync(control, { recursive: true, force: true });
  }
});

// Every system call of a systemd set, expanding the nested sets.
function syscallSet(name, seen = new Set()) {
  const out = new Set();
  if (seen.has(name)) return out;
  seen.add(name);
  const lines = run('systemd-analyze', ['syscall-filter', '--no-pager', name]).split('\n').slice(1);
  for (const entry of lines.map((l) => l.trim()).filter((l) => l && !l.startsWith('#'))) {
    if (entry.startsWith('@')) for (const n of syscallSet(entry, seen)) out.add(n);
    else out.add(entry);
  }
  return out;
}

test('kill inside the unit sandbox: capabilities, read-only system, system-call filter', { skip: notBuilt }, (t) => {
  if (process.getuid() !== 0) return t.skip('needs root: network and mount namespaces, real iptables');
  const probe = spawnSync('unshare', ['-m', '-n', '--propagation', 'private', 'true'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    return t.skip(`namespaces unavailable: ${probe.error?.message || probe.stderr.trim()}`);
  }
  const py = spawnSync('/usr/bin/python3', ['-c', 'import seccomp'], { encoding: 'utf8' });
  assert.equal(py.status, 0, `python3-seccomp is missing (scripts/install-deps.sh test installs it): ${py.stderr}`);

  const dir = tempDir('orvane-sandbox-');
  try {
    // iptables-legacy in place of Debian's default iptables-nft.
    const legacy = path.join(dir, 'legacy');
    fs.mkdirSync(legacy);
    for (const name of ['iptables', 'ip6tables']) fs.symlinkSync('/usr/sbin/xtables-legacy-multi', path.join(legacy, name));
    // The packaged executable under the unit's system-call filter (or that filter less one call).
    const calls = syscallSet('@system-service');
    assert.ok(calls.has('flock') && calls.has('execve') && calls.size > 100, `odd @system-service: ${calls.size}`);
    const wrapper = (tag, list) => {
      fs.writeFileSync(path.join(dir, `${tag}.txt`), [...list].join('\n') + '\n');
      const w = path.join(dir, `${tag}-plugin`);
      fs.writeFileSync(w, `#!/bin/sh\nexec /usr/bin/python3 ${path.join(repoRoot, 'tests/fixtures/unit-seccomp.py')} ` +
        `${path.join(dir, `${tag}.txt`)} ${path.join(root, 'usr/sbin/orvane-plugin')}\n`, { mode: 0o755 });
      return w;
    };
    const filtered = wrapper('system-service', calls);
    const noFlock = wrapper('no-flock', [...calls].filter((c) => c !== 'flock'));

    const killWorked = (r) => {
      assert.equal(r.failure, undefined);
      assert.equal(r.kill.text, '{"clientIP":"127.0.0.2","ok":true}\n');
      assert.equal(r.rulesDuring.length, 2, JSON.stringify(r.rulesDuring));
      assert.deepEqual(r.during, { a: 'ECONNRESET', b: 'echoed' });
      assert.deepEqual(r.rulesAfter, ['-P INPUT ACCEPT']);
    };
    const cases = [
      { name: 'iptables-nft, as installed', lock: 'rw', exe: filtered, check: killWorked },
      { name: 'iptables-legacy, as installed', lock: 'rw', legacy: true, exe: filtered, check: killWorked },
      // Opening an existing lock file works in the read-only /run.
      { name: 'iptables-legacy, lock file not writable', lock: 'ro', legacy: true, exe: filtered, check: killWorked },
      // Why the tmpfiles entry makes the file: iptables-legacy cannot create it.
      { name: 'iptables-legacy, no lock file', lock: 'missing', legacy: true, exe: filtered,
        check: (r) => assert.match(r.skip || '', /can't open lock file \/run\/xtables\.lock: Read-only file system/) },
      // The filter is in force on the iptables child: without flock() it is killed.
      { name: 'iptables-legacy, filter without flock', lock: 'rw', legacy: true, exe: noFlock,
        check: (r) => assert.equal(r.kill?.text, '{"error":"Failed to kill (need root?)","ok":false}\n') },
    ];
    for (const c of cases) {
      const env = { ...process.env, ORVANE_BINARY: c.exe };
      if (c.legacy) env.PATH = `${legacy}:${process.env.PATH}`;
      const r = spawnSync('unshare', ['-m', '-n', '--propagation', 'private',
        path.join(repoRoot, 'tests/fixtures/unit-sandbox.sh'), c.lock,
        process.execPath, path.join(repoRoot, 'tests/fixtures/netns-kill.mjs')],
      { env, encoding: 'utf8', timeout: 60000 });
      assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
      const result = JSON.parse(r.stdout.trim().split('\n').pop());
      try {
        c.check(result);
      } catch (e) {
        e.message = `${c.name}: ${e.message}\n${r.stdout}`;
        throw e;
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Under both: the executable alone, and inside the unit's system-call and
// address-family filter (serving, the file saves and the stop included).
for (const filtered of [false, true]) {
  const title = filtered ? ', under the unit\'s system-call filter' : '';
  test(`packaged executable starts from the unpacked root, answers, saves and stops${title}`, { skip: notBuilt }, async () => {
    const cwd = tempDir('orvane-deb-run-');
    fs.writeFileSync(path.join(cwd, 'blocked_proxies.json'), '{"names": ["bad.ssh"]}\n');
    let exe = path.join(root, 'usr/sbin/orvane-plugin');
    if (filtered) {
      const py = spawnSync('/usr/bin/python3', ['-c', 'import seccomp'], { encoding: 'utf8' });
      assert.equal(py.status, 0, `python3-seccomp is missing (scripts/install-deps.sh test installs it): ${py.stderr}`);
      const list = path.join(cwd, 'syscalls.txt');
      fs.writeFileSync(list, [...syscallSet('@system-service')].join('\n') + '\n');
      const wrapper = path.join(cwd, 'filtered-plugin');
      fs.writeFileSync(wrapper, `#!/bin/sh\nexec /usr/bin/python3 ${path.join(repoRoot, 'tests/fixtures/unit-seccomp.py')} ` +
        `${list} ${exe}\n`, { mode: 0o755 });
      exe = wrapper;
    }
    let p;
    try {
      p = await startPlugin({ exe, cwd });
      const banner = logLines(p).filter((l) => !l.startsWith('[WARN] Web UI login: off'));
      assert.deepEqual(banner, [
        `frp block-by-proxy-name plugin listening on 0.0.0.0:${p.port}`,
        `Web UI: http://0.0.0.0:${p.port}`,
        `Blocked names from: ${path.join(fs.realpathSync(cwd), 'blocked_proxies.json')}`,
        `Expiry dates from: ${path.join(p.pluginDir, 'expiry_proxies.json')}`,
        `Plugin settings: ${path.join(p.pluginDir, 'plugin_settings.json')}`,
        `Version: orvane-plugin ${projectVersion()}`,
      ]);
      if (filtered) {
        const status = fs.readFileSync(`/proc/${p.proc.pid}/status`, 'utf8');
        assert.match(status, /^Seccomp:\s+2$/m, 'the filter is not in force');
      }

      const ok = await hook(p.url, 'good.ssh');
      assert.equal(ok.status, 200);
      assert.equal(ok.text, '{"reject":false,"unchange":true}\n');
      const refused = await hook(p.url, 'bad.ssh', 'NewProxy');
      assert.equal(refused.text, '{"reject":true,"reject_reason":"Proxy Blocked"}\n');
      // The pages survive stripping.
      const page = await get(p.url, '/');
      assert.equal(page.status, 200);
      assert.match(page.text, /<html/i);

      // Saves into the working directory and the plugin directory.
      assert.equal((await post(p.url, '/api/add', { name: 'new.web' })).json?.ok, true);
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(cwd, 'blocked_proxies.json'), 'utf8')).names.sort(),
        ['bad.ssh', 'new.web']);
      assert.equal((await post(p.url, '/api/settings', { expiryAllowlistOnly: true })).json?.ok, true);
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(p.pluginDir, 'plugin_settings.json'), 'utf8')),
        { expiryAllowlistOnly: true });

      // What systemctl stop sends.
      p.proc.kill('SIGTERM');
      const exited = await Promise.race([p.waitExit(), sleep(10000).then(() => null)]);
      assert.ok(exited, 'still running 10 s after SIGTERM');
      assert.ok(exited.code === 0 || exited.signal === 'SIGTERM', JSON.stringify(exited));
    } finally {
      if (p) await p.stop();
      fs.rmSync(cwd, { recursive: true, force: true });
    }
  });
}
