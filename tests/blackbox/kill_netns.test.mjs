// A real connection kill: inside a private network namespace the plugin's kill
// route drives the real iptables, and the test watches which TCP connections to
// the bind port are reset (tests/fixtures/netns-kill.mjs does the work there).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { binary, repoRoot } from './lib.mjs';

const script = path.join(repoRoot, 'tests', 'fixtures', 'netns-kill.mjs');

test('a kill resets the client address only, for the pause, with the real iptables', (t) => {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) {
    t.skip('needs root: creates a network namespace and changes its firewall');
    return;
  }
  const probe = spawnSync('unshare', ['-n', 'true'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    t.skip(`network namespaces unavailable: ${probe.error?.message || probe.stderr.trim()}`);
    return;
  }
  const run = spawnSync('unshare', ['-n', process.execPath, script], {
    env: { ...process.env, ORVANE_BINARY: binary }, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(run.status, 0, `helper failed: ${run.stderr}`);
  const r = JSON.parse(run.stdout.trim().split('\n').pop());
  if (r.skip) {
    t.skip(r.skip);
    return;
  }
  assert.equal(r.failure, undefined);
  const expectedRule =
    `-A INPUT -s 127.0.0.2/32 -p tcp -m tcp --dport ${r.bindPort} -j REJECT --reject-with tcp-reset`;

  assert.deepEqual(r.before, { a: 'echoed', b: 'echoed' });
  assert.deepEqual(r.rulesDuring, ['-P INPUT ACCEPT', expectedRule]);
  assert.deepEqual(r.during, { a: 'ECONNRESET', b: 'echoed' });
  assert.equal(r.kill.text, '{"clientIP":"127.0.0.2","ok":true}\n');
  assert.ok(r.kill.elapsed >= 2000, `kill answered after ${r.kill.elapsed} ms`);
  assert.deepEqual(r.rulesAfter, ['-P INPUT ACCEPT']);
  assert.deepEqual(r.after, { a: 'ECONNRESET', b: 'echoed', newFromA: 'echoed' });
});
