// The log's two forms on the real executable: under systemd's journal
// (JOURNAL_STREAM names standard error) each line starts with journald's
// "<N>" priority and carries no time stamp; otherwise, or when JOURNAL_STREAM
// names another file, each line starts with the date and time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, post, binary, waitForStderr } from './lib.mjs';

// Runs the plugin through a shell that sets JOURNAL_STREAM to the device and
// inode of the standard error it hands on, as systemd does for a service
// whose output goes to the journal.
function journalWrapper(dir) {
  const w = path.join(dir, 'journald.sh');
  fs.writeFileSync(w, `#!/bin/sh\nJOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2)\nexport JOURNAL_STREAM\nexec ${binary}\n`,
    { mode: 0o755 });
  return w;
}

// Drives one line of each level: a failed save (error), the sign-in warning,
// the banner (information) and a hook decision (debug).
async function linesOf(opts) {
  const p = await startPlugin({ ...opts, env: { DEBUG: '1', ...(opts.env || {}) } });
  try {
    fs.mkdirSync(path.join(p.pluginDir, 'plugin_settings.json'));
    await post(p.url, '/api/settings', { expiryAllowlistOnly: true });
    await post(p.url, '/handler?op=NewProxy', '{"content":{"proxy_name":"web"}}');
    await waitForStderr(p, (e) => e.includes('decision=allow') && e.includes('audit action=allowlist-only'));
    return p.stderr().split('\n').filter(Boolean);
  } finally {
    await p.stop();
  }
}

test('under the journal: <N> priority prefix, no time stamp', async () => {
  const dir = tempDir();
  const lines = await linesOf({ cwd: dir, exe: journalWrapper(dir) });
  for (const l of lines) assert.match(l, /^<[3467]>/, l);
  const find = (part) => lines.find((l) => l.includes(part)) ?? assert.fail(`${part} not in ${lines.join('\n')}`);
  assert.match(find('save '), /^<3>\[ERROR\] save .* failed \(set expiryAllowlistOnly true\): /);
  assert.match(find('Web UI login: off'), /^<4>\[WARN\] Web UI login: off /);
  assert.match(find('plugin listening on'), /^<6>frp block-by-proxy-name plugin listening on 0\.0\.0\.0:\d+$/);
  assert.equal(find('decision='), '<7>[DEBUG] hook op="NewProxy" proxy_name="web" decision=allow reason="no rule refuses it"');
  assert.match(find('audit action=allowlist-only'), /^<6>audit action=allowlist-only value=true user=- client=127\.0\.0\.1 result=failed /);
});

test('elsewhere, and when JOURNAL_STREAM names another file: date and time first, no prefix', async () => {
  for (const env of [{}, { JOURNAL_STREAM: '8:12345' }]) {
    const lines = await linesOf({ env });
    for (const l of lines) assert.match(l, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (\[(ERROR|WARN|DEBUG)\] )?[a-zA-Z]/, l);
    assert.ok(lines.some((l) => / \[ERROR\] save /.test(l)), lines.join('\n'));
    assert.ok(lines.some((l) => / \[WARN\] Web UI login: off /.test(l)), lines.join('\n'));
  }
});
