// scripts/check-includes.sh run on a copy of the sources: it takes the
// directions between rooms from the README's Layout table, so an include the
// table does not allow fails, and the same include passes once the table
// allows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot, tempDir, removeTempDir } from './lib.mjs';

function copyTree() {
  const dir = tempDir('orvane-includes-');
  for (const p of ['plugin', 'scripts', 'README.md']) fs.cpSync(path.join(repoRoot, p), path.join(dir, p), { recursive: true });
  return dir;
}

function check(dir) {
  const r = spawnSync('bash', [path.join(dir, 'scripts', 'check-includes.sh')], { encoding: 'utf8' });
  return { status: r.status, stderr: r.stderr };
}

test('the include check follows the README Layout table', () => {
  const dir = copyTree();
  try {
    assert.deepEqual(check(dir), { status: 0, stderr: '' }, 'the sources as they are');
    const cases = [
      // [file, include, message]
      ['plugin/console/api.cpp', 'plugin/hook/hook.h', 'console may not use hook'],
      ['plugin/kill/lane.cpp', 'plugin/policy/policy.h', 'kill may not use policy'],
      ['plugin/activity/recorder.cpp', 'plugin/http/http.h', 'activity may not use http'],
      ['plugin/hook/hook.cpp', 'plugin/store/store.h', 'hook may not use store'],
      ['plugin/base/text.cpp', 'plugin/policy/policy.h', 'base may not use policy'],
    ];
    for (const [file, inc, message] of cases) {
      const f = path.join(dir, file);
      const before = fs.readFileSync(f, 'utf8');
      fs.writeFileSync(f, `${before}#include "${inc}"\n`);
      const r = check(dir);
      fs.writeFileSync(f, before);
      assert.equal(r.status, 1, `${file} including ${inc}`);
      assert.match(r.stderr, new RegExp(`${file}: ${message} \\(README, Layout\\)`));
    }
    // Allowed by the table, the same include passes.
    const readme = path.join(dir, 'README.md');
    const text = fs.readFileSync(readme, 'utf8');
    const row = /^\| `plugin\/console\/` \|.*\| policy, /m;
    assert.match(text, row);
    fs.writeFileSync(readme, text.replace(/^(\| `plugin\/console\/` \|.*\| )policy, /m, '$1hook, policy, '));
    fs.appendFileSync(path.join(dir, 'plugin/console/api.cpp'), '#include "plugin/hook/hook.h"\n');
    assert.deepEqual(check(dir), { status: 0, stderr: '' }, 'console may use hook once the table says so');
    // Without the table nothing passes.
    fs.writeFileSync(readme, text.replace('## Layout', '## Rooms'));
    assert.equal(check(dir).status, 1);
  } finally {
    removeTempDir(dir);
  }
});
