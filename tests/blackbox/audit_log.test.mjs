// The audit log against the real executable: every console change, good or
// failed, writes one line naming the action, the quoted names and date, the
// signed-in user (or "-"), the client address and the outcome, and no secret.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { postFrom } from './client_address.mjs';
import { logLines, post, repoRoot, startPlugin, tempDir, waitForStderr } from './lib.mjs';
import { dashboardFor, startFakeDashboard } from '../fixtures/fake-dashboard.mjs';

const USER = 'ops "lead"';
const PASSWORD = 'pa55-Never-Logged';

// The iptables stand-in first on PATH, recording into a temp directory.
function firewallEnv() {
  const dir = tempDir('orvane-fw-');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const standIn = path.join(repoRoot, 'tests', 'fixtures', 'fake-iptables.sh');
  fs.symlinkSync(standIn, path.join(bin, 'iptables'));
  return { PATH: `${bin}:${process.env.PATH}`, FAKE_IPTABLES_LOG: path.join(dir, 'calls.log') };
}

const auditLines = (plugin) => logLines(plugin).filter((l) => l.startsWith('audit '));

test('each console change writes its line, signed in, with no secret', async () => {
  const dash = await startFakeDashboard(dashboardFor('/api/proxies/web%201', 'c1', '10.0.0.5'));
  const plugin = await startPlugin({
    env: { PLUGIN_USER: USER, PLUGIN_PASSWORD: PASSWORD, FRPS_DASHBOARD_URL: dash.url, ...firewallEnv() },
  });
  try {
    const from = '127.0.0.9';
    const login = await postFrom(from, plugin.url, '/api/login', { username: USER, password: PASSWORD });
    assert.equal(login.status, 200);
    const cookie = login.headers.getSetCookie()[0].split(';')[0];
    const sid = cookie.split('=')[1];
    const who = `user="ops \\"lead\\"" client=${from}`;
    const steps = [
      ['/api/add', { name: ' web 1 ' }, `audit action=block-add name="web 1" ${who} result=ok`],
      ['/api/add', { name: '#x' }, `audit action=block-add name="#x" ${who} result=failed error="Failed to save"`],
      ['/api/rename', { oldName: 'web 1', newName: 'web\t2' },
        `audit action=block-rename old="web 1" new="web\\t2" ${who} result=ok`],
      ['/api/remove', { name: 'web\t2' }, `audit action=block-remove name="web\\t2" ${who} result=ok`],
      ['/api/expiry/add', { name: 'db', expiry: '31-12-2030' },
        `audit action=expiry-add name="db" expiry="31-12-2030" ${who} result=ok`],
      ['/api/expiry/add', { name: 'db', expiry: '2030-12-31' },
        `audit action=expiry-add name="db" expiry="2030-12-31" ${who} result=failed error="Failed to save or invalid date (use DD-MM-YYYY)"`],
      // An edit that replaces a date carries the date it replaced.
      ['/api/expiry/add', { name: 'db', expiry: '30-12-2030' },
        `audit action=expiry-add name="db" expiry="30-12-2030" was="31-12-2030" ${who} result=ok`],
      ['/api/expiry/update', { oldName: 'db', name: 'db', expiry: '01-01-2031' },
        `audit action=expiry-update old="db" name="db" expiry="01-01-2031" was="30-12-2030" ${who} result=ok`],
      ['/api/expiry/update', { oldName: 'db', name: 'db-2', expiry: '01-01-2031' },
        `audit action=expiry-rename old="db" name="db-2" expiry="01-01-2031" was="01-01-2031" ${who} result=ok`],
      ['/api/expiry/update', { oldName: 'db-2', name: 'db-2', expiry: '02-02-2031', version: 20301230 },
        `audit action=expiry-update old="db-2" name="db-2" expiry="02-02-2031" ${who} result=failed error="db-2 was changed meanwhile; now it expires on 01-01-2031"`],
      ['/api/expiry/remove', { name: 'db-2' }, `audit action=expiry-remove name="db-2" ${who} result=ok`],
      ['/api/settings', { expiryAllowlistOnly: true }, `audit action=allowlist-only value=true ${who} result=ok`],
      ['/api/settings', { expiryAllowlistOnly: false }, `audit action=allowlist-only value=false ${who} result=ok`],
      ['/api/kill', { name: 'web 1' }, `audit action=kill name="web 1" ${who} result=ok clientIP="10.0.0.5"`],
      ['/api/kill', { name: 'gone' }, `audit action=kill name="gone" ${who} result=failed error="Proxy offline or not found"`],
    ];
    for (const [p, body, line] of steps) {
      const before = auditLines(plugin).length;
      await postFrom(from, plugin.url, p, body, { Cookie: cookie });
      await waitForStderr(plugin, () => auditLines(plugin).length > before);
      assert.deepEqual(auditLines(plugin).slice(before), [line], p);
    }
    // Reads, refused requests and the guard's refusals are not changes.
    await postFrom(from, plugin.url, '/api/list', '', { Cookie: cookie });
    await postFrom(from, plugin.url, '/api/add', { name: 'forged' }, { Cookie: cookie, Origin: 'http://evil.example' });
    await post(plugin.url, '/api/add', { name: 'no-session' });
    await postFrom(from, plugin.url, '/api/logout', '', { Cookie: cookie });
    assert.equal(auditLines(plugin).length, steps.length);
    const log = plugin.stderr();
    for (const secret of [PASSWORD, sid]) assert.equal(log.includes(secret), false, 'log shows a secret');
  } finally {
    await plugin.stop();
    await dash.close();
  }
});

test('with sign-in off the user is "-"', async () => {
  const plugin = await startPlugin();
  try {
    await post(plugin.url, '/api/add', { name: 'a' });
    await waitForStderr(plugin, 'audit ');
    assert.deepEqual(auditLines(plugin), ['audit action=block-add name="a" user=- client=127.0.0.1 result=ok']);
  } finally {
    await plugin.stop();
  }
});
