// GET /metrics against the real executable: the page is valid Prometheus text
// (checked by a small parser here), its counters move by exactly the calls
// made, its gauges tell the policy, and the token and sign-in rules hold.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { getFrom, postFrom } from './client_address.mjs';
import { get, hook, logLines, post, startPlugin, tempDir, waitForStderr } from './lib.mjs';

const NAME = /^[a-zA-Z_:][a-zA-Z0-9_:]*$/;
const LABEL = /^[a-zA-Z_][a-zA-Z0-9_]*$/;
const TYPES = new Set(['counter', 'gauge', 'histogram', 'summary', 'untyped']);

// Parses the text exposition format strictly enough to catch a malformed page:
// HELP and TYPE lines, one TYPE per family before its samples, sample names that
// belong to a declared family, well-formed labels, numeric values, no repeated
// series, histogram buckets that never decrease and end in +Inf equal to _count.
// Returns Map(series text -> value) where series text is name{a="x",b="y"}.
function parsePrometheus(text) {
  assert.ok(text.endsWith('\n'), 'page ends with a newline');
  const types = new Map();
  const samples = new Map();
  for (const line of text.slice(0, -1).split('\n')) {
    if (line === '') continue;
    if (line.startsWith('#')) {
      const m = /^# (HELP|TYPE) (\S+) ?(.*)$/.exec(line);
      if (!m) continue;  // a plain comment
      assert.match(m[2], NAME, line);
      if (m[1] === 'TYPE') {
        assert.ok(TYPES.has(m[3]), line);
        assert.ok(!types.has(m[2]), `second TYPE for ${m[2]}`);
        types.set(m[2], m[3]);
      }
      continue;
    }
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)( -?\d+)?$/.exec(line);
    assert.ok(m, `malformed sample line: ${line}`);
    const [, name, , labelText = '', valueText] = m;
    const labels = [];
    let rest = labelText;
    while (rest.length > 0) {
      const l = /^([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)/.exec(rest);
      assert.ok(l, `malformed labels in ${line}`);
      assert.match(l[1], LABEL);
      labels.push(`${l[1]}="${l[2]}"`);
      rest = rest.slice(l[0].length);
    }
    const value = valueText === '+Inf' ? Infinity : valueText === '-Inf' ? -Infinity : Number(valueText);
    assert.ok(valueText === 'NaN' || !Number.isNaN(value), `bad value in ${line}`);
    const family = types.has(name) ? name : name.replace(/_(bucket|sum|count)$/, '');
    assert.ok(types.has(family), `sample before its TYPE: ${line}`);
    if (family !== name) assert.ok(['histogram', 'summary'].includes(types.get(family)), line);
    const key = labels.length ? `${name}{${labels.join(',')}}` : name;
    assert.ok(!samples.has(key), `repeated series ${key}`);
    samples.set(key, value);
  }
  for (const [family, type] of types) {
    if (type !== 'histogram') continue;
    const buckets = [...samples].filter(([k]) => k.startsWith(`${family}_bucket{`));
    assert.ok(buckets.length > 0, `${family} has buckets`);
    for (let i = 1; i < buckets.length; i++) assert.ok(buckets[i][1] >= buckets[i - 1][1], `${family} buckets grow`);
    const inf = samples.get(`${family}_bucket{le="+Inf"}`);
    assert.equal(inf, samples.get(`${family}_count`), `${family} +Inf equals _count`);
  }
  return samples;
}

async function scrape(base, headers = {}) {
  const res = await get(base, '/metrics', { headers });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
  return parsePrometheus(res.text);
}

// Every series whose value changed between two scrapes, as { series: delta }.
function deltas(before, after) {
  const out = {};
  for (const [k, v] of after) {
    const d = v - (before.get(k) ?? 0);
    if (d !== 0) out[k] = d;
  }
  return out;
}
const pick = (d, prefix) => Object.fromEntries(Object.entries(d).filter(([k]) => k.startsWith(prefix)));

describe('metrics with sign-in off', () => {
  test('counters move by exactly the calls made; gauges tell the policy', async () => {
    const started = Date.now() / 1000;
    const plugin = await startPlugin();
    try {
      const a = await scrape(plugin.url);
      assert.ok(Math.abs(a.get('process_start_time_seconds') - started) < 10);
      assert.equal(a.get('orvane_blocked_names'), 0);
      // Every label the routes declare is listed at zero before its first count.
      const kinds = ['block-add', 'block-remove', 'block-rename', 'expiry-add', 'expiry-update', 'expiry-rename',
        'expiry-remove', 'allowlist-only', 'user-add', 'user-update', 'user-token', 'user-remove', 'users-only',
        'webhook-add', 'webhook-remove', 'token-add', 'token-revoke', 'operator-add', 'operator-update', 'operator-remove'];
      assert.deepEqual(pick(Object.fromEntries(a), 'orvane_console_edits_total'), Object.fromEntries(kinds.flatMap((k) =>
        ['ok', 'failed'].map((o) => [`orvane_console_edits_total{kind="${k}",outcome="${o}"}`, 0]))));
      assert.deepEqual(pick(Object.fromEntries(a), 'orvane_kills_total'), Object.fromEntries(
        ['ok', 'not_found', 'dashboard_unreachable', 'dashboard_timeout', 'dashboard_auth', 'dashboard_status',
          'dashboard_reply', 'kill_failed', 'rule_stayed', 'instance_lost', 'refused'].map((o) => [`orvane_kills_total{outcome="${o}"}`, 0])));
      assert.deepEqual(pick(Object.fromEntries(a), 'orvane_hook_refusals_total'), Object.fromEntries(
        ['blocked', 'expired', 'not_allowed', 'invalid_json', 'caller_refused', 'invalid_token', 'user_disabled',
          'user_expired', 'user_not_allowed', 'port_not_allowed', 'domain_not_allowed', 'subdomain_not_allowed']
          .map((r) => [`orvane_hook_refusals_total{reason="${r}"}`, 0])));

      let replies = 0;
      const call = async (p) => { const r = await p; replies++; assert.equal(r.status, 200); return r; };
      await call(post(plugin.url, '/api/add', { name: 'bad' }));
      await call(post(plugin.url, '/api/add', { name: '  ' }));
      await call(post(plugin.url, '/api/expiry/add', { name: 'old', expiry: '01-01-2000' }));
      await call(post(plugin.url, '/api/expiry/add', { name: 'new', expiry: '01-01-2999' }));
      await call(post(plugin.url, '/api/expiry/add', { name: 'new', expiry: '2999' }));
      for (let i = 0; i < 3; i++) await call(hook(plugin.url, 'free', 'NewProxy'));
      for (let i = 0; i < 2; i++) await call(hook(plugin.url, 'bad', 'NewUserConn'));
      await call(hook(plugin.url, 'old', 'NewProxy'));
      await call(hook(plugin.url, 'bad', 'Login'));  // not policed: allowed
      await call(post(plugin.url, '/handler?op=Ping', 'not json'));
      await call(post(plugin.url, '/api/settings', { expiryAllowlistOnly: true }));
      await call(hook(plugin.url, 'free', 'NewUserConn'));
      await call(hook(plugin.url, 'free', 'SomethingElse'));
      await call(post(plugin.url, '/api/kill', { name: '' }));
      const notFound = await get(plugin.url, '/nope');
      assert.equal(notFound.status, 404);
      const wrongMethod = await get(plugin.url, '/handler');
      assert.equal(wrongMethod.status, 405);

      const b = await scrape(plugin.url);
      const d = deltas(a, b);
      assert.deepEqual(pick(d, 'orvane_hook_decisions_total'), {
        'orvane_hook_decisions_total{op="NewProxy",result="allowed"}': 3,
        'orvane_hook_decisions_total{op="NewUserConn",result="blocked"}': 2,
        'orvane_hook_decisions_total{op="NewProxy",result="expired"}': 1,
        'orvane_hook_decisions_total{op="Login",result="allowed"}': 1,
        'orvane_hook_decisions_total{op="Ping",result="invalid_json"}': 1,
        'orvane_hook_decisions_total{op="NewUserConn",result="not_allowed"}': 1,
        'orvane_hook_decisions_total{op="other",result="allowed"}': 1,
      });
      // Each refusal counts once under its reason, whatever the operation.
      assert.deepEqual(pick(d, 'orvane_hook_refusals_total'), {
        'orvane_hook_refusals_total{reason="blocked"}': 2,
        'orvane_hook_refusals_total{reason="expired"}': 1,
        'orvane_hook_refusals_total{reason="invalid_json"}': 1,
        'orvane_hook_refusals_total{reason="not_allowed"}': 1,
      });
      assert.equal(d.orvane_hook_decide_seconds_count, 10);
      assert.equal(d['orvane_hook_decide_seconds_bucket{le="+Inf"}'], 10);
      assert.ok(d.orvane_hook_decide_seconds_sum > 0);
      assert.deepEqual(pick(d, 'orvane_console_edits_total'), {
        'orvane_console_edits_total{kind="block-add",outcome="ok"}': 1,
        'orvane_console_edits_total{kind="block-add",outcome="failed"}': 1,
        'orvane_console_edits_total{kind="expiry-add",outcome="ok"}': 2,
        'orvane_console_edits_total{kind="expiry-add",outcome="failed"}': 1,
        'orvane_console_edits_total{kind="allowlist-only",outcome="ok"}': 1,
      });
      assert.deepEqual(pick(d, 'orvane_kills_total'), { 'orvane_kills_total{outcome="refused"}': 1 });
      // The first scrape's own reply is counted after it was rendered.
      assert.deepEqual(pick(d, 'orvane_http_replies_total'), {
        'orvane_http_replies_total{class="2xx"}': replies + 1,
        'orvane_http_replies_total{class="4xx"}': 2,
      });
      assert.equal(b.get('orvane_blocked_names'), 1);
      assert.equal(b.get('orvane_expiry_entries'), 2);
      assert.equal(b.get('orvane_expiry_entries_expired'), 1);
    } finally {
      await plugin.stop();
    }
  });
});

// DD-MM-YYYY of the day `days` from today (local time).
function dayFromToday(days) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  return `${String(d.getDate()).padStart(2, '0')}-${String(d.getMonth() + 1).padStart(2, '0')}-${d.getFullYear()}`;
}

describe('operator metrics', () => {
  test('build, process, saves, reloads and expiry within 7 days; promtool finds nothing to report', async () => {
    const dir = tempDir();
    const pluginDir = path.join(dir, 'plugin');
    fs.mkdirSync(pluginDir);
    fs.writeFileSync(path.join(pluginDir, 'expiry_proxies.json'), JSON.stringify({ expiry: {
      past: dayFromToday(-1), today: dayFromToday(0), soon: dayFromToday(3), week: dayFromToday(7),
      later: dayFromToday(8) } }));
    const plugin = await startPlugin({ cwd: dir, pluginDir });
    try {
      const a = await scrape(plugin.url);
      const version = /project\(orvane_plugin VERSION ([0-9.]+)/.exec(
        fs.readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'))[1];
      assert.equal(a.get(`orvane_build_info{version="${version}"}`), 1);
      assert.ok(a.get('process_resident_memory_bytes') > 1e6, 'resident memory');
      assert.ok(a.get('process_virtual_memory_bytes') >= a.get('process_resident_memory_bytes'));
      assert.ok(a.get('process_cpu_seconds_total') > 0, 'CPU seconds');
      assert.ok(a.get('process_open_fds') >= 3 && a.get('process_open_fds') < a.get('process_max_fds'));
      assert.equal(a.get('orvane_expiry_entries_expired'), 2);
      assert.equal(a.get('orvane_expiry_entries_expiring_7d'), 2);

      // One save that works, one that fails (the plugin directory made read-only
      // would not stop root; a directory in place of the file does).
      assert.equal((await post(plugin.url, '/api/add', { name: 'web' })).json.ok, true);
      fs.mkdirSync(path.join(pluginDir, 'plugin_settings.json'));
      assert.equal((await post(plugin.url, '/api/settings', { expiryAllowlistOnly: true })).json.ok, false);
      // A reload: the block list reads, the settings file cannot be read.
      plugin.proc.kill('SIGHUP');
      await waitForStderr(plugin, 'reload: kept plugin settings');
      const b = await scrape(plugin.url);
      assert.deepEqual(pick(deltas(a, b), 'orvane_policy_'), {
        'orvane_policy_saves_total{file="blocked",outcome="ok"}': 1,
        'orvane_policy_saves_total{file="settings",outcome="failed"}': 1,
        'orvane_policy_reloads_total{file="blocked",outcome="ok"}': 1,
        'orvane_policy_reloads_total{file="expiry",outcome="ok"}': 1,
        'orvane_policy_reloads_total{file="settings",outcome="failed"}': 1,
        'orvane_policy_reloads_total{file="users",outcome="ok"}': 1,
      });

      const page = (await get(plugin.url, '/metrics')).text;
      const check = spawnSync('promtool', ['check', 'metrics'], { input: page, encoding: 'utf8' });
      assert.equal(check.error, undefined, 'promtool is missing (package prometheus)');
      assert.equal(`${check.stdout}${check.stderr}`.trim(), '');
      assert.equal(check.status, 0);
    } finally {
      await plugin.stop();
    }
  });
});

describe('metrics access', () => {
  test('with METRICS_TOKEN only the bearer token opens the page', async () => {
    const token = 'tok-3f9a "x"';
    const plugin = await startPlugin({ env: { METRICS_TOKEN: token, PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw' } });
    try {
      const login = await post(plugin.url, '/api/login', { username: 'op', password: 'pw' });
      const cookie = login.headers.getSetCookie()[0].split(';')[0];
      const refused = [{}, { Authorization: `Bearer ${token}x` }, { Authorization: `Bearer ${token.slice(0, -1)}` },
        { Authorization: token }, { Authorization: `Basic ${token}` }, { Cookie: cookie }];
      for (const [i, headers] of refused.entries()) {
        // One address each: five failures from one address hold it back.
        const res = await getFrom(`127.0.0.${80 + i}`, plugin.url, '/metrics', headers);
        assert.equal(res.status, 401, JSON.stringify(headers));
        assert.equal(res.headers.get('www-authenticate'), 'Bearer');
        assert.doesNotMatch(res.text, /orvane_/);
      }
      await scrape(plugin.url, { Authorization: `Bearer ${token}` });
      await scrape(plugin.url, { Authorization: `bearer ${token}` });
    } finally {
      await plugin.stop();
    }
  });

  test('wrong tokens are held back per address and logged once a minute', async () => {
    const token = 'tok-limit-1';
    const plugin = await startPlugin({ env: { METRICS_TOKEN: token } });
    try {
      const guesser = '127.0.0.90';
      for (let i = 0; i < 5; i++) {
        const res = await getFrom(guesser, plugin.url, '/metrics', { Authorization: `Bearer guess-${i}` });
        assert.equal(res.status, 401, `guess ${i}`);
      }
      for (const auth of ['Bearer guess-5', `Bearer ${token}`]) {
        const res = await getFrom(guesser, plugin.url, '/metrics', { Authorization: auth });
        assert.equal(res.status, 429, auth);
        assert.equal(res.text, 'Too many attempts, try again later\n');
        const wait = Number(res.headers.get('retry-after'));
        assert.ok(wait >= 1 && wait <= 60, `Retry-After ${wait}`);
        assert.doesNotMatch(res.text, /orvane_/);
      }
      const other = await getFrom('127.0.0.91', plugin.url, '/metrics', { Authorization: `Bearer ${token}` });
      assert.equal(other.status, 200);
      assert.deepEqual(logLines(plugin).filter((l) => l.includes(guesser)),
        [`audit action=metrics-token-failed client=${guesser}`]);
      assert.equal(plugin.stderr().includes('guess-'), false);
    } finally {
      await plugin.stop();
    }
  });

  test('without a token the page follows the sign-in guard', async () => {
    const plugin = await startPlugin({ env: { PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw' } });
    try {
      const refused = await get(plugin.url, '/metrics');
      assert.equal(refused.status, 303);
      assert.equal(refused.headers.get('location'), 'login');
      const login = await postFrom('127.0.0.20', plugin.url, '/api/login', { username: 'op', password: 'pw' });
      const cookie = login.headers.getSetCookie()[0].split(';')[0];
      const a = await scrape(plugin.url, { Cookie: cookie });
      await postFrom('127.0.0.21', plugin.url, '/api/login', { username: 'op', password: 'no' });
      await postFrom('127.0.0.21', plugin.url, '/api/login', { username: 'op', password: 'no' });
      await postFrom('127.0.0.21', plugin.url, '/api/login', 'not json');
      await postFrom('127.0.0.22', plugin.url, '/api/login', { username: 'op', password: 'pw' });
      const b = await scrape(plugin.url, { Cookie: cookie });
      assert.deepEqual(pick(deltas(a, b), 'orvane_sign_ins_total'), {
        'orvane_sign_ins_total{outcome="ok"}': 1,
        'orvane_sign_ins_total{outcome="failed"}': 2,
        'orvane_sign_ins_total{outcome="invalid"}': 1,
      });
      assert.equal((await get(plugin.url, '/metrics', { method: 'POST' })).status, 405);
    } finally {
      await plugin.stop();
    }
  });
});
