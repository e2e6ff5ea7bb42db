// SIGHUP against the real executable: the policy files edited by hand are read
// again and decide the hook at once, a broken file keeps the policy it had,
// and hook calls made during reloads all succeed. Signals sent during the
// start: a reload is done once the start is, a stop ends it in order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, get, hook, logLines, waitForStderr } from './lib.mjs';

function countLines(p, prefix) { return logLines(p).filter((l) => l.startsWith(prefix)).length; }

test('SIGHUP reloads the three files and keeps what fails to decode', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  const blocked = path.join(dir, 'blocked_proxies.json');
  const expiry = path.join(pluginDir, 'expiry_proxies.json');
  const settings = path.join(pluginDir, 'plugin_settings.json');
  fs.writeFileSync(blocked, '{"names": ["old"]}\n');
  fs.writeFileSync(expiry, '{"expiry": {"dated": "01-01-2099"}}\n');
  const p = await startPlugin({ cwd: dir, pluginDir });
  let hammering = true;
  const calls = [];
  try {
    assert.equal((await hook(p.url, 'old')).json.reject_reason, 'Proxy Blocked');
    // Hook calls all through the reloads below.
    const hammer = (async () => {
      while (hammering) {
        const res = await hook(p.url, 'dated');
        calls.push(res.status === 200 && res.json !== undefined && typeof res.json.reject === 'boolean');
      }
    })();

    fs.writeFileSync(blocked, 'new\n');
    fs.writeFileSync(expiry, '{"expiry": {"dated": "01-01-2001", "other": "01-01-2099"}}\n');
    fs.writeFileSync(settings, '{"expiryAllowlistOnly": true}\n');
    p.proc.kill('SIGHUP');
    await waitForStderr(p, 'reload: plugin settings from');
    assert.ok(logLines(p).includes(`reload: block list from ${blocked}: 1 names`), p.stderr());
    assert.ok(logLines(p).includes(`reload: expiry list from ${expiry}: 2 entries`), p.stderr());
    assert.equal((await hook(p.url, 'new')).json.reject_reason, 'Proxy Blocked');
    assert.equal((await hook(p.url, 'old')).json.reject_reason, 'Proxy not allowed');
    assert.equal((await hook(p.url, 'dated')).json.reject_reason, 'Proxy Expired on 01-01-2001');
    assert.equal((await hook(p.url, 'other')).json.reject, false);

    // Broken files: each collection stays as it was.
    fs.writeFileSync(blocked, '{\n  "names": [\n    "x",\n    "y');
    fs.writeFileSync(expiry, '{"expiry": {"other": 5}}');
    fs.writeFileSync(settings, '');
    p.proc.kill('SIGHUP');
    await waitForStderr(p, () => countLines(p, '[WARN] reload: kept plugin settings') === 1);
    for (const prefix of [`[WARN] reload: kept the block list (1 names): blocked list parse ${blocked}: `,
      `[WARN] reload: kept the expiry list (2 entries): expiry list ${expiry}: every entry in it was skipped `,
      `[WARN] reload: kept plugin settings (expiryAllowlistOnly true): plugin settings parse ${settings}: `]) {
      assert.equal(countLines(p, prefix), 1, `${prefix}\n${p.stderr()}`);
    }
    assert.equal((await get(p.url, '/api/list')).text, '{"names":["new"]}\n');
    assert.equal((await hook(p.url, 'dated')).json.reject_reason, 'Proxy Expired on 01-01-2001');
    assert.equal((await get(p.url, '/api/settings')).text, '{"expiryAllowlistOnly":true}\n');

    for (let i = 0; i < 5; ++i) p.proc.kill('SIGHUP');
    await waitForStderr(p, () => countLines(p, '[WARN] reload: kept plugin settings') >= 2);  // pending signals merge
    hammering = false;
    await hammer;
    assert.ok(calls.length > 0);
    assert.equal(calls.filter((ok) => !ok).length, 0, 'every hook call during the reloads was answered');
  } finally {
    hammering = false;
    await p.stop();
  }
});

// The start is held at a FIFO (a test hook of the executable) until the test
// writes it, so the signals surely arrive before the banner.
test('signals during the start: SIGHUP is a reload once the start is done, SIGTERM stops in order', { timeout: 60000 }, async () => {
  const listenLine = 'frp block-by-proxy-name plugin listening on ';
  const cases = [
    { signals: ['SIGHUP'], lives: true },
    { signals: ['SIGTERM'], lives: false },
    { signals: ['SIGINT'], lives: false },
    { signals: ['SIGHUP', 'SIGTERM'], lives: false },
  ];
  for (const c of cases) {
    const name = c.signals.join(',');
    const dir = tempDir();
    const hold = path.join(dir, 'hold');
    execFileSync('mkfifo', [hold]);
    const blocked = path.join(dir, 'blocked_proxies.json');
    fs.writeFileSync(blocked, '{"names": ["before"]}\n');
    const p = await startPlugin({ cwd: dir, env: { ORVANE_TEST_HOLD_START: hold }, waitListen: false });
    try {
      await waitForStderr(p, `test hold: the start waits until ${hold}`);
      for (const sig of c.signals) {
        p.proc.kill(sig);
        await waitForStderr(p, `${sig} during the start: `);
      }
      // Edited while the start waits: the start loads the old list only if
      // the reload never comes.
      fs.writeFileSync(blocked, '{"names": ["after"]}\n');
      await fs.promises.writeFile(hold, 'go\n');
      if (c.lives) {
        await waitForStderr(p, `reload: block list from ${blocked}: 1 names`);
        const lines = logLines(p);
        const banner = lines.findIndex((l) => l.startsWith(listenLine));
        const reload = lines.indexOf('SIGHUP: reloading the policy files');
        assert.ok(banner >= 0 && reload > banner, `${name}: reload after the banner\n${p.stderr()}`);
        assert.equal(lines.filter((l) => l === 'SIGHUP: reloading the policy files').length, 1, `${name}\n${p.stderr()}`);
        assert.equal(p.proc.exitCode, null, `${name}: the process lives`);
        assert.equal((await hook(p.url, 'after')).json.reject_reason, 'Proxy Blocked', name);
        assert.equal((await hook(p.url, 'before')).json.reject, false, name);
      } else {
        const { code, signal } = await p.waitExit();
        assert.equal(signal, null, `${name}: ended by its own exit\n${p.stderr()}`);
        assert.equal(code, 0, `${name}\n${p.stderr()}`);
        const lines = logLines(p);
        assert.equal(lines.at(-1), 'stopped', `${name}\n${p.stderr()}`);
        assert.ok(!lines.some((l) => l.startsWith(listenLine)), `${name}: no banner\n${p.stderr()}`);
      }
    } finally {
      await p.stop();
    }
  }
});

test('at SIGHUP a file that is not its list, or holds a bad byte, never admits a listed name', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  const blocked = path.join(dir, 'blocked_proxies.json');
  const expiry = path.join(pluginDir, 'expiry_proxies.json');
  fs.writeFileSync(blocked, '{"names": ["alpha", "gamma"]}\n');
  fs.writeFileSync(expiry, '{"expiry": {"old": "01-01-2001"}}\n');
  const p = await startPlugin({ cwd: dir, pluginDir });
  // Each reload ends with the settings' line (there is no settings file:
  // checked below to be no warning).
  const reloads = () => logLines(p).filter((l) => /^(\[WARN\] )?reload: .*plugin settings/.test(l)).length;
  const reloadOnce = async () => {
    const before = reloads();
    p.proc.kill('SIGHUP');
    await waitForStderr(p, () => reloads() === before + 1);
  };
  const refusedAsBefore = async () => {
    for (const name of ['alpha', 'gamma']) {
      assert.equal((await hook(p.url, name)).json.reject_reason, 'Proxy Blocked', name);
    }
    assert.equal((await hook(p.url, 'old')).json.reject_reason, 'Proxy Expired on 01-01-2001');
  };
  try {
    await refusedAsBefore();
    // Not the list's document, and nothing in it: the lists in force stay.
    for (const [names, entries] of [['{}', '[]'], ['{"names": null}', 'plain text\n'], ['', ' \n\t\n']]) {
      fs.writeFileSync(blocked, names);
      fs.writeFileSync(expiry, entries);
      const keptBlocked = `[WARN] reload: kept the block list (2 names): blocked list ${blocked}: `;
      const keptExpiry = `[WARN] reload: kept the expiry list (1 entries): expiry list ${expiry}: `;
      const before = [countLines(p, keptBlocked), countLines(p, keptExpiry)];
      await reloadOnce();
      await refusedAsBefore();
      assert.deepEqual([countLines(p, keptBlocked), countLines(p, keptExpiry)], [before[0] + 1, before[1] + 1],
        p.stderr());
    }
    assert.equal(countLines(p, `reload: no plugin settings at ${path.join(pluginDir, 'plugin_settings.json')}`), 3,
      p.stderr());
    assert.ok(!logLines(p).some((l) => l.startsWith('[WARN]') && l.includes('plugin_settings')), p.stderr());

    // One bad byte costs at most the name it is in.
    fs.writeFileSync(blocked, Buffer.from('alpha\nbe\xffta\nx\0y\ngamma\n', 'latin1'));
    fs.writeFileSync(expiry, Buffer.from('{"expiry": {"old": "01-01-2001", "n\xffw": "01-01-2002", "z": "01-01-2003"}}',
      'latin1'));
    await reloadOnce();
    assert.ok(logLines(p).includes(`reload: block list from ${blocked}: 3 names`), p.stderr());
    assert.ok(logLines(p).includes(`[WARN] blocked list ${blocked}: line 3: holds a NUL byte; skipped it`), p.stderr());
    await refusedAsBefore();
    assert.equal((await hook(p.url, 'be\ufffdta')).json.reject_reason, 'Proxy Blocked');
    assert.equal((await hook(p.url, 'n\ufffdw')).json.reject_reason, 'Proxy Expired on 01-01-2002');
    assert.equal((await hook(p.url, 'z')).json.reject_reason, 'Proxy Expired on 01-01-2003');
    for (const fragment of ['be', 'x', 'y']) assert.equal((await hook(p.url, fragment)).json.reject, false, fragment);
  } finally {
    await p.stop();
  }
});
