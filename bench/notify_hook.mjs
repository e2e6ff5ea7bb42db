// The hook's latency with notifications on: the same run of refused hook
// calls (allowlist-only on, every name new, so each raises a `not_allowed`
// event) against a plugin without webhooks, one whose webhook answers at
// once, and one whose webhook never answers (the sender stuck in its time
// limit and the queue overflowing). Prints p50/p99/max of the round trips
// per case and the notify counters at the end. Timing on a shared machine is
// no test: nothing here asserts.
//
// Usage: node bench/notify_hook.mjs      (env: CALLS=20000, CONCURRENCY=8, REPS=3)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { get, hook, startPlugin, tempDir } from '../tests/blackbox/lib.mjs';

const CALLS = Number(process.env.CALLS || 20000);
const CONCURRENCY = Number(process.env.CONCURRENCY || 8);
const REPS = Number(process.env.REPS || 3);

const receiver = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => { if (req.url.startsWith('/ok')) res.end('ok'); /* /hang: never */ });
});
await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${receiver.address().port}`;

const cases = [
  ['no webhooks', {}],
  ['webhook answering 200', { NOTIFY_WEBHOOKS: `json=${base}/ok` }],
  ['webhook hanging', { NOTIFY_WEBHOOKS: `json=${base}/hang` }],
];

const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor(xs.length * p))];

let run = 0;
async function once(env) {
  const dir = tempDir('orvane-bench-');
  fs.mkdirSync(path.join(dir, 'plugin'));
  fs.writeFileSync(path.join(dir, 'plugin', 'plugin_settings.json'), '{"expiryAllowlistOnly": true}');
  const p = await startPlugin({ cwd: dir, pluginDir: path.join(dir, 'plugin'), env });
  try {
    const took = [];
    let next = 0;
    const prefix = `r${++run}-`;
    await Promise.all(Array.from({ length: CONCURRENCY }, async () => {
      while (next < CALLS) {
        const i = next++;
        const t0 = process.hrtime.bigint();
        await hook(p.url, prefix + i, 'NewProxy');
        took.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
    }));
    took.sort((a, b) => a - b);
    const page = (await get(p.url, '/metrics')).text;
    const notify = page.split('\n').filter((l) => l.startsWith('orvane_notify_'))
      .map((l) => l.replace(/\{[^}]*\}/, '')).join(', ');
    return { p50: pct(took, 0.5), p99: pct(took, 0.99), max: took[took.length - 1], notify };
  } finally {
    await p.close();
  }
}

for (let rep = 1; rep <= REPS; rep++) {
  for (const [name, env] of cases) {
    const r = await once(env);
    console.log(`rep ${rep} ${name.padEnd(22)} p50 ${r.p50.toFixed(3)} ms  p99 ${r.p99.toFixed(3)} ms  max ${r.max.toFixed(1)} ms` +
      (r.notify ? `  [${r.notify}]` : ''));
  }
}
receiver.closeAllConnections();
receiver.close();
