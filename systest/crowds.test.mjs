// The web service under crowds of client addresses (any 127.x.y.z is a
// source address on loopback): descriptors running short, an address that
// holds many feeds, and feeds closing while packets stream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { postApi, startWebGateway, stopGateway, waitFor } from './lib.mjs';

// Logs in as the operator once the account store is open; gives the token.
async function login(base) {
  const end = Date.now() + 10000;
  for (;;) {
    const r = await postApi(base, { path: 'login/password', username: 'admin', password: 'plumx' });
    if (r.status === 200) return r.body.output.auth;
    if (Date.now() > end) throw new Error(`no login: ${JSON.stringify(r.body)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const UPGRADE = 'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n';

// A raw connection from source address `from` that sends request; resolves
// once the reply's head is in, with the socket still open.
function rawRequest(port, from, request, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const c = { data: Buffer.alloc(0), closed: false };
    c.socket = net.connect({ port, host: '127.0.0.1', localAddress: from });
    c.text = () => c.data.toString('latin1');
    const timer = setTimeout(() => {
      c.socket.destroy();
      reject(new Error(`no reply head from ${from} within ${timeoutMs} ms`));
    }, timeoutMs);
    c.socket.on('connect', () => c.socket.write(request));
    c.socket.on('data', (d) => {
      c.data = Buffer.concat([c.data, d]);
      if (c.text().includes('\r\n\r\n')) {
        clearTimeout(timer);
        resolve(c);
      }
    });
    c.socket.on('error', () => {});
    c.socket.on('close', () => { c.closed = true; });
  });
}

const openDescriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

function ownDescriptorLimit() {
  const m = fs.readFileSync('/proc/self/limits', 'utf8').match(/^Max open files\s+(\d+)/m);
  return m ? Number(m[1]) : 0;
}

// One request on a new connection from 127.0.0.1; its whole reply, or a
// failure after timeoutMs.
function exchange(port, request, timeoutMs) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let data = '';
    const timer = setTimeout(() => {
      s.destroy();
      reject(new Error(`no reply within ${timeoutMs} ms; received ${JSON.stringify(data)}`));
    }, timeoutMs);
    s.on('connect', () => s.write(request));
    s.on('data', (d) => { data += d.toString('latin1'); });
    s.on('error', () => {});
    s.on('close', () => {
      clearTimeout(timer);
      resolve(data);
    });
  });
}

// Connections from `addresses` source addresses, `each` from every one, that
// send the start of a request head and nothing more; one closed by the
// server is opened again at once, as a crowd would.
function dawdlers(port, addresses, each) {
  const sockets = new Set();
  let stopped = false;
  let opened = 0;
  const open = (from) => {
    if (stopped) return;
    const s = net.connect({ port, host: '127.0.0.1', localAddress: from });
    opened += 1;
    sockets.add(s);
    s.on('connect', () => s.write('GET /health HTTP/1.1\r\nHo'));
    s.on('error', () => {});
    s.on('close', () => {
      sockets.delete(s);
      setImmediate(() => open(from));
    });
  };
  for (let a = 0; a < addresses; a += 1)
    for (let i = 0; i < each; i += 1) open(`127.0.${1 + Math.floor(a / 250)}.${1 + (a % 250)}`);
  return {
    opened: () => opened,
    stop() {
      stopped = true;
      for (const s of sockets) s.destroy();
    },
  };
}

const HEALTH = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n';

test('at 1,024 descriptors the operator is answered within a second while 40 addresses dawdle over their heads',
  { timeout: 60000, skip: ownDescriptorLimit() < 4096 && 'this test needs 4,096 descriptors of its own' }, async () => {
    const { g, port } = await startWebGateway();
    let crowd;
    try {
      execFileSync('prlimit', ['--pid', String(g.child.pid), '--nofile=1024:1024']);
      // Every address holds its 32 places with a head it never finishes:
      // 1,280 connections wanted, more than the gateway has descriptors.
      crowd = dawdlers(port, 40, 32);
      await waitFor(() => openDescriptors(g.child.pid) > 1000, 20000, 'the descriptors taken');
      for (let i = 0; i < 5; i += 1) {
        const start = Date.now();
        const reply = await exchange(port, HEALTH, 1000);
        const took = Date.now() - start;
        assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/, reply);
        assert.ok(took < 1000, `answered after ${took} ms`);
      }
      assert.ok(openDescriptors(g.child.pid) <= 1024);
      // The crowd kept coming back: its connections were closed to make room.
      assert.ok(crowd.opened() > 1280, `${crowd.opened()} connections opened`);
    } finally {
      crowd?.stop();
      await stopGateway(g);
    }
  });

test('an address holding 32 feeds still gets API answers, and the feed cap answers 503', { timeout: 60000 }, async () => {
  const { g, port, base } = await startWebGateway();
  const clients = [];
  try {
    const auth = await login(base);
    const from = '127.0.3.7';
    const upgrade = `GET /ws?auth=${encodeURIComponent(auth)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${UPGRADE}\r\n`;
    for (let i = 0; i < 32; i += 1) {
      const feed = await rawRequest(port, from, upgrade);
      clients.push(feed);
      assert.match(feed.text(), /^HTTP\/1\.1 101 /, `feed ${i}`);
    }
    const body = JSON.stringify({ path: 'lora-session/list', auth });
    const api = await rawRequest(port, from, `POST /rpc/v1 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    clients.push(api);
    assert.match(api.text(), /^HTTP\/1\.1 200 OK\r\n/);
    const over = await rawRequest(port, from, upgrade);
    clients.push(over);
    await waitFor(() => over.text().endsWith('}'), 5000, 'the refusal\'s body');
    assert.match(over.text(), /^HTTP\/1\.1 503 /);
    assert.equal(JSON.parse(over.text().split('\r\n\r\n')[1]).error.code, 25003);
  } finally {
    for (const c of clients) c.socket.destroy();
    await stopGateway(g);
  }
});
