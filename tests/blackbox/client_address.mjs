// HTTP requests sent from a chosen loopback address (127.0.0.N), so that tests
// can act as several clients of the plugin: the sign-in limit and the audit
// log tell clients apart by their address.
import http from 'node:http';

// POST `body` (an object is sent as JSON) to base+path from `localAddress`.
// Resolves to { status, headers (a fetch Headers), text, json }.
export function postFrom(localAddress, base, path, body, headers = {}) {
  const data = typeof body === 'string' ? body : JSON.stringify(body);
  return requestFrom(localAddress, base, path, 'POST', data,
    { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data), ...headers });
}

// GET base+path from `localAddress`; resolves as postFrom does.
export function getFrom(localAddress, base, path, headers = {}) {
  return requestFrom(localAddress, base, path, 'GET', '', headers);
}

function requestFrom(localAddress, base, path, method, data, headers) {
  const url = new URL(path, base);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: url.pathname + url.search, method, localAddress,
      agent: false, headers,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        const h = new Headers();
        for (let i = 0; i < res.rawHeaders.length; i += 2) h.append(res.rawHeaders[i], res.rawHeaders[i + 1]);
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: h, text, json });
      });
    });
    req.setTimeout(10000, () => req.destroy(new Error(`request to ${path} timed out`)));
    req.on('error', reject);
    req.end(data);
  });
}
