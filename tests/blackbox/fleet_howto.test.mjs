// The README's fleet how-to followed as written, on the loopback: three etcd
// members that each first ran alone as Debian's package starts them (named
// after the host, data in /var/lib/etcd/default), then the how-to's steps
// (stop, clear the default member, the cluster settings of /etc/default/etcd,
// start), then its import and two plugins sharing the policy. The commands and
// settings are read from the README itself, so a how-to that drifts from what
// works fails here. Each host gets its own root under a temporary directory
// and its own ports in place of 10.0.0.N:2379/2380; nothing touches the
// system's etcd files. Everything is released in t.after.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, post, hook, tempDir, removeTempDir, freePort, repoRoot, sleep, waitForStderr, runCommand } from './lib.mjs';
import { spawnEtcdMember, etcdctl } from '../fixtures/etcd-cluster.mjs';

const T = { timeout: 120_000 };
const HOSTS = ['fra', 'ams', 'par'];

// The how-to's code blocks (the lines indented under its numbered steps), in order.
function howToBlocks() {
  const readme = fs.readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  const start = readme.indexOf('**How-to: three frps hosts, one etcd cluster.**');
  assert.ok(start >= 0, 'the README has the fleet how-to');
  const section = readme.slice(start, readme.indexOf('\n## ', start));
  const blocks = [];
  let cur = null;
  for (const line of section.split('\n')) {
    if (line.startsWith('       ') && line.trim()) {
      if (!cur) blocks.push((cur = []));
      cur.push(line.trim());
    } else if (line.trim()) {
      cur = null;
    }
  }
  return blocks;
}

function keyValues(lines) {
  return Object.fromEntries(lines.map((l) => {
    const eq = l.indexOf('=');
    assert.ok(eq > 0, `a KEY=VALUE line: ${l}`);
    return [l.slice(0, eq), l.slice(eq + 1)];
  }));
}

// Host i's loopback ports stand in for 10.0.0.(i+1):2379 and :2380, and the
// host's own 127.0.0.1:2379 for its client port; a URL list that then names one
// address twice keeps it once.
function toLoopback(value, hosts, self) {
  const mapped = value.replace(/http:\/\/(?:10\.0\.0\.(\d)|127\.0\.0\.1):(2379|2380)/g, (_, n, port) => {
    const h = n ? hosts[Number(n) - 1] : hosts[self];
    return `http://127.0.0.1:${port === '2379' ? h.client : h.peer}`;
  });
  return [...new Set(mapped.split(','))].join(',');
}

// The settings block written for `fra`, as host i writes it: its own name and
// address everywhere but in the list of the whole cluster.
function settingsFor(block, hosts, i) {
  const env = {};
  for (const [k, v] of Object.entries(block)) {
    let own = v;
    if (k === 'ETCD_NAME') own = v === HOSTS[0] ? HOSTS[i] : assert.fail(`ETCD_NAME is ${v}`);
    else if (k !== 'ETCD_INITIAL_CLUSTER') own = v.replaceAll('10.0.0.1:', `10.0.0.${i + 1}:`);
    env[k] = toLoopback(own, hosts, i);
  }
  return env;
}

async function healthy(url) {
  try {
    const res = await fetch(url + '/health', { signal: AbortSignal.timeout(1000) });
    return (await res.json()).health === 'true';
  } catch { return false; }
}

async function waitHealthy(hosts, ms = 20000) {
  const deadline = Date.now() + ms;
  for (const h of hosts) {
    while (!(await healthy(`http://127.0.0.1:${h.client}`))) {
      if (Date.now() > deadline) assert.fail(`etcd of ${h.name} not healthy:\n${h.member.log()}`);
      await sleep(50);
    }
  }
}

// Each member's own view: its cluster, its leader, the members it lists.
// Identifiers are 64-bit and kept as strings.
async function views(hosts) {
  const eps = hosts.map((h) => `http://127.0.0.1:${h.client}`);
  const bigAsText = (s) => s.replace(/"(cluster_id|member_id|leader|ID)":(\d+)/g, '"$1":"$2"');
  const status = JSON.parse(bigAsText(await etcdctl(eps, ['endpoint', 'status', '-w', 'json'])));
  const out = [];
  for (const [i, s] of status.entries()) {
    const list = JSON.parse(bigAsText(await etcdctl([eps[i]], ['member', 'list', '-w', 'json'])));
    out.push({ cluster: s.Status.header.cluster_id, self: s.Status.header.member_id, leader: s.Status.leader, members: list.members.map((m) => m.name).sort() });
  }
  return out;
}

// The package's start at install: the member alone, named after the host,
// with the unit's data directory and etcd's single-member defaults.
function packageStart(h) {
  return spawnEtcdMember({
    ETCD_NAME: h.name, ETCD_DATA_DIR: h.dataDir,
    ETCD_LISTEN_CLIENT_URLS: `http://127.0.0.1:${h.client}`, ETCD_ADVERTISE_CLIENT_URLS: `http://127.0.0.1:${h.client}`,
    ETCD_LISTEN_PEER_URLS: `http://127.0.0.1:${h.peer}`, ETCD_INITIAL_ADVERTISE_PEER_URLS: `http://127.0.0.1:${h.peer}`,
    ETCD_INITIAL_CLUSTER: `${h.name}=http://127.0.0.1:${h.peer}`,
  });
}

// The unit's start: its data directory and name, overridden by /etc/default/etcd.
function unitStart(h, settings) {
  return spawnEtcdMember({ ETCD_NAME: h.name, ETCD_DATA_DIR: h.dataDir, ...settings });
}

const run = runCommand;

test('the fleet how-to turns three package-started etcd members into one cluster that two plugins share', T, async (t) => {
  const blocks = howToBlocks();
  assert.ok(blocks.length >= 4, `the how-to's code blocks: ${JSON.stringify(blocks)}`);
  const [clearSteps, etcdBlock, importSteps, pluginBlock] = blocks;
  assert.deepEqual(clearSteps, ['systemctl stop etcd', 'rm -rf /var/lib/etcd/default/member']);
  const etcdSettings = keyValues(etcdBlock);
  assert.equal(etcdSettings.ETCD_INITIAL_CLUSTER_STATE, 'new');
  assert.ok(etcdSettings.ETCD_INITIAL_CLUSTER_TOKEN, 'a cluster token');

  const dir = tempDir('orvane-fleet-');
  const hosts = [];
  for (const name of HOSTS) {
    const root = path.join(dir, name);
    hosts.push({ name, root, dataDir: path.join(root, 'var/lib/etcd/default'), client: await freePort(), peer: await freePort(), member: null });
  }
  t.after(async () => {
    await Promise.all(hosts.map((h) => h.member && h.member.stop('SIGKILL')));
    removeTempDir(dir);
  });

  // Installed: three clusters of one.
  for (const h of hosts) h.member = packageStart(h);
  await waitHealthy(hosts);
  for (const h of hosts) await h.member.stop();

  // The cluster settings over the kept package data are ignored: still three
  // clusters of one, each its own leader. This is what the clearing step is for.
  const settings = hosts.map((_, i) => settingsFor(etcdSettings, hosts, i));
  for (const [i, h] of hosts.entries()) h.member = unitStart(h, settings[i]);
  await waitHealthy(hosts);
  const kept = await views(hosts);
  assert.equal(new Set(kept.map((v) => v.cluster)).size, 3, JSON.stringify(kept));
  for (const [i, v] of kept.entries()) assert.deepEqual(v.members, [HOSTS[i]]);

  // The how-to: stop, clear the default member, start with the settings.
  for (const h of hosts) {
    await h.member.stop();
    h.member = null;
    const target = path.join(h.root, clearSteps[1].replace(/^rm -rf /, ''));
    assert.ok(fs.existsSync(target), `the package's member data is at ${target}`);
    fs.rmSync(target, { recursive: true, force: true });
  }
  for (const [i, h] of hosts.entries()) h.member = unitStart(h, settings[i]);
  await waitHealthy(hosts);
  const joined = await views(hosts);
  assert.equal(new Set(joined.map((v) => v.cluster)).size, 1, `one cluster: ${JSON.stringify(joined)}`);
  for (const v of joined) assert.deepEqual(v.members, [...HOSTS].sort());
  const leaders = new Set(joined.map((v) => v.leader));
  assert.equal(leaders.size, 1, `one leader: ${JSON.stringify(joined)}`);
  assert.ok(joined.some((v) => v.self === [...leaders][0]), 'the leader is one of the three');

  // On one host: its policy copied in with the how-to's command line.
  const [cdLine, importLine] = importSteps;
  assert.equal(cdLine, 'cd /var/lib/orvane-plugin');
  const words = importLine.split(/\s+/);
  const at = words.indexOf('orvane-plugin');
  assert.ok(at > 0, importLine);
  const importEnv = keyValues(words.slice(0, at));
  for (const k of Object.keys(importEnv)) importEnv[k] = toLoopback(importEnv[k], hosts, 0);
  const work = path.join(hosts[0].root, 'var/lib/orvane-plugin');
  fs.mkdirSync(path.join(work, 'plugin'), { recursive: true });
  fs.writeFileSync(path.join(work, 'blocked_proxies.json'), JSON.stringify({ names: ['old-customer'] }));
  const imported = await run(words.slice(at + 1), { ...importEnv, PLUGIN_DIR: path.join(work, 'plugin') }, work);
  assert.equal(imported.code, 0, imported.err);
  assert.match(imported.out, /imported 1 blocked names/);

  // On two hosts: the plugin with the how-to's store settings.
  const pluginEnv = keyValues(pluginBlock);
  const plugins = [];
  for (const i of [0, 1]) {
    const env = { ...pluginEnv, PLUGIN_INSTANCE: HOSTS[i], FRPS_DASHBOARD_URL: 'http://127.0.0.1:9' };
    env.ETCD_ENDPOINTS = toLoopback(env.ETCD_ENDPOINTS, hosts, i);
    const h = await startPlugin({ env });
    t.after(() => h.close());
    await waitForStderr(h, 'policy store: connected to etcd');
    plugins.push(h);
  }
  const reason = async (h, name) => {
    const r = await hook(h.url, name);
    return r.json.reject ? r.json.reject_reason : 'allowed';
  };
  for (const h of plugins) assert.equal(await reason(h, 'old-customer'), 'Proxy Blocked');
  // Neither host had entries of its own for etcd to replace: nothing kept.
  for (const h of plugins) {
    const kept = [...fs.readdirSync(h.dir), ...fs.readdirSync(h.pluginDir)].filter((f) => f.endsWith('.bak'));
    assert.deepEqual(kept, [], h.stderr());
  }
  assert.deepEqual((await post(plugins[0].url, '/api/add', { name: 'shared-edit' })).json, { ok: true });
  const deadline = Date.now() + 5000;
  while ((await reason(plugins[1], 'shared-edit')) !== 'Proxy Blocked') {
    if (Date.now() > deadline) assert.fail('the edit on fra never reached ams');
    await sleep(10);
  }
  const onCluster = await etcdctl([`http://127.0.0.1:${hosts[2].client}`], ['get', '--keys-only', '--prefix', '/orvane/blocked/']);
  assert.deepEqual(onCluster.split('\n').filter(Boolean).sort(), ['/orvane/blocked/old-customer', '/orvane/blocked/shared-edit']);
});
