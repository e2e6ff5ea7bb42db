// A real connection kill: inside a private network namespace the plugin's kill
// route drives the real iptables, and the test watches which TCP connections to
// the bind port are reset (tests/fixtures/netns-kill.mjs does the work there),
// and that no rule outlives a kill when the plugin is killed or stopped inside
// the kill's window. The helper runs as a child with a time limit, so a stuck
// helper fails its test instead of holding the run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { binary, repoRoot } from './lib.mjs';

const script = path.join(repoRoot, 'tests', 'fixtures', 'netns-kill.mjs');

// Runs the helper in a fresh network namespace; the observations, or null
// when the test was skipped.
function inNamespace(t, mode) {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) {
    t.skip('needs root: creates a network namespace and changes its firewall');
    return null;
  }
  const probe = spawnSync('unshare', ['-n', 'true'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    t.skip(`network namespaces unavailable: ${probe.error?.message || probe.stderr.trim()}`);
    return null;
  }
  const run = spawnSync('unshare', ['-n', process.execPath, script, mode], {
    env: { ...process.env, ORVANE_BINARY: binary }, encoding: 'utf8', timeout: 60000, killSignal: 'SIGKILL',
  });
  assert.equal(run.status, 0, `helper failed: ${run.error || ''} ${run.stderr}`);
  const r = JSON.parse(run.stdout.trim().split('\n').pop());
  if (r.skip) {
    t.skip(r.skip);
    return null;
  }
  assert.equal(r.failure, undefined);
  return r;
}

const ruleText = (port) => `-A INPUT -s 127.0.0.2/32 -p tcp -m tcp --dport ${port} -j REJECT --reject-with tcp-reset`;

test('a kill resets the client address only, for the pause, with the real iptables', (t) => {
  const r = inNamespace(t, 'kill');
  if (!r) return;
  assert.deepEqual(r.before, { a: 'echoed', b: 'echoed' });
  assert.deepEqual(r.rulesDuring, ['-P INPUT ACCEPT', ruleText(r.bindPort)]);
  assert.deepEqual(r.during, { a: 'ECONNRESET', b: 'echoed' });
  assert.equal(r.kill.text, '{"clientIP":"127.0.0.2","ok":true}\n');
  assert.ok(r.kill.elapsed >= 2000, `kill answered after ${r.kill.elapsed} ms`);
  assert.deepEqual(r.rulesAfter, ['-P INPUT ACCEPT']);
  assert.deepEqual(r.after, { a: 'ECONNRESET', b: 'echoed', newFromA: 'echoed' });
  assert.equal(r.journalLeft, false);
});

test('a rule left by kill -9 inside the window is deleted by the next start, with the real iptables', (t) => {
  const r = inNamespace(t, 'crash');
  if (!r) return;
  assert.deepEqual(r.rulesDuring, ['-P INPUT ACCEPT', ruleText(r.bindPort)]);
  assert.deepEqual(r.rulesAfterCrash, ['-P INPUT ACCEPT', ruleText(r.bindPort)], 'the crash left the rule in');
  assert.deepEqual(r.rulesAfter, ['-P INPUT ACCEPT']);
  assert.deepEqual(r.restartLog, ['removed firewall rule left by an earlier run: iptables -D INPUT -s 127.0.0.2 ' +
    `-p tcp --dport ${r.bindPort} -j REJECT --reject-with tcp-reset`]);
  assert.equal(r.journalLeft, false);
  assert.equal(r.after.newFromA, 'echoed');
});

test('SIGTERM inside the window removes the rule before exiting, with the real iptables', (t) => {
  const r = inNamespace(t, 'stop');
  if (!r) return;
  assert.deepEqual(r.rulesDuring, ['-P INPUT ACCEPT', ruleText(r.bindPort)]);
  assert.deepEqual(r.exit, { code: 0, signal: null });
  assert.ok(r.stopElapsed < 1500, `exited after ${r.stopElapsed} ms`);
  assert.deepEqual(r.rulesAfter, ['-P INPUT ACCEPT']);
  assert.equal(r.journalLeft, false);
  assert.equal(r.after.newFromA, 'echoed');
});
