// Edits whose save fails, against the real executable: with its directory on
// a read-only mount and on a full tmpfs (a mount namespace of its own, so the
// test needs root), every edit route answers its failure, memory (as the hook
// and the list routes show it) and the files stay as they were, each failed
// save is logged once, and a later good edit writes nothing that failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binary, startPlugin, tempDir, post, get, hook, logLines } from './lib.mjs';

const isRoot = process.getuid && process.getuid() === 0;
const skip = isRoot ? false : 'needs root for a mount namespace';

// Starts the plugin in a mount namespace of its own whose working directory
// (where the block list lives) and plugin directory are on a small tmpfs.
async function startOnTmpfs(sizeKiB) {
  const dir = tempDir();
  const wrapper = path.join(dir, 'run-in-namespace.sh');
  fs.writeFileSync(wrapper, [
    '#!/bin/sh',
    `exec unshare -m --propagation private sh -c 'mount -t tmpfs -o size=${sizeKiB}k tmpfs "$0" && mkdir "$0/plugin" && cd "$0" && exec "$1"' "${dir}/data" "${binary}"`,
    '',
  ].join('\n'), { mode: 0o755 });
  fs.mkdirSync(path.join(dir, 'data'));
  const p = await startPlugin({ cwd: dir, exe: wrapper, pluginDir: path.join(dir, 'data', 'plugin') });
  const data = path.join(dir, 'data');
  // Runs a command inside the plugin's mount namespace.
  const inside = (...args) => execFileSync('nsenter', ['-t', String(p.proc.pid), '-m', ...args],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  return {
    ...p,
    data,
    inside,
    read: (rel) => { try { return inside('cat', path.join(data, rel)); } catch { return null; } },
  };
}

const files = ['blocked_proxies.json', 'plugin/expiry_proxies.json', 'plugin/plugin_settings.json'];

// What every failing edit must leave untouched.
async function snapshot(p) {
  return {
    list: (await get(p.url, '/api/list')).text,
    expiry: (await get(p.url, '/api/expiry/list')).text,
    settings: (await get(p.url, '/api/settings')).text,
    hooks: await Promise.all(['keep', 'fresh', 'renamed', 'kept-e', 'fresh-e', 'updated-e', 'other'].map(
      async (n) => (await hook(p.url, n, 'NewProxy')).text)),
    files: files.map((f) => p.read(f)),
  };
}

const failed = { error: 'Failed to save', ok: false };
const edits = [
  ['/api/add', { name: 'fresh' }, failed, 'add "fresh"'],
  ['/api/remove', { name: 'keep' }, failed, 'remove "keep"'],
  ['/api/rename', { oldName: 'keep', newName: 'renamed' },
    { error: 'Not found, duplicate name, or failed to save', ok: false }, 'rename "keep" to "renamed"'],
  ['/api/expiry/add', { name: 'fresh-e', expiry: '01-02-2030' },
    { error: 'Failed to save or invalid date (use DD-MM-YYYY)', ok: false }, 'add "fresh-e" 01-02-2030'],
  ['/api/expiry/update', { oldName: 'kept-e', name: 'updated-e', expiry: '03-03-2033' },
    { error: 'Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save', ok: false },
    'update "kept-e" to "updated-e" 03-03-2033'],
  ['/api/expiry/remove', { name: 'kept-e' }, failed, 'remove "kept-e"'],
  ['/api/settings', { expiryAllowlistOnly: true }, null, 'set expiryAllowlistOnly true'],
];

for (const { how, sizeKiB, breakIt, mendIt, reason } of [
  {
    how: 'a read-only directory',
    sizeKiB: 1024,
    breakIt: (p) => p.inside('mount', '-o', 'remount,ro', p.data),
    mendIt: (p) => p.inside('mount', '-o', 'remount,rw', p.data),
    reason: /read-only file system/,
  },
  {
    how: 'a full disk',
    sizeKiB: 256,
    breakIt: (p) => {
      try {
        p.inside('dd', 'if=/dev/zero', `of=${path.join(p.data, 'filler')}`, 'bs=4k');
      } catch { /* stops at "no space left on device", as it should */ }
    },
    mendIt: (p) => p.inside('rm', path.join(p.data, 'filler')),
    reason: /no space left on device/,
  },
]) {
  test(`every edit on ${how} answers its failure and changes nothing`, { skip }, async () => {
    const p = await startOnTmpfs(sizeKiB);
    try {
      for (const [route, body] of [['/api/add', { name: 'keep' }], ['/api/expiry/add', { name: 'kept-e', expiry: '05-05-2035' }],
        ['/api/settings', { expiryAllowlistOnly: false }]]) {
        assert.deepEqual((await post(p.url, route, body)).json, { ok: true }, route);
      }
      const before = await snapshot(p);
      assert.match(before.hooks[0], /Proxy Blocked/);
      assert.equal(before.files.filter((f) => f === null).length, 0, 'all three files written');

      breakIt(p);
      for (const [route, body, want, op] of edits) {
        const res = await post(p.url, route, body);
        assert.equal(res.status, 200, route);
        if (want) {
          assert.deepEqual(res.json, want, route);
        } else {
          assert.deepEqual(Object.keys(res.json), ['error', 'ok'], route);
          assert.equal(res.json.ok, false, route);
          assert.match(res.json.error, reason, route);
        }
        assert.deepEqual(await snapshot(p), before, `${route}: memory and files unchanged`);
        const logged = logLines(p).filter((l) => l.startsWith('[ERROR] save ') && l.includes(`(${op})`));
        assert.equal(logged.length, 1, `${route}: one log line\n${p.stderr()}`);
        assert.match(logged[0], reason);
        assert.match(logged[0], /; the change is not in force$/);
      }
      assert.ok(!p.inside('ls', '-a', p.data, path.join(p.data, 'plugin')).includes('.tmp-'), 'no temporary file left');

      mendIt(p);
      assert.deepEqual((await post(p.url, '/api/add', { name: 'later' })).json, { ok: true });
      assert.deepEqual((await post(p.url, '/api/expiry/add', { name: 'later-e', expiry: '06-06-2036' })).json, { ok: true });
      assert.equal(p.read('blocked_proxies.json'), '{\n  "names": [\n    "keep",\n    "later"\n  ]\n}\n');
      assert.equal(p.read('plugin/expiry_proxies.json'),
        '{\n  "expiry": {\n    "kept-e": "05-05-2035",\n    "later-e": "06-06-2036"\n  }\n}\n');
      assert.equal(p.read('plugin/plugin_settings.json'), '{\n  "expiryAllowlistOnly": false\n}\n');
      assert.equal((await get(p.url, '/api/list')).text, '{"names":["keep","later"]}\n');
      assert.equal((await hook(p.url, 'fresh', 'NewProxy')).json.reject, false);
    } finally {
      await p.stop();
    }
  });
}
