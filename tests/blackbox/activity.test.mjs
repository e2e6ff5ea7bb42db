// GET /api/activity against the real executable: hook calls of each decision
// appear under their names with the right fields and counts, newest first; the
// per-minute series counts the same decisions as /metrics; the q and limit
// parameters; and the route stands behind the sign-in guard.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { get, hook, hookBody, post, sleep, startPlugin } from './lib.mjs';

const RESULTS = ['allowed', 'blocked', 'expired', 'invalid_json', 'not_allowed'];

// Sums of orvane_hook_decisions_total by result over the two policed
// operations, for the results of the name checks (the series keeps those).
async function metricSums(url, headers = {}) {
  const page = (await get(url, '/metrics', { headers })).text;
  const sums = Object.fromEntries(RESULTS.map((r) => [r, 0]));
  for (const m of page.matchAll(/^orvane_hook_decisions_total\{op="(NewProxy|NewUserConn)",result="(\w+)"\} (\S+)$/gm)) {
    if (m[2] in sums) sums[m[2]] += Number(m[3]);
  }
  return sums;
}

function seriesSums(series) {
  return Object.fromEntries(RESULTS.map((r) => [r, series[r].reduce((a, b) => a + b, 0)]));
}

test('each decision appears under its name with its fields and counts', async () => {
  const plugin = await startPlugin();
  try {
    const u = plugin.url;
    assert.equal((await post(u, '/api/add', { name: 'blocked-1' })).json.ok, true);
    assert.equal((await post(u, '/api/expiry/add', { name: 'expired-1', expiry: '01-01-2020' })).json.ok, true);
    assert.equal((await post(u, '/api/expiry/add', { name: 'listed', expiry: '01-01-2099' })).json.ok, true);

    const t0 = Date.now();
    // Names a few milliseconds apart, so that their order by last seen is certain.
    const calls = [
      ['web', 'NewProxy', 'allowed'], ['web', 'NewProxy', 'allowed'],
      ['blocked-1', 'NewUserConn', 'blocked'], ['blocked-1', 'NewProxy', 'blocked'],
      ['blocked-1', 'NewUserConn', 'blocked'],
      ['web', 'NewUserConn', 'allowed'],
      ['expired-1', 'NewProxy', 'expired'],
      ['a<b&"c', 'NewUserConn', 'allowed'],
    ];
    for (const [name, op, want] of calls) {
      const r = await hook(u, name, op);
      assert.equal(r.json.reject, want !== 'allowed', `${name} ${op}`);
      // Apart on the millisecond clock, so "last seen" orders them as called.
      await sleep(3);
    }
    assert.equal((await post(u, '/api/settings', { expiryAllowlistOnly: true })).json.ok, true);
    for (let i = 0; i < 2; i++) assert.equal((await hook(u, 'stranger', 'NewProxy')).json.reject_reason, 'Proxy not allowed');
    // Counted in the series only: an empty name, a body that is not JSON. Not at
    // all: an operation that is not policed.
    assert.equal((await hook(u, '', 'NewProxy')).json.reject, false);
    assert.equal((await post(u, '/handler?op=NewUserConn', 'not json')).json.reject_reason, 'Invalid JSON');
    assert.equal((await post(u, '/handler?op=Ping', hookBody('ping-only', 'Ping'))).json.reject, false);
    const t1 = Date.now();

    const res = await get(u, '/api/activity');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    const a = res.json;
    assert.equal(a.seen, 5);
    assert.equal(a.matched, 5);
    assert.equal(a.unrecorded, 0);
    assert.ok(a.now >= t1 - 5 && a.now <= Date.now() + 5, 'now is the server clock');
    assert.deepEqual(a.names.map((n) => n.name), ['stranger', 'a<b&"c', 'expired-1', 'web', 'blocked-1']);
    assert.ok(res.text.includes('"a\\u003cb\\u0026\\"c"'), 'name escaped as every reply escapes it');
    const zero = { allowed: 0, blocked: 0, expired: 0, not_allowed: 0 };
    const want = {
      stranger: { lastOp: 'NewProxy', lastDecision: 'not_allowed', counts: { ...zero, not_allowed: 2 } },
      'a<b&"c': { lastOp: 'NewUserConn', lastDecision: 'allowed', counts: { ...zero, allowed: 1 } },
      'expired-1': { lastOp: 'NewProxy', lastDecision: 'expired', counts: { ...zero, expired: 1 } },
      web: { lastOp: 'NewUserConn', lastDecision: 'allowed', counts: { ...zero, allowed: 3 } },
      'blocked-1': { lastOp: 'NewUserConn', lastDecision: 'blocked', counts: { ...zero, blocked: 3 } },
    };
    for (const n of a.names) {
      assert.deepEqual(Object.keys(n), ['counts', 'firstSeen', 'lastDecision', 'lastOp', 'lastSeen', 'name']);
      assert.deepEqual({ lastOp: n.lastOp, lastDecision: n.lastDecision, counts: n.counts }, want[n.name], n.name);
      assert.ok(t0 - 5 <= n.firstSeen && n.firstSeen <= n.lastSeen && n.lastSeen <= t1 + 5, `${n.name} times`);
    }
    const web = a.names.find((n) => n.name === 'web');
    assert.ok(web.lastSeen - web.firstSeen >= 6, 'web: first and last seen are different calls');

    // The series: one value per minute of the last 24 hours, the same decisions
    // as /metrics counts for the two policed operations.
    assert.equal(a.series.step, 60000);
    assert.equal(a.series.start % 60000, 0);
    assert.equal(a.series.start + 1439 * 60000, Math.floor(a.now / 60000) * 60000);
    for (const r of RESULTS) assert.equal(a.series[r].length, 1440, r);
    assert.deepEqual(seriesSums(a.series),
      { allowed: 5, blocked: 3, expired: 1, invalid_json: 1, not_allowed: 2 });
    assert.deepEqual(seriesSums(a.series), await metricSums(u));

    // A name seen again comes first; q matches a part of the name, case aside;
    // limit caps the list but not the count of matches.
    await hook(u, 'web', 'NewProxy');
    assert.deepEqual((await get(u, '/api/activity')).json.names.map((n) => n.name)[0], 'web');
    const q = (await get(u, '/api/activity?q=BLOCK')).json;
    assert.deepEqual([q.matched, q.names.map((n) => n.name)], [1, ['blocked-1']]);
    const two = (await get(u, '/api/activity?limit=2')).json;
    assert.deepEqual([two.matched, two.seen, two.names.map((n) => n.name)], [5, 5, ['web', 'stranger']]);
    const lim = (await get(u, `/api/activity?limit=3&after=${encodeURIComponent(two.next)}`)).json;
    assert.deepEqual([lim.matched, lim.names.map((n) => n.name)], [5, ['a<b&"c', 'expired-1', 'blocked-1']]);
    assert.deepEqual((await get(u, '/api/activity?limit=0&q=zzz')).json.names, []);
    assert.equal(lim.next, null, 'the last page has no next');
  } finally {
    await plugin.close();
  }
});

// Pages: without limit a page of 200 names, never more than 1000 whatever the
// limit asked; the pages that follow "next" list every name once; a limit or a
// cursor that does not read is 400 and lists nothing.
test('names come a page at a time', async () => {
  const plugin = await startPlugin();
  try {
    const u = plugin.url;
    const names = Array.from({ length: 1250 }, (_, i) => `n-${i}`);
    await Promise.all(Array.from({ length: 10 }, async (_, k) => {
      for (let i = k; i < names.length; i += 10) await hook(u, names[i]);
    }));
    const first = await get(u, '/api/activity');
    assert.equal(first.status, 200);
    assert.deepEqual([first.json.matched, first.json.seen, first.json.names.length], [1250, 1250, 200]);
    assert.equal(typeof first.json.next, 'string');
    const big = (await get(u, '/api/activity?limit=100000')).json;
    assert.equal(big.names.length, 1000);
    const rest = (await get(u, `/api/activity?limit=100000&after=${encodeURIComponent(big.next)}`)).json;
    assert.deepEqual([rest.names.length, rest.next], [250, null]);
    const listed = [...big.names, ...rest.names].map((n) => n.name);
    assert.deepEqual([...listed].sort(), [...names].sort());
    assert.deepEqual(big.names.slice(0, 200), first.json.names);
    const times = [...big.names, ...rest.names].map((n) => n.lastSeen);
    assert.ok(times.every((t, i) => i === 0 || t <= times[i - 1]), 'most recently seen first');

    for (const [query, error] of [
      ['limit=two', 'limit must be a whole number'], ['limit=-1', 'limit must be a whole number'],
      ['limit=1.5', 'limit must be a whole number'], ['limit=%201', 'limit must be a whole number'],
      ['after=x', 'after must be the next of an earlier reply'], ['after=12', 'after must be the next of an earlier reply'],
    ]) {
      const res = await get(u, `/api/activity?${query}`);
      assert.equal(res.status, 400, query);
      assert.equal(res.text, `${JSON.stringify({ error, ok: false })}\n`, query);
    }
  } finally {
    await plugin.close();
  }
});

test('the route is guarded by the sign-in and answers GET only', async () => {
  const plugin = await startPlugin({ env: { PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw-1' } });
  try {
    await hook(plugin.url, 'web');
    const refused = await get(plugin.url, '/api/activity');
    assert.equal(refused.status, 401);
    assert.ok(!refused.text.includes('web'), 'nothing of the activity without a session');
    const login = await post(plugin.url, '/api/login', { username: 'op', password: 'pw-1' });
    const cookie = { Cookie: login.headers.getSetCookie()[0].split(';')[0] };
    const ok = await get(plugin.url, '/api/activity', { headers: cookie });
    assert.equal(ok.status, 200);
    assert.deepEqual(ok.json.names.map((n) => n.name), ['web']);
    const wrong = await post(plugin.url, '/api/activity', {}, cookie);
    assert.equal(wrong.status, 405);
  } finally {
    await plugin.close();
  }
});
