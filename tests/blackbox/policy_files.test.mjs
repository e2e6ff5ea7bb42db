// The policy files as the real executable finds, converts, reads and protects
// them across a start and the first edits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startPlugin, tempDir, post, get, hook, logLines, waitForStderr } from './lib.mjs';

test('an older text block list is converted to JSON at start', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'blocked_proxies.txt'),
    '# blocked by ops\r\n  beta  \r\n\r\nalpha\r\n   # not a name\r\nalpha\r\n<x&y>\r\n');
  const p = await startPlugin({ cwd: dir });
  try {
    assert.ok(!fs.existsSync(path.join(dir, 'blocked_proxies.txt')), 'text file removed');
    assert.equal(fs.readFileSync(path.join(dir, 'blocked_proxies.json'), 'utf8'),
      '{\n  "names": [\n    "\\u003cx\\u0026y\\u003e",\n    "alpha",\n    "beta"\n  ]\n}\n');
    assert.ok(p.stderr().includes(`Blocked names from: ${path.join(fs.realpathSync(dir), 'blocked_proxies.json')}\n`));
    for (const name of ['alpha', 'beta', '<x&y>']) {
      assert.equal((await hook(p.url, name)).json.reject_reason, 'Proxy Blocked', name);
    }
    assert.equal((await hook(p.url, '# blocked by ops')).json.reject, false);
  } finally {
    await p.stop();
  }
});

test('a JSON block list wins over a text one, which is left alone', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'blocked_proxies.json'), '{"NAMES": [" web ", "#skip", ""]}');
  fs.writeFileSync(path.join(dir, 'blocked_proxies.txt'), 'other\n');
  const p = await startPlugin({ cwd: dir });
  try {
    assert.equal(fs.readFileSync(path.join(dir, 'blocked_proxies.txt'), 'utf8'), 'other\n');
    assert.equal((await hook(p.url, 'web')).json.reject_reason, 'Proxy Blocked');
    assert.equal((await hook(p.url, 'other')).json.reject, false);
    assert.equal((await hook(p.url, '#skip')).json.reject, false);
  } finally {
    await p.stop();
  }
});

test('a damaged expiry file is kept as .bak before the first edit replaces it', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  const damaged = '{\n  "expiry": {\n    "a": "01-01-2030",\n    "b": "02-02-2030",\n  }\n}\n';
  const file = path.join(pluginDir, 'expiry_proxies.json');
  fs.writeFileSync(file, damaged);
  const p = await startPlugin({ cwd: dir, pluginDir });
  try {
    assert.equal((await post(p.url, '/api/expiry/add', { name: 'c', expiry: '03-03-2030' })).json.ok, true);
    assert.equal(fs.readFileSync(file + '.bak', 'utf8'), damaged);
    // The entries of its complete lines survive the damage.
    assert.equal(fs.readFileSync(file, 'utf8'),
      '{\n  "expiry": {\n    "a": "01-01-2030",\n    "b": "02-02-2030",\n    "c": "03-03-2030"\n  }\n}\n');
    await waitForStderr(p, '.bak');
    assert.ok(logLines(p).includes(`[WARN] kept unreadable ${file} as ${file}.bak before overwriting it`), p.stderr());
    // Only the first save keeps a copy.
    assert.equal((await post(p.url, '/api/expiry/add', { name: 'd', expiry: '04-04-2030' })).json.ok, true);
    assert.equal(fs.readFileSync(file + '.bak', 'utf8'), damaged);
  } finally {
    await p.stop();
  }
});

test('start-up reports unreadable and undecodable files and carries on', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  fs.mkdirSync(path.join(pluginDir, 'expiry_proxies.json'));
  fs.writeFileSync(path.join(pluginDir, 'plugin_settings.json'), '{"expiryAllowlistOnly":"true"}');
  const p = await startPlugin({ cwd: dir, pluginDir });
  try {
    const lines = logLines(p);
    assert.ok(lines.some((l) => l.startsWith(`[WARN] expiry list read ${path.join(pluginDir, 'expiry_proxies.json')}: `)), p.stderr());
    assert.ok(lines.some((l) => l.startsWith(`[WARN] plugin settings parse ${path.join(pluginDir, 'plugin_settings.json')}: `)), p.stderr());
    assert.equal((await hook(p.url, 'web')).json.reject, false);
  } finally {
    await p.stop();
  }
});

test('truncated list files lose only the entry they cut into', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  const blockedFile = path.join(dir, 'blocked_proxies.json');
  const expiryFile = path.join(pluginDir, 'expiry_proxies.json');
  fs.writeFileSync(blockedFile, '{\n  "names": [\n    "alpha",\n    "b\\u0026eta",\n    "gam');
  fs.writeFileSync(expiryFile, '{\n  "expiry": {\n    "old": "01-01-2020",\n    "new": "01-01-2099",\n    "cut": "01-0');
  const p = await startPlugin({ cwd: dir, pluginDir });
  try {
    const lines = logLines(p);
    assert.ok(lines.some((l) => l.startsWith(`[WARN] blocked list parse ${blockedFile}: `)), p.stderr());
    assert.ok(lines.some((l) => l.startsWith(`[WARN] expiry list parse ${expiryFile}: `)), p.stderr());
    assert.equal((await get(p.url, '/api/list')).text, '{"names":["alpha","b\\u0026eta"]}\n');
    assert.equal((await get(p.url, '/api/expiry/list')).text,
      '{"items":[{"Name":"new","Expiry":"01-01-2099"},{"Name":"old","Expiry":"01-01-2020"}]}\n');
    for (const [name, reason] of [['alpha', 'Proxy Blocked'], ['b&eta', 'Proxy Blocked'],
      ['old', 'Proxy Expired on 01-01-2020']]) {
      assert.equal((await hook(p.url, name)).json.reject_reason, reason, name);
    }
    assert.equal((await hook(p.url, '"alpha",')).json.reject, false, 'no line is taken as a name whole');
    assert.equal((await hook(p.url, 'new')).json.reject, false);
  } finally {
    await p.stop();
  }
});

test('temporary files of an interrupted save are removed at start', async () => {
  const dir = tempDir();
  const pluginDir = path.join(dir, 'plugin');
  fs.mkdirSync(pluginDir);
  // The pid of a process that has ended, as a save killed mid-way leaves it.
  const gone = spawnSync('true').pid;
  const leftovers = [
    path.join(dir, `.blocked_proxies.json.tmp-${gone}-1`),
    path.join(pluginDir, `.expiry_proxies.json.tmp-${gone}-7`),
    path.join(pluginDir, `.plugin_settings.json.tmp-${gone}-2`),
    path.join(pluginDir, `.expiry_proxies.json.bak.tmp-${gone}-3`),
  ];
  const others = [
    path.join(dir, `.other.json.tmp-${gone}-1`),                // not a policy file
    path.join(pluginDir, `.expiry_proxies.json.tmp-${process.pid}-1`),  // a process that runs
  ];
  for (const f of [...leftovers, ...others]) fs.writeFileSync(f, '{\n  "names": [\n    "half');
  const p = await startPlugin({ cwd: dir, pluginDir });
  try {
    for (const f of leftovers) {
      assert.ok(!fs.existsSync(f), f);
      assert.ok(logLines(p).includes(`[WARN] removed ${f} left by an interrupted save`), p.stderr());
    }
    for (const f of others) assert.ok(fs.existsSync(f), f);
  } finally {
    await p.stop();
  }
});
