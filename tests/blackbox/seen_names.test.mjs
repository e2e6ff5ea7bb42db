// The seen names survive a restart: written while the plugin runs (at most
// once a period, here shortened) and at a clean stop, read back at the next
// start; the allowlist-only preview lists the names seen in 24 hours that
// have no expiry entry, from before the restart too. A damaged line of the
// file costs that name alone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { get, hook, post, startPlugin, tempDir, removeTempDir, waitFor } from './lib.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';

const env = { ORVANE_TEST_SEEN_SAVE_MS: '200' };

async function previewNames(plugin) {
  const res = await get(plugin.url, '/api/allowlist/preview');
  assert.equal(res.status, 200, res.text);
  return { count: res.json.count, names: res.json.names.map((n) => n.name) };
}

async function stopCleanly(plugin) {
  plugin.proc.kill('SIGTERM');
  const { code } = await plugin.waitExit();
  assert.equal(code, 0, plugin.stderr());
}

test('seen names are kept across a restart and feed the allowlist-only preview', async (t) => {
  const dir = tempDir();
  t.after(() => removeTempDir(dir));
  const pluginDir = path.join(dir, 'plugin');
  const file = path.join(pluginDir, 'seen_names.json');

  let plugin = await startPlugin({ cwd: dir, pluginDir, env });
  try {
    assert.equal((await post(plugin.url, '/api/expiry/add', { name: 'paid', expiry: '01-01-2099' })).json.ok, true);
    for (const name of ['alpha', 'beta', 'paid']) assert.equal((await hook(plugin.url, name)).status, 200);
    // Written while it runs, without a stop.
    await waitFor('the file to list the names', () => {
      const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
      return ['alpha', 'beta', 'paid'].every((n) => text.includes(`"name":"${n}"`)) ? text : null;
    });
    assert.deepEqual(await previewNames(plugin), { count: 2, names: ['beta', 'alpha'] });
    // Seen just before the stop: written by the stop itself.
    assert.equal((await hook(plugin.url, 'gamma')).status, 200);
    await stopCleanly(plugin);
  } finally {
    await plugin.stop();
  }
  assert.match(fs.readFileSync(file, 'utf8'), /"name":"gamma"/);

  plugin = await startPlugin({ cwd: dir, pluginDir, env });
  try {
    assert.deepEqual(await previewNames(plugin), { count: 3, names: ['gamma', 'beta', 'alpha'] });
    const activity = await get(plugin.url, '/api/activity');
    assert.deepEqual(activity.json.names.map((n) => n.name), ['gamma', 'paid', 'beta', 'alpha']);
    // An expiry entry added now takes the name out of the preview.
    assert.equal((await post(plugin.url, '/api/expiry/add', { name: 'beta', expiry: '01-01-2099' })).json.ok, true);
    assert.deepEqual(await previewNames(plugin), { count: 2, names: ['gamma', 'alpha'] });
    await stopCleanly(plugin);
  } finally {
    await plugin.stop();
  }

  // One line damaged by hand: that name alone is gone, the file is kept aside
  // and a warning names the line.
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const at = lines.findIndex((l) => l.includes('"name":"beta"'));
  assert.ok(at > 0);
  lines[at] = lines[at].slice(0, 20);
  fs.writeFileSync(file, lines.join('\n'));
  plugin = await startPlugin({ cwd: dir, pluginDir, env });
  try {
    const activity = await get(plugin.url, '/api/activity');
    assert.deepEqual(activity.json.names.map((n) => n.name), ['gamma', 'paid', 'alpha']);
    assert.match(plugin.stderr(), new RegExp(`seen names .*1 line\\(s\\) that do not read \\(the first is line ${at + 1}\\) left out, the file kept as .*seen_names\\.json\\.bak`));
    assert.ok(fs.readFileSync(file + '.bak', 'utf8').includes(lines[at]));
  } finally {
    await plugin.stop();
  }
});

test('in a fleet the preview lists what any instance saw, and a restart keeps it', { timeout: 120_000 }, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const prefix = `/orvane-seen-${process.pid}/`;
  const start = async (instance, dir) => {
    const h = await startPlugin({
      cwd: dir, pluginDir: path.join(dir, 'plugin'),
      env: { ...env, POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance,
        FRPS_DASHBOARD_URL: 'http://127.0.0.1:9', LIVE_INTERVAL: '0' },
    });
    t.after(() => h.stop());
    await waitFor(`${instance} connected`, () => /policy store: connected/.test(h.stderr()), 20000);
    return h;
  };
  const dirA = tempDir(), dirB = tempDir();
  t.after(() => { removeTempDir(dirA); removeTempDir(dirB); });
  const a = await start('a', dirA);
  let b = await start('b', dirB);

  assert.equal((await post(a.url, '/api/expiry/add', { name: 'paid', expiry: '01-01-2099' })).json.ok, true);
  for (const name of ['only-b', 'paid']) assert.equal((await hook(b.url, name)).status, 200);
  assert.equal((await hook(a.url, 'only-a')).status, 200);
  // A's preview learns B's names through etcd.
  await waitFor('A to list the name only B saw', async () => {
    const { names } = await previewNames(a);
    return names.includes('only-b') && names.includes('only-a') && !names.includes('paid');
  }, 20000);

  // B restarts: what it saw is still in A's preview (B publishes it again from
  // its file), and in its own.
  await stopCleanly(b);
  b = await start('b', dirB);
  await waitFor('B to publish again after its restart', async () => {
    const fromB = await previewNames(b);
    const fromA = await previewNames(a);
    return fromB.names.includes('only-b') && fromB.names.includes('only-a') && fromA.names.includes('only-b');
  }, 20000);
});
