// EXPIRY_TIMEZONE: hosts whose own clocks are set to zones a day apart refuse
// the same names at the same moment once they reckon expiry dates in one
// named zone, with the files and with the fleet's zone kept in etcd. Without
// it each host follows its own TZ (and the two disagree, which the first test
// also shows). A zone that does not read is a warning and changes nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, removeTempDir, get, post, hook, waitFor, waitForStderr } from './lib.mjs';
import { startEtcdCluster } from '../fixtures/etcd-cluster.mjs';

// UTC+14 and UTC-11: at every moment their dates differ by one or two days.
const EAST = 'Pacific/Kiritimati';
const WEST = 'Pacific/Pago_Pago';
const ZONE = 'Asia/Shanghai';

// DD-MM-YYYY in `zone`, `days` after the date there at `ms`.
function dateIn(zone, days = 0, ms = Date.now()) {
  const parts = new Intl.DateTimeFormat('en-GB', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' })
    .formatToParts(new Date(ms));
  const f = (t) => parts.find((p) => p.type === t).value;
  const d = new Date(Date.UTC(Number(f('year')), Number(f('month')) - 1, Number(f('day')) + days));
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getUTCDate())}-${p(d.getUTCMonth() + 1)}-${d.getUTCFullYear()}`;
}

const ymd = (d) => d.split('-').reverse().join('');

async function reason(h, name) {
  const r = await hook(h.url, name);
  return r.json.reject ? r.json.reject_reason : 'allowed';
}

// What each host answers for each name, read while the date in `zone` stays
// the same (asked again when midnight passed meanwhile).
async function answers(hosts, names, zone) {
  for (;;) {
    const before = dateIn(zone);
    const out = [];
    for (const h of hosts) {
      const row = {};
      for (const n of names) row[n] = await reason(h, n);
      out.push(row);
    }
    if (dateIn(zone) === before) return { today: before, rows: out };
  }
}

async function hostWithFiles(t, tz, expiry, env = {}) {
  const dir = tempDir();
  t.after(() => removeTempDir(dir));
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  fs.writeFileSync(path.join(pluginDir, 'expiry_proxies.json'), JSON.stringify({ expiry }));
  const h = await startPlugin({ cwd: dir, pluginDir, env: { TZ: tz, ...env } });
  t.after(() => h.stop());
  return h;
}

test('two hosts in different TZ refuse the same names with EXPIRY_TIMEZONE, and disagree without it', async (t) => {
  // The names' dates are fixed at the start; should Shanghai's date change
  // during the test, the expectations follow it.
  const start = Date.now();
  const expiry = { today: dateIn(ZONE, 0, start), tomorrow: dateIn(ZONE, 1, start) };
  const zoned = [await hostWithFiles(t, EAST, expiry, { EXPIRY_TIMEZONE: ZONE }),
    await hostWithFiles(t, WEST, expiry, { EXPIRY_TIMEZONE: ` ${ZONE} ` })];
  const local = [await hostWithFiles(t, EAST, expiry), await hostWithFiles(t, WEST, expiry)];

  const seen = await answers(zoned, ['today', 'tomorrow'], ZONE);
  const want = (d) => (ymd(seen.today) >= ymd(d) ? `Proxy Expired on ${d}` : 'allowed');
  for (const row of seen.rows) assert.deepEqual(row, { today: want(expiry.today), tomorrow: want(expiry.tomorrow) });
  assert.deepEqual(seen.rows[0], seen.rows[1]);

  // Each host by its own clock: a day apart, they differ on one of the names.
  const apart = await answers(local, ['today', 'tomorrow'], ZONE);
  assert.notDeepEqual(apart.rows[0], apart.rows[1]);

  // The page's view: today in the zone, and the zone's name.
  const listed = (await get(zoned[1].url, '/api/expiry/list?versions=1')).json;
  assert.equal(listed.timeZone, ZONE);
  assert.equal(listed.today, dateIn(ZONE));
  assert.equal((await get(local[1].url, '/api/expiry/list?versions=1')).json.timeZone, undefined);
  assert.equal((await get(local[1].url, '/api/expiry/list?versions=1')).json.today, dateIn(WEST));
  assert.match(zoned[0].stderr(), /Expiry dates in time zone: Asia\/Shanghai\n/);
});

test('a zone that does not read is a warning and local time stays', async (t) => {
  for (const bad of ['Nowhere/Atall', '../../etc/passwd', 'Asia']) {
    const d = dateIn(EAST);
    const h = await hostWithFiles(t, EAST, { today: d }, { EXPIRY_TIMEZONE: bad });
    assert.ok(h.stderr().includes(`[WARN] EXPIRY_TIMEZONE ${JSON.stringify(bad)} not used (`), h.stderr());
    const listed = (await get(h.url, '/api/expiry/list?versions=1')).json;
    assert.equal(listed.timeZone, undefined);
    assert.ok([d, dateIn(EAST)].includes(listed.today), listed.today);
    assert.equal(await reason(h, 'today'), `Proxy Expired on ${d}`);
  }
});

test('the fleet keeps one zone in etcd: written by a host that has one, followed by every host, a bad one refused', { timeout: 120_000 }, async (t) => {
  const c = await startEtcdCluster();
  t.after(() => c.close());
  const prefix = `/orvane-zone-${process.pid}/`;
  const host = async (tz, env = {}) => {
    const h = await startPlugin({
      env: { TZ: tz, POLICY_STORE: 'etcd', ETCD_ENDPOINTS: c.endpointList(), ETCD_PREFIX: prefix, PLUGIN_INSTANCE: tz.replace('/', '-'), ...env },
    });
    t.after(() => h.close());
    await waitForStderr(h, 'policy store: connected');
    return h;
  };
  const a = await host(EAST, { EXPIRY_TIMEZONE: ZONE });
  await waitFor('the zone key', async () => (await c.ctl(['get', '--print-value-only', prefix + 'timezone'])).trim() === ZONE);
  const b = await host(WEST);
  await waitForStderr(b, `expiry dates are reckoned in ${ZONE} (the fleet's setting)`);

  const today = dateIn(ZONE);
  assert.deepEqual((await post(a.url, '/api/expiry/add', { name: 'today', expiry: today })).json, { ok: true });
  assert.deepEqual((await post(a.url, '/api/expiry/add', { name: 'tomorrow', expiry: dateIn(ZONE, 1) })).json, { ok: true });
  await waitFor('entries on b', async () => (await get(b.url, '/api/expiry/list')).json.items.length === 2);
  const seen = await answers([a, b], ['today', 'tomorrow'], ZONE);
  if (seen.today === today) {
    for (const row of seen.rows) assert.deepEqual(row, { today: `Proxy Expired on ${today}`, tomorrow: 'allowed' });
  }
  assert.deepEqual(seen.rows[0], seen.rows[1]);

  // A zone name that does not read: a warning on each host, the zone stays.
  await c.ctl(['put', prefix + 'timezone', 'Nowhere/Atall']);
  for (const h of [a, b]) await waitForStderr(h, 'time zone "Nowhere/Atall" from etcd not used (');
  assert.equal((await get(b.url, '/api/expiry/list?versions=1')).json.timeZone, ZONE);

  // Another zone: every host follows it.
  await c.ctl(['put', prefix + 'timezone', EAST]);
  for (const h of [a, b]) {
    await waitFor(`${EAST} on ${h.port}`, async () => (await get(h.url, '/api/expiry/list?versions=1')).json.timeZone === EAST);
  }
  const east = await answers([a, b], ['today', 'tomorrow'], EAST);
  assert.deepEqual(east.rows[0], east.rows[1]);

  // The key removed: each host goes back to its own setting.
  await c.ctl(['del', prefix + 'timezone']);
  await waitFor('a back to its own', async () => (await get(a.url, '/api/expiry/list?versions=1')).json.timeZone === ZONE);
  await waitFor('b back to local time', async () => (await get(b.url, '/api/expiry/list?versions=1')).json.timeZone === undefined);
});
