// The import and export commands as an operator runs them: settings from an
// environment file (--env; the environment still wins), export to standard
// output and into a chosen directory, and the command lines they refuse.
// Every run names its environment file, so none reads the system's; every
// process and directory is released in t.after.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startPlugin, hook, get, waitFor, waitForStderr, runCommand } from './lib.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';

const T = { timeout: 60_000 };

let prefixCount = 0;
function newPrefix() { return `/orvane-cmd-${process.pid}-${++prefixCount}/`; }

const run = runCommand;

// A host's policy files: the block list in the working directory, the rest in its plugin directory.
function hostFiles({ names = [], expiry = {}, allowlistOnly = false } = {}) {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  fs.writeFileSync(path.join(dir, 'blocked_proxies.json'), JSON.stringify({ names }));
  fs.writeFileSync(path.join(pluginDir, 'expiry_proxies.json'), JSON.stringify({ expiry }));
  fs.writeFileSync(path.join(pluginDir, 'plugin_settings.json'), JSON.stringify({ expiryAllowlistOnly: allowlistOnly }));
  return { dir, pluginDir };
}

async function keys(c, prefix) {
  return (await c.ctl(['get', '--prefix', '--keys-only', prefix])).split('\n').filter(Boolean).sort();
}

test('import and export read the settings from an environment file; the environment wins', T, async (t) => {
  const c = await startEtcdCluster({ size: 1 });
  t.after(() => c.close());
  const prefix = newPrefix();
  const host = hostFiles({ names: ['from-file'], expiry: { e1: '01-02-2030' } });
  const envFile = path.join(tempDir(), 'orvane-plugin');
  fs.writeFileSync(envFile, [
    '# the service settings',
    '; another comment',
    '',
    'POLICY_STORE=etcd',
    `ETCD_ENDPOINTS="${c.endpointList()}"`,
    `  export ETCD_PREFIX = '${prefix}'`,
    'this line is not a setting',
    `PLUGIN_DIR=${host.pluginDir}`,
    'PORT="7200',
    'DEBUG=\0',
  ].join('\n') + '\n');

  const imported = await run(['import', '--env', envFile], {}, host.dir);
  assert.equal(imported.code, 0, imported.err);
  assert.match(imported.out, /imported 1 blocked names .* 1 expiry entries/);
  // Each bad line is named and costs only itself.
  assert.match(imported.err, /line 7 is not KEY=VALUE/);
  assert.match(imported.err, /line 9 is not KEY=VALUE/);
  assert.match(imported.err, /line 10 is not KEY=VALUE/);
  assert.equal(imported.err.match(/is not KEY=VALUE/g).length, 3, imported.err);
  assert.deepEqual(await keys(c, prefix), [prefix + 'blocked/from-file', prefix + 'expiry/e1', prefix + 'settings']);

  // A setting in the environment is not overridden by the file.
  const other = newPrefix();
  const again = await run(['import', '--env', envFile], { ETCD_PREFIX: other }, host.dir);
  assert.equal(again.code, 0, again.err);
  assert.deepEqual(await keys(c, other), [other + 'blocked/from-file', other + 'expiry/e1', other + 'settings']);

  // Exported with the same file: the files of the plugin directory it names.
  await c.ctl(['put', prefix + 'blocked/added-in-etcd', '']);
  const exported = await run(['export', '--env', envFile], {}, host.dir);
  assert.equal(exported.code, 0, exported.err);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(host.dir, 'blocked_proxies.json'), 'utf8')).names.sort(), ['added-in-etcd', 'from-file']);

  // Named but missing: refused, nothing done.
  const missing = await run(['export', '--env', path.join(host.dir, 'nope')], {}, host.dir);
  assert.equal(missing.code, 1);
  assert.match(missing.err, /nope/);
});

test('export --stdout prints the policy and writes no file; --out DIR writes the files there', T, async (t) => {
  const c = await startEtcdCluster({ size: 1 });
  t.after(() => c.close());
  const prefix = newPrefix();
  await c.ctl(['put', prefix + 'blocked/zeta', '']);
  await c.ctl(['put', prefix + 'blocked/alpha "quoted"', '']);
  await c.ctl(['put', prefix + 'expiry/bob.web', '31-12-2026']);
  await c.ctl(['put', prefix + 'expiry/#bad', '01-01-2030']);
  await c.ctl(['put', prefix + 'settings', 'true']);
  const envFile = path.join(tempDir(), 'env');
  fs.writeFileSync(envFile, `POLICY_STORE=etcd\nETCD_ENDPOINTS=${c.endpointList()}\nETCD_PREFIX=${prefix}\n`);
  const host = hostFiles({ names: ['local-only'] });
  const before = JSON.stringify([fs.readdirSync(host.dir).sort(), fs.readdirSync(host.pluginDir).sort()]);
  const localBlocked = fs.readFileSync(path.join(host.dir, 'blocked_proxies.json'), 'utf8');

  const printed = await run(['export', '--stdout', '--env', envFile], { PLUGIN_DIR: host.pluginDir }, host.dir);
  assert.equal(printed.code, 0, printed.err);
  const docs = printed.out.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(docs, [
    { names: ['alpha "quoted"', 'zeta'] },
    { expiry: { 'bob.web': '31-12-2026' } },
    { expiryAllowlistOnly: true },
  ]);
  assert.match(printed.err, /2 blocked names, 1 expiry entries, allowlist-only on \(1 unusable entries left out\)/);
  assert.equal(JSON.stringify([fs.readdirSync(host.dir).sort(), fs.readdirSync(host.pluginDir).sort()]), before);
  assert.equal(fs.readFileSync(path.join(host.dir, 'blocked_proxies.json'), 'utf8'), localBlocked);

  const out = path.join(tempDir(), 'exported');
  const written = await run(['export', '--out', out, '--env', envFile], { PLUGIN_DIR: host.pluginDir }, host.dir);
  assert.equal(written.code, 0, written.err);
  const read = (f) => JSON.parse(fs.readFileSync(path.join(out, f), 'utf8'));
  assert.deepEqual(read('blocked_proxies.json').names.sort(), ['alpha "quoted"', 'zeta']);
  assert.deepEqual(read('expiry_proxies.json'), { expiry: { 'bob.web': '31-12-2026' } });
  assert.deepEqual(read('plugin_settings.json'), { expiryAllowlistOnly: true });
  assert.match(written.out, new RegExp(`to ${out}/blocked_proxies.json`));
  // The configured places are left as they were.
  assert.equal(JSON.stringify([fs.readdirSync(host.dir).sort(), fs.readdirSync(host.pluginDir).sort()]), before);
  assert.equal(fs.readFileSync(path.join(host.dir, 'blocked_proxies.json'), 'utf8'), localBlocked);

  // etcd gone: both say so and fail.
  await c.stopAll();
  for (const args of [['export', '--stdout'], ['export', '--out', out]]) {
    const failed = await run([...args, '--env', envFile], {}, host.dir);
    assert.equal(failed.code, 1, args.join(' '));
    assert.match(failed.err, /export: etcd:/);
    assert.equal(failed.out, '');
  }
});

test('import --merge adds the local names the prefix lacks and keeps everything it holds', T, async (t) => {
  const c = await startEtcdCluster({ size: 1 });
  t.after(() => c.close());
  const prefix = newPrefix();
  await c.ctl(['put', prefix + 'blocked/shared', '']);
  await c.ctl(['put', prefix + 'blocked/only-etcd', '']);
  await c.ctl(['put', prefix + 'expiry/e-shared', '01-01-2030']);
  await c.ctl(['put', prefix + 'settings', 'true']);
  const host = hostFiles({ names: ['shared', 'local-1', 'local-2'], expiry: { 'e-shared': '05-05-2035', 'e-local': '02-02-2032' } });
  const envFile = path.join(tempDir(), 'env');
  fs.writeFileSync(envFile, `POLICY_STORE=etcd\nETCD_ENDPOINTS=${c.endpointList()}\nETCD_PREFIX=${prefix}\nPLUGIN_DIR=${host.pluginDir}\n`);

  const merged = await run(['import', '--merge', '--env', envFile], {}, host.dir);
  assert.equal(merged.code, 0, merged.err);
  assert.match(merged.out, /2 of 3 blocked names .* 1 of 2 expiry entries .* 1 of them with another date, which was kept; nothing removed/);
  assert.deepEqual(await keys(c, prefix + 'blocked/'), ['local-1', 'local-2', 'only-etcd', 'shared'].map((n) => prefix + 'blocked/' + n));
  assert.equal(await c.ctl(['get', '--print-value-only', prefix + 'expiry/e-shared']), '01-01-2030\n');
  assert.equal(await c.ctl(['get', '--print-value-only', prefix + 'expiry/e-local']), '02-02-2032\n');
  assert.equal(await c.ctl(['get', '--print-value-only', prefix + 'settings']), 'true\n');

  // Run again: nothing new, nothing changed.
  const rev = await c.revision();
  const again = await run(['import', '--merge', '--env', envFile], {}, host.dir);
  assert.equal(again.code, 0, again.err);
  assert.match(again.out, /0 of 3 blocked names .* 0 of 2 expiry entries/);
  assert.equal(await c.revision(), rev);
});

test('a host switched to etcd keeps its files as .bak, names what etcd replaced, and import --merge brings it in', T, async (t) => {
  const c = await startEtcdCluster({ size: 1 });
  t.after(() => c.close());
  const prefix = newPrefix();
  await c.ctl(['put', prefix + 'blocked/shared', '']);
  await c.ctl(['put', prefix + 'blocked/fleet-only', '']);
  await c.ctl(['put', prefix + 'expiry/e-shared', '01-01-2030']);
  const host = hostFiles({ names: ['shared', 'mine-1', 'mine-2'], expiry: { 'e-shared': '01-01-2030', 'e-mine': '03-03-2033' } });
  const files = {
    blocked: path.join(host.dir, 'blocked_proxies.json'),
    expiry: path.join(host.pluginDir, 'expiry_proxies.json'),
    settings: path.join(host.pluginDir, 'plugin_settings.json'),
  };
  const old = { blocked: fs.readFileSync(files.blocked, 'utf8'), expiry: fs.readFileSync(files.expiry, 'utf8') };
  const env = { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: 'switched', FRPS_DASHBOARD_URL: 'http://127.0.0.1:9' };
  const start = async () => {
    const h = await startPlugin({ cwd: host.dir, pluginDir: host.pluginDir, env });
    t.after(() => h.close());
    await waitForStderr(h, 'policy store: read ');
    return h;
  };

  const h = await start();
  const log = h.stderr();
  assert.match(log, /\[WARN\].*policy store: 2 blocked names only in this host's files are not in etcd and no longer in force: mine-1, mine-2 \(all in .*blocked_proxies\.json\.bak/);
  assert.match(log, /\[WARN\].*policy store: 1 expiry entries only in this host's files .*: e-mine \(all in .*expiry_proxies\.json\.bak/);
  assert.equal(fs.readFileSync(files.blocked + '.bak', 'utf8'), old.blocked);
  assert.equal(fs.readFileSync(files.expiry + '.bak', 'utf8'), old.expiry);
  assert.ok(!fs.existsSync(files.settings + '.bak'), 'the settings were the same: nothing kept');
  await waitFor('files rewritten from etcd', () => {
    try { return JSON.parse(fs.readFileSync(files.blocked, 'utf8')).names.sort().join() === 'fleet-only,shared'; } catch { return false; }
  });
  assert.equal((await hook(h.url, 'mine-1')).json.reject, false);

  // The kept files, merged in from a copy: in force again, on this host too.
  const copy = tempDir();
  fs.mkdirSync(path.join(copy, 'plugin'));
  fs.copyFileSync(files.blocked + '.bak', path.join(copy, 'blocked_proxies.json'));
  fs.copyFileSync(files.expiry + '.bak', path.join(copy, 'plugin', 'expiry_proxies.json'));
  const envFile = path.join(copy, 'env');
  fs.writeFileSync(envFile, `POLICY_STORE=etcd\nETCD_ENDPOINTS=${c.endpointList()}\nETCD_PREFIX=${prefix}\nPLUGIN_DIR=${path.join(copy, 'plugin')}\n`);
  const merged = await run(['import', '--merge', '--env', envFile], {}, copy);
  assert.equal(merged.code, 0, merged.err);
  await waitFor('merged names in force', async () => (await hook(h.url, 'mine-2')).json.reject_reason === 'Proxy Blocked');
  await waitFor('merged expiry in force', async () => (await get(h.url, '/api/expiry/list')).json.items.some((e) => e.Name === 'e-mine' && e.Expiry === '03-03-2033'));
  assert.equal(await c.ctl(['get', '--print-value-only', prefix + 'expiry/e-mine']), '03-03-2033\n');

  // A plain restart, files and etcd alike once the snapshot is written: nothing kept, nothing named.
  await waitFor('snapshot holds the merge', () => {
    try {
      return JSON.parse(fs.readFileSync(files.blocked, 'utf8')).names.length === 4 &&
        JSON.parse(fs.readFileSync(files.expiry, 'utf8')).expiry['e-mine'] === '03-03-2033';
    } catch { return false; }
  });
  await h.close();
  for (const f of [files.blocked, files.expiry]) fs.rmSync(f + '.bak');
  const again = await start();
  assert.doesNotMatch(again.stderr(), /only in this host's files|before etcd's policy replaces it/);
  assert.ok(!fs.existsSync(files.blocked + '.bak') && !fs.existsSync(files.expiry + '.bak'));
});

test('command lines that do not fit are refused with the usage', T, async () => {
  const rows = [
    ['export', '--replace'],
    ['import', '--stdout'],
    ['import', '--out', '/tmp/x'],
    ['export', '--stdout', '--out', '/tmp/x'],
    ['export', '--out'],
    ['import', '--env'],
    ['import', '--replace', '--replace'],
    ['import', '--replace', '--merge'],
    ['export', '--merge'],
    ['frobnicate'],
  ];
  const cwd = tempDir();
  for (const args of rows) {
    const r = await run(args, { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: 'http://127.0.0.1:9' }, cwd);
    assert.equal(r.code, 1, args.join(' '));
    assert.match(r.err, /usage: orvane-plugin import \[--replace \| --merge\] \[--allow-empty\] \[--env FILE\]/, args.join(' '));
    assert.deepEqual(fs.readdirSync(cwd), [], args.join(' '));
  }
});
