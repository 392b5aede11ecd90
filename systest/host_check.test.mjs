// The web service against pages of other sites, on the real binary: a
// request for a host name that is not the gateway's (a page whose name was
// pointed at the gateway's address) and a browser's request from a foreign
// page are refused; programs, which send no Origin, log in under every name
// of the gateway as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freeTcpPort, startGateway, stopGateway, tempDir, waitFor } from './lib.mjs';

// One request with exactly these header lines (Host included); gives the
// status, the parsed body when it is JSON, and how long the answer took.
function request(port, { method = 'GET', target, headers, body = '' }) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const req = http.request({
      host: '127.0.0.1', port, path: target, method, timeout: 30000, setHost: false,
      headers: { ...headers, ...(method === 'POST' ? { 'Content-Length': Buffer.byteLength(body) } : {}) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, body: json, text, ms: Date.now() - started });
      });
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode });
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

// A login as curl sends it: no Origin, the Host that its URL named.
function curlLogin(port, host, password = 'plumx') {
  return request(port, {
    method: 'POST', target: '/rpc/v1',
    headers: { Host: host, 'User-Agent': 'curl/7.88.1', Accept: '*/*', 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: 'login/password', username: 'admin', password }),
  });
}

// What a page of another site can make the operator's browser send without
// a pre-flight: a POST with a text/plain body.
function pageLogin(port, origin, password) {
  return request(port, {
    method: 'POST', target: '/rpc/v1',
    headers: { Host: `127.0.0.1:${port}`, Origin: origin, 'Content-Type': 'text/plain;charset=UTF-8' },
    body: JSON.stringify({ path: 'login/password', username: 'admin', password }),
  });
}

async function startWithHosts(webHosts) {
  const dir = tempDir();
  const port = await freeTcpPort();
  fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify({
    SX1301_conf: { BCM_PIN: 17, radio_0: { enable: false }, radio_1: { enable: false } },
    gateway_conf: { gateway_ID: 'AA555A0000000000', listen: '127.0.0.1', port, web_hosts: webHosts },
    lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
  }));
  const g = startGateway(['start'], {
    cwd: dir,
    env: {
      VELMAROND_GPIO_DIR: path.join(dir, 'gpio'), VELMAROND_INITIAL_USERNAME: 'admin', VELMAROND_INITIAL_PASSWORD: 'plumx',
    },
  });
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`), 10000, 'the Listening line');
  } catch (e) {
    await stopGateway(g, 0);
    throw new Error(`${e.message}\n${g.out.stdout}\n${g.out.stderr}`);
  }
  return { g, port };
}

test('programs log in under every name of the gateway; other names are refused', { timeout: 60000 }, async () => {
  const { g, port } = await startWithHosts(['GW1.example.net']);
  try {
    for (const host of [`127.0.0.1:${port}`, '127.0.0.1', `[::1]:${port}`, `localhost:${port}`, 'gw1.example.net',
      `gw1.example.net.:${port}`, `${os.hostname()}:${port}`]) {
      const r = await curlLogin(port, host);
      assert.equal(r.status, 200, `${host}: ${r.text}`);
      assert.equal(typeof r.body.output.auth, 'string', host);
    }
    const auth = (await curlLogin(port, '127.0.0.1')).body.output.auth;

    // A page on a name pointed at the gateway gets neither the API, nor the
    // feed, nor the console's page.
    const foreign = `evil.example:${port}`;
    const refusals = [
      await curlLogin(port, foreign),
      await request(port, { target: '/ui', headers: { Host: foreign } }),
      await request(port, {
        target: `/ws?auth=${encodeURIComponent(auth)}`,
        headers: { Host: foreign, Origin: `http://${foreign}`, Connection: 'Upgrade', Upgrade: 'websocket',
          'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
      }),
    ];
    const message = `host "${foreign}" is not a name of this gateway; allow it in "web_hosts" of gateway_conf`;
    for (const r of refusals) assert.deepEqual([r.status, r.body], [421, { error: { code: 28000, message } }]);
    // The same feed opens for a page of the gateway itself.
    const own = await request(port, {
      target: `/ws?auth=${encodeURIComponent(auth)}`,
      headers: { Host: `127.0.0.1:${port}`, Origin: `http://127.0.0.1:${port}`, Connection: 'Upgrade',
        Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
    });
    assert.equal(own.status, 101);
    // Monitors ask for the health check under any name.
    assert.equal((await request(port, { target: '/health', headers: { Host: foreign } })).status, 200);

    await waitFor(() => g.out.stdout.includes(message), 5000, 'the refusal line');
    assert.equal(g.out.stdout.split('\n').filter((l) => l.includes('host "evil.example')).length, 1, g.out.stdout);
  } finally {
    await stopGateway(g);
  }
});

test('logins from a foreign page are refused and cost the operator nothing', { timeout: 60000 }, async () => {
  const { g, port } = await startWithHosts(['gw1.example.net']);
  try {
    // More wrong guesses than the login guard lets through undelayed: were
    // they counted, the operator's next login would wait 8 s or more.
    for (const origin of ['http://evil.example', 'null', 'http://evil.example', 'null', 'http://evil.example',
      `http://127.0.0.1:${port + 1}`]) {
      const r = await pageLogin(port, origin, 'guess');
      assert.deepEqual([r.status, r.body], [403, { error: { code: 28002, message: 'Insufficient access right' } }],
        origin);
    }
    assert.equal((await pageLogin(port, 'http://evil.example', 'plumx')).status, 403);

    const wrong = await curlLogin(port, `127.0.0.1:${port}`, 'typo');
    assert.deepEqual(wrong.body, { error: { code: 23009, message: 'Invalid password' } });
    assert.ok(wrong.ms < 3000, `the operator's login waited ${wrong.ms} ms`);
    // The console's own page and one under an allowed name log in.
    assert.equal((await pageLogin(port, `http://127.0.0.1:${port}`, 'plumx')).status, 200);
    assert.equal((await pageLogin(port, 'https://gw1.example.net', 'plumx')).status, 200);
  } finally {
    await stopGateway(g);
  }
});
