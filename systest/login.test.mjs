// The front door on the real binary: malformed requests and the log lines
// clients can cause, a password change ending earlier logins, and the
// operator logging in while a crowd of addresses guesses (every 127.x.y.z is
// an address of the loopback interface).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { freeTcpPort, startGateway, stopGateway, tempDir, waitFor, webGatewayConf } from './lib.mjs';

// One request of its own connection; localAddress picks the client's address.
function post(port, text, localAddress = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const req = http.request({
      host: '127.0.0.1', port, path: '/rpc/v1', method: 'POST', localAddress, agent: false, timeout: 20000,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), Connection: 'close' },
    }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({
        status: res.statusCode, body: JSON.parse(body), ms: Date.now() - started,
        retryAfterS: Number(res.headers['retry-after'] ?? 0),
      }));
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(text);
  });
}
const api = (port, body, localAddress) => post(port, JSON.stringify(body), localAddress);
const loginBody = (password) => ({ path: 'login/password', username: 'admin', password });

async function withGateway(fn) {
  const dir = tempDir();
  const port = await freeTcpPort();
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(webGatewayConf(port)));
  const g = startGateway(['start'], {
    cwd: dir, env: { VELMAROND_INITIAL_USERNAME: 'admin', VELMAROND_INITIAL_PASSWORD: 'plumx' },
  });
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`), 10000, 'the Listening line');
    await fn(port, g);
  } finally {
    await stopGateway(g);
  }
}

const lineCount = (g) => g.out.stdout.split('\n').length;

test('a body that does not parse is answered 400, and the lines clients cause are bounded', { timeout: 60000 }, async () => {
  await withGateway(async (port, g) => {
    const before = lineCount(g);
    for (const text of ['not json', '', '{"path":"login/password"', '{"path":']) {
      const r = await post(port, text);
      assert.deepEqual([r.status, r.body], [400, { error: { code: 23002, message: 'Invalid JSON format' } }], text);
    }
    const r = await post(port, '[1]');
    assert.equal(r.status, 400);
    assert.equal(r.body.error.code, 23001);
    const auth = (await api(port, loginBody('plumx'))).body.output.auth;
    // A flood of both: malformed bodies, which are not logged, and patches
    // without their input, which fail on the gateway's side and are.
    const floods = [];
    for (let i = 0; i < 20; i++) {
      floods.push((async () => {
        for (let j = 0; j < 10; j++) {
          assert.equal((await post(port, '{"path":"lora-session/list",')).status, 400);
          assert.equal((await api(port, { path: 'forwarder-config/patch', auth })).status, 500);
        }
      })());
    }
    await Promise.all(floods);
    await waitFor(() => lineCount(g) > before, 5000, 'a failure line');
    const added = g.out.stdout.split('\n').slice(before - 1);
    assert.ok(added.length <= 10, `${added.length} lines for 400 requests:\n${added.join('\n')}`);
  });
});

test('a password change ends the logins made before it', { timeout: 60000 }, async () => {
  await withGateway(async (port) => {
    const first = (await api(port, loginBody('plumx'))).body.output.auth;
    const other = (await api(port, loginBody('plumx'), '127.0.0.2')).body.output.auth;
    const changed = await api(port, {
      path: 'password/update', auth: first, input: { currentPassword: 'plumx', newPassword: 'n3w-secret' },
    });
    assert.deepEqual(changed.body, { output: {} });
    const expired = { error: { code: 27002, message: 'Expired auth token' } };
    for (const auth of [first, other]) {
      for (const request of [{ path: 'forwarder-config/get', auth }, { path: 'forwarder-config/patch', auth, input: {} }]) {
        const r = await api(port, request);
        assert.deepEqual([r.status, r.body], [403, expired], request.path);
      }
    }
    // The feed does not open with an ended token either.
    const feed = await new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port, path: `/ws?auth=${encodeURIComponent(first)}`, agent: false, timeout: 10000,
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
      });
      req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: 101 }); });
      req.on('response', (res) => { res.resume(); resolve({ status: res.statusCode }); });
      req.on('timeout', () => req.destroy(new Error('upgrade timed out')));
      req.on('error', reject);
      req.end();
    });
    assert.equal(feed.status, 403);
    assert.equal((await api(port, loginBody('plumx'))).status, 403);
    const after = (await api(port, loginBody('n3w-secret'))).body.output.auth;
    assert.equal((await api(port, { path: 'forwarder-config/get', auth: after })).status, 200);
  });
});

test('the operator logs in while a crowd of new addresses guesses', { timeout: 120000 }, async (t) => {
  await withGateway(async (port) => {
    assert.equal((await api(port, loginBody('plumx'), '127.0.0.2')).status, 200);
    let running = true;
    let sent = 0;
    const answers = {};
    // Each guess from an address never used before, sent again at once.
    const guesser = async () => {
      while (running) {
        const n = ++sent;
        const address = `127.${1 + ((n >> 16) & 0x7f)}.${(n >> 8) & 0xff}.${n & 0xff}`;
        try {
          const r = await api(port, loginBody('guess'), address);
          answers[r.status] = (answers[r.status] ?? 0) + 1;
        } catch (e) {
          answers[e.code ?? e.message] = (answers[e.code ?? e.message] ?? 0) + 1;
        }
      }
    };
    // A login sent again once the Retry-After of each refusal is over: how
    // long until it is let in.
    const msUntilLoggedIn = async (address) => {
      const started = Date.now();
      for (;;) {
        const r = await api(port, loginBody('plumx'), address);
        if (r.status === 200) return Date.now() - started;
        assert.ok([429, 503].includes(r.status), JSON.stringify(r.body));
        await new Promise((res) => setTimeout(res, r.retryAfterS * 1000));
      }
    };
    const crowd = Array.from({ length: 100 }, guesser);
    try {
      await waitFor(() => (answers[503] ?? 0) > 1000, 30000, 'a crowd refused for want of room');
      const known = await msUntilLoggedIn('127.0.0.2');
      const fresh = await msUntilLoggedIn('127.0.0.3');
      t.diagnostic(`known address ${known} ms, new address ${fresh} ms, answers ${JSON.stringify(answers)}`);
      assert.ok(known < 3000, `the known address got in after ${known} ms`);
      assert.ok(fresh < 30000, `a new address got in after ${fresh} ms`);
      assert.ok((answers[403] ?? 0) > 0, JSON.stringify(answers));
    } finally {
      running = false;
      await Promise.all(crowd);
    }
    assert.equal(answers[200], undefined, JSON.stringify(answers));
  });
});
