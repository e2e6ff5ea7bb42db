// The API description: served behind the sign-in guard, and a valid OpenAPI
// 3.1 document by the published schema (which the unit test of the route
// table cannot check).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Validator } from '@seriousme/openapi-schema-validator';
import { get, post, startPlugin } from './lib.mjs';

test('/api/openapi.json is guarded and validates as OpenAPI 3.1', async (t) => {
  const plugin = await startPlugin({ env: { PLUGIN_USER: 'op', PLUGIN_PASSWORD: 'pw-1' } });
  t.after(() => plugin.close());

  const refused = await get(plugin.url, '/api/openapi.json');
  assert.equal(refused.status, 401);
  assert.equal(refused.json?.login, true);

  const login = await post(plugin.url, '/api/login', { username: 'op', password: 'pw-1' });
  assert.equal(login.json?.ok, true, login.text);
  const cookie = login.headers.getSetCookie()[0].split(';')[0];
  const res = await get(plugin.url, '/api/openapi.json', { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^application\/json/);
  assert.equal(res.json?.openapi, '3.1.0');

  const validator = new Validator();
  const result = await validator.validate(res.json);
  assert.equal(validator.version, '3.1');
  assert.deepEqual(result.errors, undefined, JSON.stringify(result.errors, null, 1));
  assert.equal(result.valid, true);
});
