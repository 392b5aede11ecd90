// The web service under crowds of client addresses (any 127.x.y.z is a
// source address on loopback): descriptors running short, an address that
// holds many feeds, and feeds closing while packets stream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { postApi, rssKiB, startWebGateway, stopGateway, waitFor } from './lib.mjs';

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

// A masked client frame with a payload of under 126 bytes.
function clientFrame(opcode, payload) {
  const mask = Buffer.from([1, 2, 3, 4]);
  const masked = Buffer.from([...payload].map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | payload.length]), mask, masked]);
}

test('feeds that close while packets stream leave nothing in the log', { timeout: 60000 }, async () => {
  const { g, port, rxPort, base } = await startWebGateway();
  const udp = dgram.createSocket('udp4');
  let streaming = true;
  const clients = [];
  try {
    const auth = await login(base);
    const upgrade = `GET /ws?auth=${encodeURIComponent(auth)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${UPGRADE}\r\n`;
    const stream = (async () => {
      while (streaming) {
        for (let i = 0; i < 20; i += 1)
          udp.send(JSON.stringify({ payload: 'CAFE'.repeat(50) }), rxPort, '127.0.0.1');
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    const logFrom = g.out.stdout.length;
    const close = clientFrame(8, Buffer.from([0x03, 0xe8]));
    // Each ends with a close frame: then waits for the server's close, or
    // ends its side at once, or is gone at once.
    const ends = [(s) => s.write(close), (s) => s.end(close), (s) => { s.write(close); s.destroy(); }];
    for (let round = 0; round < 8; round += 1) {
      const feeds = [];
      for (const end of [...ends, ...ends]) {
        const feed = await rawRequest(port, '127.0.0.1', upgrade);
        clients.push(feed);
        assert.match(feed.text(), /^HTTP\/1\.1 101 /);
        feeds.push({ feed, end });
      }
      // Each reads packets for a while, then ends.
      await waitFor(() => feeds.every(({ feed }) => feed.data.length > 2000), 10000, 'packets on every feed');
      for (const { feed, end } of feeds) end(feed.socket);
      await waitFor(() => feeds.every(({ feed }) => feed.closed), 10000, 'every feed closed');
    }
    streaming = false;
    await stream;
    // A request after the closes: the web thread has handled them by the
    // time it answers.
    assert.match(await exchange(port, HEALTH, 5000), /^HTTP\/1\.1 200 OK\r\n/);
    const lines = g.out.stdout.slice(logFrom).split('\n').filter(Boolean);
    const other = lines.filter((l) => !/^\d{4}-\d\d-\d\dT[\d:.]+Z (recv|broadcast a packet) /.test(l));
    assert.deepEqual(other, []);
  } finally {
    streaming = false;
    udp.close();
    for (const c of clients) c.socket.destroy();
    await stopGateway(g);
  }
});

// Raises this process's own descriptor limit to its hard limit; gives the
// soft limit then.
function raiseOwnDescriptorLimit() {
  try {
    execFileSync('prlimit', ['--pid', String(process.pid), '--nofile=unlimited:'], { stdio: 'ignore' });
  } catch {
    try {
      const hard = fs.readFileSync('/proc/self/limits', 'utf8').match(/^Max open files\s+\d+\s+(\d+)/m)[1];
      execFileSync('prlimit', ['--pid', String(process.pid), `--nofile=${hard}:`], { stdio: 'ignore' });
    } catch { /* stays as it is */ }
  }
  return ownDescriptorLimit();
}

// Opens `count` connections from the source addresses `from` (in turn) that
// send nothing, a batch at a time; connections the gateway closes are not
// opened again. Gives {stop, open(), closedByGateway()}.
async function idleCrowd(port, from, count) {
  const sockets = new Set();
  let closed = 0;
  for (let i = 0; i < count; i += 500) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 500); j += 1) {
      batch.push(new Promise((resolve) => {
        const s = net.connect({ port, host: '127.0.0.1', localAddress: from[j % from.length] });
        sockets.add(s);
        s.on('connect', resolve);
        s.on('error', () => {});
        s.on('close', () => { if (sockets.delete(s)) closed += 1; resolve(); });
      }));
    }
    await Promise.all(batch);
  }
  return {
    open: () => sockets.size,
    closedByGateway: () => closed,
    stop() {
      const all = [...sockets];
      sockets.clear();
      for (const s of all) s.destroy();
    },
  };
}

for (const addresses of [1, 20]) {
  test(`19,000 idle connections from ${addresses} address(es) keep RSS within idle + 40 MB while the operator is served`,
    { timeout: 120000 }, async (t) => {
      if (raiseOwnDescriptorLimit() < 19500) return t.skip('this test needs 19,500 descriptors of its own');
      const { g, port, base } = await startWebGateway();
      let crowd;
      try {
        try {
          execFileSync('prlimit', ['--pid', String(g.child.pid), '--nofile=20000:20000']);
        } catch (e) {
          return t.skip(`the gateway's descriptor limit cannot be raised to 20,000: ${e.message}`);
        }
        await login(base);
        const idleKiB = rssKiB(g.child.pid);
        let peakKiB = idleKiB;
        const sampler = setInterval(() => { peakKiB = Math.max(peakKiB, rssKiB(g.child.pid)); }, 20);
        try {
          const from = Array.from({ length: addresses }, (_, i) => `127.0.${9 + addresses}.${1 + i}`);
          crowd = await idleCrowd(port, from, 19000);
          // The gateway keeps no more than may wait: per client its places
          // and waiting ones, in all the total.
          const kept = Math.min(addresses * (32 + 256), 4096);
          await waitFor(() => crowd.open() <= kept, 20000, `at most ${kept} connections kept`);
          for (let i = 0; i < 3; i += 1) {
            const start = Date.now();
            await login(base);
            const reply = await exchange(port, HEALTH, 1000);
            const took = Date.now() - start;
            assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/, reply);
            assert.ok(took < 1000, `logged in and answered after ${took} ms`);
          }
          console.log(`RSS idle ${idleKiB} KiB, peak ${peakKiB} KiB; ${crowd.open()} kept, ` +
            `${crowd.closedByGateway()} closed by the gateway`);
          assert.ok(peakKiB - idleKiB < 40 * 1024, `RSS grew by ${peakKiB - idleKiB} KiB`);
        } finally {
          clearInterval(sampler);
        }
        crowd.stop();
        await waitFor(() => rssKiB(g.child.pid) < idleKiB + 8 * 1024, 20000, 'memory back after the crowd');
      } finally {
        crowd?.stop();
        await stopGateway(g);
      }
    });
}

test('a feed closed with a code no endpoint may send is answered 1002, an allowed code is echoed', { timeout: 60000 },
  async () => {
    const { g, port, base } = await startWebGateway();
    const clients = [];
    try {
      const auth = await login(base);
      const upgrade = `GET /ws?auth=${encodeURIComponent(auth)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${UPGRADE}\r\n`;
      for (const [code, answer] of [[1000, 1000], [4000, 4000], [1005, 1002], [1006, 1002], [5000, 1002], [65535, 1002]]) {
        const feed = await rawRequest(port, '127.0.0.1', upgrade);
        clients.push(feed);
        const head = feed.data.indexOf('\r\n\r\n') + 4;
        feed.socket.write(clientFrame(8, Buffer.from([code >> 8, code & 0xff])));
        // The server's close frame: 0x88, length 2, then its code.
        await waitFor(() => feed.data.length >= head + 4, 5000, `the answer to ${code}`);
        assert.equal(feed.data[head], 0x88, `close frame for ${code}`);
        assert.equal(feed.data.readUInt16BE(head + 2), answer, `answer to ${code}`);
      }
    } finally {
      for (const c of clients) c.socket.destroy();
      await stopGateway(g);
    }
  });
