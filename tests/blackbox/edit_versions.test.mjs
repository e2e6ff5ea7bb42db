// Edits made on a view of an entry that has changed since: an edit that names
// the version of the entry it was made on holds only while the entry is still
// that, so of two consoles editing one name at once exactly one wins and the
// other is told what the entry is now; with the files and on two hosts of one
// etcd fleet. Callers that send no version keep their answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, removeTempDir, get, post, waitFor, waitForStderr } from './lib.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';

async function hostWithFiles(t, { blocked = [], expiry = {} } = {}) {
  const dir = tempDir();
  t.after(() => removeTempDir(dir));
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  fs.writeFileSync(path.join(dir, 'blocked_proxies.json'), JSON.stringify({ names: blocked }));
  fs.writeFileSync(path.join(pluginDir, 'expiry_proxies.json'), JSON.stringify({ expiry }));
  const h = await startPlugin({ cwd: dir, pluginDir });
  t.after(() => h.stop());
  return h;
}

const versionOf = async (h, name) =>
  (await get(h.url, '/api/expiry/list?versions=1')).json.items.find((it) => it.Name === name)?.Version ?? 0;
const dateOf = async (h, name) => (await get(h.url, '/api/expiry/list')).json.items.find((it) => it.Name === name)?.Expiry;

// Sends the edits at once (each as its own console would) and returns the
// replies in the order given.
const atOnce = (edits) => Promise.all(edits.map(([h, p, body]) => post(h.url, p, body).then((r) => r.json)));

// Of two replies, one ok and one refused as changed meanwhile; the index of the winner.
function oneWins(replies, name) {
  const ok = replies.findIndex((r) => r.ok === true && r.error === undefined);
  assert.notEqual(ok, -1, JSON.stringify(replies));
  const other = replies[1 - ok];
  assert.equal(other.ok, false, JSON.stringify(replies));
  assert.ok(other.error.startsWith(`${name} was changed meanwhile; `), other.error);
  return ok;
}

test('two consoles editing one expiry entry at once: one ok, one changed meanwhile', async (t) => {
  const h = await hostWithFiles(t, { expiry: { web: '01-01-2030' } });
  const listed = (await get(h.url, '/api/expiry/list?versions=1')).json;
  assert.deepEqual(listed.items, [{ Name: 'web', Expiry: '01-01-2030', Version: 20300101 }]);
  // Without the query the reply is as it always was.
  assert.equal((await get(h.url, '/api/expiry/list')).text, '{"items":[{"Name":"web","Expiry":"01-01-2030"}]}\n');

  const cases = [
    // Two updates of the date, and an update racing a remove.
    { edits: [['/api/expiry/update', { oldName: 'web', name: 'web', expiry: '02-02-2030' }],
      ['/api/expiry/update', { oldName: 'web', name: 'web', expiry: '03-03-2030' }]] },
    { edits: [['/api/expiry/update', { oldName: 'web', name: 'web', expiry: '04-04-2030' }],
      ['/api/expiry/remove', { name: 'web' }]] },
  ];
  for (const c of cases) {
    const shown = await versionOf(h, 'web');
    const replies = await atOnce(c.edits.map(([p, body]) => [h, p, { ...body, version: shown }]));
    const won = oneWins(replies, 'web');
    const now = await dateOf(h, 'web');
    assert.equal(now, c.edits[won][0].endsWith('remove') ? undefined : c.edits[won][1].expiry);
    assert.equal(replies[1 - won].error, now ? `web was changed meanwhile; now it expires on ${now}` : 'web was changed meanwhile; now it has no expiry date');
  }

  // Two adds of a name no console showed: the second meets the first.
  const adds = await atOnce([[h, '/api/expiry/add', { name: 'new', expiry: '05-05-2030', version: 0 }],
    [h, '/api/expiry/add', { name: 'new', expiry: '06-06-2030', version: 0 }]]);
  const won = oneWins(adds, 'new');
  assert.equal(adds[1 - won].error, `new was changed meanwhile; now it expires on ${won === 0 ? '05-05-2030' : '06-06-2030'}`);

  // The version from the list makes an edit hold; an add over an entry
  // without a version replaces it, as it always did, and the audit line
  // says what it replaced.
  assert.deepEqual((await post(h.url, '/api/expiry/add', { name: 'new', expiry: '07-07-2030', version: await versionOf(h, 'new') })).json, { ok: true });
  assert.deepEqual((await post(h.url, '/api/expiry/add', { name: 'new', expiry: '08-08-2030' })).json, { ok: true });
  await waitForStderr(h, 'audit action=expiry-add name="new" expiry="08-08-2030" was="07-07-2030" user=- client=127.0.0.1 result=ok');
  assert.equal(await dateOf(h, 'new'), '08-08-2030');

  // A version that is not a whole number is a body that does not decode.
  for (const version of ['20300808', -1, 1.5, 4294967296, true]) {
    assert.deepEqual((await post(h.url, '/api/expiry/add', { name: 'new', expiry: '09-09-2030', version })).json,
      { error: 'Invalid JSON', ok: false }, String(version));
    assert.deepEqual((await post(h.url, '/api/expiry/remove', { name: 'new', version })).json, { ok: false }, String(version));
  }
  assert.deepEqual((await post(h.url, '/api/expiry/add', { name: 'new', expiry: '09-09-2030', version: null })).json, { ok: true });
});

test('two consoles editing one blocked name at once: one ok, one changed meanwhile', async (t) => {
  const h = await hostWithFiles(t, { blocked: ['x'] });
  const replies = await atOnce([[h, '/api/remove', { name: 'x', version: 1 }],
    [h, '/api/rename', { oldName: 'x', newName: 'y', version: 1 }]]);
  const won = oneWins(replies, 'x');
  assert.equal(replies[1 - won].error, 'x was changed meanwhile; now it is not blocked');
  assert.deepEqual((await get(h.url, '/api/list')).json.names, won === 0 ? [] : ['y']);
  // An add of a name the page did not show meets one that is listed now.
  await post(h.url, '/api/add', { name: 'z' });
  assert.deepEqual((await post(h.url, '/api/add', { name: 'z', version: 0 })).json,
    { error: 'z was changed meanwhile; now it is blocked', ok: false });
  // Without a version, answers as always.
  assert.deepEqual((await post(h.url, '/api/add', { name: 'z' })).json, { ok: true });
  assert.deepEqual((await post(h.url, '/api/remove', { name: 'gone' })).json, { ok: true });
});

test('two consoles on two hosts of a fleet editing one name at once: one ok, one changed meanwhile', { timeout: 120_000 }, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const prefix = `/orvane-versions-${process.pid}/`;
  const host = async (instance) => {
    const h = await startPlugin({
      env: { POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: instance },
    });
    t.after(() => h.close());
    await waitForStderr(h, 'policy store: connected');
    return h;
  };
  const a = await host('a');
  const b = await host('b');
  assert.deepEqual((await post(a.url, '/api/expiry/add', { name: 'web', expiry: '01-01-2030' })).json, { ok: true });
  await waitFor('web on b', async () => (await dateOf(b, 'web')) === '01-01-2030');

  for (const [da, db] of [['02-02-2030', '03-03-2030'], ['04-04-2030', '05-05-2030'], ['06-06-2030', '07-07-2030']]) {
    const shownA = await versionOf(a, 'web');
    const shownB = await versionOf(b, 'web');
    assert.equal(shownA, shownB, 'both hosts show one version');
    const replies = await atOnce([[a, '/api/expiry/update', { oldName: 'web', name: 'web', expiry: da, version: shownA }],
      [b, '/api/expiry/update', { oldName: 'web', name: 'web', expiry: db, version: shownB }]]);
    const won = oneWins(replies, 'web');
    const winner = won === 0 ? da : db;
    assert.ok([`web was changed meanwhile; now it expires on ${winner}`,
      'web was changed meanwhile; another plugin of the fleet changed it first: reload to see it as it now is'].includes(replies[1 - won].error),
    replies[1 - won].error);
    for (const h of [a, b]) await waitFor(`${winner} on ${h.port}`, async () => (await dateOf(h, 'web')) === winner);
    assert.equal((await c.ctl(['get', '--print-value-only', prefix + 'expiry/web'])).trim(), winner);
  }
});
