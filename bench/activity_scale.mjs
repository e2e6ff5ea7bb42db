// The activity record at its bound: sends hook calls for NAMES distinct proxy
// names (default 120,000, more than the 100,000 held; NAME_BYTES long, default
// 25), then prints the plugin's resident memory before and after, the time
// and size of /api/activity's pages and of a search built to be slow, the
// hook's latency while those are read, and how long the control page takes
// to paint the activity section (chart and the first rows of the seen
// proxies) in Debian's chromium (PAGE=0 skips it). Needs node, npm ci and
// chromium.
//
// Usage: node bench/activity_scale.mjs      (env: BIN=<executable>, NAMES=120000, NAME_BYTES=25, PAGE=1)
import net from 'node:net';
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { startPlugin, get, hook, hookBody } from '../tests/blackbox/lib.mjs';

const NAMES = Number(process.env.NAMES || 120000);
const NAME_BYTES = Number(process.env.NAME_BYTES || 25);
const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// Pipelined hook calls on one keep-alive connection, `depth` in flight.
function sendCalls(port, names, depth = 64) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let sent = 0, done = 0, buf = '';
    const send = () => {
      while (sent < names.length && sent - done < depth) {
        const body = hookBody(names[sent], 'NewUserConn');
        s.write(`POST /handler?op=NewUserConn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
        sent++;
      }
    };
    s.on('connect', send);
    s.on('data', (d) => {
      buf += d.toString();
      let i;
      while ((i = buf.indexOf('}\n')) >= 0) { buf = buf.slice(i + 2); done++; }
      if (done === names.length) { s.end(); resolve(); } else send();
    });
    s.on('error', reject);
  });
}

const plugin = await startPlugin({ exe: process.env.BIN });
try {
  const pid = plugin.proc.pid;
  await sendCalls(plugin.port, ['warm-up']);
  const before = rss(pid);
  const names = Array.from({ length: NAMES }, (_, i) => {
    const base = `tenant-${String(i).padStart(6, '0')}.service-web`;
    return NAME_BYTES > base.length ? base.padStart(NAME_BYTES, 'a') : base;
  });
  let t = performance.now();
  await Promise.all([0, 1, 2, 3].map((k) => sendCalls(plugin.port, names.filter((_, i) => i % 4 === k))));
  const callMs = performance.now() - t;
  const summary = (await get(plugin.url, '/api/activity?limit=0')).json;
  const afterCalls = rss(pid);
  // Hook latency on its own keep-alive connection while the API is read.
  const hookTimes = [];
  let reading = true;
  const prober = (async () => {
    while (reading) {
      const s = performance.now();
      await hook(plugin.url, 'probe');
      hookTimes.push(performance.now() - s);
    }
  })();
  t = performance.now();
  const first = await get(plugin.url, '/api/activity');
  const firstMs = performance.now() - t;
  t = performance.now();
  let pages = 0, listed = 0, largest = 0;
  for (let after = ''; ;) {
    const page = await get(plugin.url, `/api/activity?limit=1000${after}`);
    pages++;
    listed += page.json.names.length;
    largest = Math.max(largest, page.text.length);
    if (page.json.next === null) break;
    after = `&after=${encodeURIComponent(page.json.next)}`;
  }
  const allMs = performance.now() - t;
  const slowQ = 'a'.repeat(128) + 'b';
  t = performance.now();
  const searched = await get(plugin.url, `/api/activity?q=${slowQ}`);
  const searchMs = performance.now() - t;
  reading = false;
  await prober;
  const afterApi = rss(pid);
  hookTimes.sort((a, b) => a - b);
  const pct = (p) => hookTimes[Math.min(hookTimes.length - 1, Math.floor(p * hookTimes.length))].toFixed(1);
  console.log(`hook calls: ${NAMES} distinct names of ${Math.max(NAME_BYTES, 25)} bytes in ${(callMs / 1000).toFixed(1)} s; held ${summary.seen}, unrecorded ${summary.unrecorded}`);
  console.log(`resident: ${before.toFixed(1)} MiB before, ${afterCalls.toFixed(1)} MiB with ${summary.seen} names (+${(afterCalls - before).toFixed(1)}), ${afterApi.toFixed(1)} MiB after the reads below`);
  console.log(`/api/activity first page: ${firstMs.toFixed(0)} ms, ${(first.text.length / 1024).toFixed(0)} KiB; ` +
    `every name in ${pages} pages of 1,000: ${allMs.toFixed(0)} ms (${listed} names, largest reply ${(largest / 1024).toFixed(0)} KiB)`);
  console.log(`a ${slowQ.length}-byte q: ${searchMs.toFixed(0)} ms, ${searched.json.matched} matched`);
  console.log(`hook while reading: ${hookTimes.length} calls, p50 ${pct(0.5)} ms, p99 ${pct(0.99)} ms, max ${hookTimes[hookTimes.length - 1].toFixed(1)} ms`);
  const browser = process.env.PAGE === '0' ? null : await chromium.launch({ executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    for (let run = 0; browser && run < 3; run++) {
      const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
      await page.goto(plugin.url + '/');
      // Navigation start to the frame after the chart and the first seen rows are in.
      const ms = await page.evaluate(() => new Promise((resolve) => {
        const check = () => {
          if (document.querySelector('#activityChart svg') && document.querySelector('#seenList tr[data-seen]')) {
            requestAnimationFrame(() => resolve(performance.now()));
          } else requestAnimationFrame(check);
        };
        check();
      }));
      const rows = await page.$$eval('#seenList tr[data-seen]', (r) => r.length);
      const whole = await page.evaluate((n) => new Promise((resolve) => {
        const check = () => {
          if (document.getElementById('seenCount').textContent === n) resolve(performance.now());
          else requestAnimationFrame(check);
        };
        check();
      }), `${summary.seen.toLocaleString('en-US')} entries`);
      t = await page.evaluate(async () => {
        const start = performance.now();
        const f = document.getElementById('searchSeen');
        f.value = '099999';
        f.dispatchEvent(new Event('input'));
        await new Promise((r) => requestAnimationFrame(r));
        return performance.now() - start;
      });
      console.log(`page: activity section painted ${ms.toFixed(0)} ms after navigation start (${rows} rows built), ` +
        `every name in ${whole.toFixed(0)} ms; a search over all names ${t.toFixed(0)} ms`);
      await page.close();
    }
  } finally {
    await browser?.close();
  }
} finally {
  await plugin.close();
}
