// The users through the real executable: the API's replies, the hook with
// frps's bodies, the token shown once and found nowhere else (the file, the
// log with its debug and audit lines, the listing), and a restart that keeps
// the users and the users-only switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, removeTempDir, post, get } from './lib.mjs';

const ALLOW = '{"reject":false,"unchange":true}\n';
const rejectWith = (reason) => `{"reject":true,"reject_reason":${JSON.stringify(reason)}}\n`;

// frps's bodies: Login carries the token in content.metas, the others in
// content.user.metas.
function loginBody(user, token) {
  return JSON.stringify({
    version: '0.1.0', op: 'Login',
    content: { version: '0.61.0', hostname: 'h1', os: 'linux', arch: 'amd64', user, timestamp: 1734480000,
      privilege_key: '9c1f', run_id: '', pool_count: 1, metas: token === undefined ? null : { token },
      client_address: '203.0.113.7:51234' },
  });
}
function newProxyBody(user, token, extra) {
  return JSON.stringify({
    version: '0.1.0', op: 'NewProxy',
    content: { user: { user, metas: token === undefined ? null : { token }, run_id: '7f3a9c2e1b4d5a6f' },
      proxy_name: `${user}.ssh`, proxy_type: 'tcp', use_encryption: false, use_compression: false, ...extra },
  });
}
const callHook = (p, op, body) => post(p.url, `/handler?version=0.1.0&op=${op}`, body);

test('users: API replies, hook, the token shown once, restart', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  let p;
  try {
    p = await startPlugin({ cwd: dir, pluginDir, env: { DEBUG: '1' } });
    const api = async (route, body) => (await post(p.url, `/api/users/${route}`, body)).json;

    const added = await api('add', { name: 'alice', ports: '6000-6010,7000', domains: ['A.example.com'],
      subdomains: ['alice'], expiry: '31-12-2099', note: 'pays monthly' });
    assert.equal(added.ok, true);
    assert.match(added.token, /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(Object.keys(added).sort(), ['ok', 'token']);
    const bob = await api('add', { name: 'bob' });
    assert.equal(bob.ok, true);

    const refusals = [
      ['add', { name: 'alice' }, 'User already exists'],
      ['add', { name: 'a.b' }, 'Invalid user name (1 to 64 of A-Z a-z 0-9 _ -)'],
      ['add', { name: 'carol', ports: '6000-' }, 'Invalid port list (use ports and ranges such as 6000-6010,7000)'],
      ['add', { name: 'carol', domains: ['not a domain'] }, 'Invalid domain: "not a domain"'],
      ['add', { name: 'carol', expiry: '31-02-2030' }, 'Invalid expiry date (use DD-MM-YYYY)'],
      ['add', {}, 'Name is required'],
      ['update', { name: 'zed', disabled: true }, 'Unknown user'],
      ['token', { name: 'zed' }, 'Unknown user'],
      ['remove', { name: 'zed' }, 'Unknown user'],
      ['settings', {}, 'usersOnly is required'],
    ];
    for (const [route, body, error] of refusals) {
      assert.deepEqual(await api(route, body), { error, ok: false }, `${route} ${JSON.stringify(body)}`);
    }
    assert.equal((await post(p.url, '/api/users/add', 'not json')).text, '{"error":"Invalid JSON","ok":false}\n');

    // The hook: the right token, a wrong one, the limits.
    assert.equal((await callHook(p, 'Login', loginBody('alice', added.token))).text, ALLOW);
    assert.equal((await callHook(p, 'Login', loginBody('alice', bob.token))).text, rejectWith('Invalid token'));
    assert.equal((await callHook(p, 'NewProxy', newProxyBody('alice', added.token, { remote_port: 6001 }))).text, ALLOW);
    assert.equal((await callHook(p, 'NewProxy', newProxyBody('alice', added.token, { remote_port: 8000 }))).text,
      rejectWith('Port not allowed'));
    // Unlisted users are answered as before until users-only is on.
    assert.equal((await callHook(p, 'Login', loginBody('stranger'))).text, ALLOW);
    assert.deepEqual(await api('settings', { usersOnly: true }), { ok: true });
    assert.equal((await callHook(p, 'Login', loginBody('stranger'))).text, rejectWith('User not allowed'));

    // Rotate: the old token stops, the new one works; disable refuses the next Ping.
    const rotated = await api('token', { name: 'bob' });
    assert.equal(rotated.ok, true);
    assert.notEqual(rotated.token, bob.token);
    assert.equal((await callHook(p, 'Login', loginBody('bob', bob.token))).text, rejectWith('Invalid token'));
    assert.equal((await callHook(p, 'Login', loginBody('bob', rotated.token))).text, ALLOW);
    assert.deepEqual(await api('update', { name: 'bob', disabled: true, note: 'late' }), { ok: true });
    const ping = JSON.stringify({ version: '0.1.0', op: 'Ping',
      content: { user: { user: 'bob', metas: { token: rotated.token }, run_id: 'r1' }, timestamp: 1, privilege_key: 'k' } });
    assert.equal((await callHook(p, 'Ping', ping)).text, rejectWith('User disabled'));

    const listing = await get(p.url, '/api/users');
    assert.equal(listing.status, 200);
    const records = (l) => ({ usersOnly: l.usersOnly, users: l.users.map((u) => Object.fromEntries(
      ['name', 'disabled', 'expiry', 'ports', 'domains', 'subdomains', 'note'].map((k) => [k, u[k]]))) });
    const wantRecords = { usersOnly: true, users: [
      { name: 'alice', disabled: false, expiry: '31-12-2099', ports: '6000-6010,7000', domains: ['a.example.com'],
        subdomains: ['alice'], note: 'pays monthly' },
      { name: 'bob', disabled: true, expiry: '', ports: '', domains: [], subdomains: [], note: 'late' }] };
    assert.deepEqual(records(listing.json), wantRecords);
    assert.match(listing.text, /^\{"usersOnly":true,"users":\[\{"name":"alice","disabled":false,"expiry":"31-12-2099","ports":"6000-6010,7000","domains":\["a.example.com"\],"subdomains":\["alice"\],"note":"pays monthly","lastLogin":/);
    // What the activity knows: each user's last Login and how it ended.
    const [alice, bobRow] = listing.json.users;
    assert.ok(Math.abs(alice.lastLogin - Date.now()) < 60000);
    assert.deepEqual([alice.lastLoginResult, alice.clientAddress, alice.version, alice.hostname],
      ['invalid_token', '203.0.113.7:51234', '0.61.0', 'h1']);
    assert.equal(bobRow.lastLoginResult, 'allowed');

    // The tokens are in no file, no log line (debug and audit lines
    // included) and no listing.
    const file = fs.readFileSync(path.join(pluginDir, 'users.json'), 'utf8');
    assert.equal(fs.statSync(path.join(pluginDir, 'users.json')).mode & 0o777, 0o600);
    const logs = p.stderr();
    assert.match(logs, /audit action=user-add name="alice"/);
    assert.match(logs, /audit action=user-token name="bob"/);
    assert.match(logs, /hook op="Login" proxy_name="" user="alice" decision=allow/);
    for (const token of [added.token, bob.token, rotated.token]) {
      assert.ok(!file.includes(token), 'users.json holds a token');
      assert.ok(!logs.includes(token), 'the log holds a token');
      assert.ok(!listing.text.includes(token), 'the listing holds a token');
    }

    // A restart keeps the users and the switch.
    await p.stop();
    p = await startPlugin({ cwd: dir, pluginDir });
    const again = (await get(p.url, '/api/users')).json;
    assert.deepEqual(records(again), wantRecords);
    assert.equal(again.users[0].lastLogin, null, 'the activity starts empty');
    assert.equal((await callHook(p, 'Login', loginBody('alice', added.token))).text, ALLOW);
    assert.equal((await callHook(p, 'Login', loginBody('stranger'))).text, rejectWith('User not allowed'));
    assert.deepEqual(await api('remove', { name: 'alice' }), { ok: true });
    assert.equal((await callHook(p, 'Login', loginBody('alice', added.token))).text, rejectWith('User not allowed'));
  } finally {
    if (p) await p.stop();
    removeTempDir(dir);
  }
});
