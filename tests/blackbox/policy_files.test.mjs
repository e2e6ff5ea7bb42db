// The policy files as the real executable finds, converts, reads and protects
// them across a start and the first edits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPlugin, tempDir, post, hook, logLines, waitForStderr } from './lib.mjs';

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
    assert.ok(logLines(p).includes(`kept unreadable ${file} as ${file}.bak before overwriting it`), p.stderr());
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
    assert.ok(lines.some((l) => l.startsWith(`expiry list read ${path.join(pluginDir, 'expiry_proxies.json')}: `)), p.stderr());
    assert.ok(lines.some((l) => l.startsWith(`plugin settings parse ${path.join(pluginDir, 'plugin_settings.json')}: `)), p.stderr());
    assert.equal((await hook(p.url, 'web')).json.reject, false);
  } finally {
    await p.stop();
  }
});
