// The web service's transport against careless and hostile clients: the
// listen error, HTTP framing, HEAD, and who may open the live feed and how
// a reader that stops reading is dropped from it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { postApi as post, runToEnd, startWebGateway, stopGateway, tempDir, waitFor, webGatewayConf } from './lib.mjs';

// A raw TCP client: what it has received, and whether the server closed.
function rawClient(port) {
  const c = { data: Buffer.alloc(0), closed: false };
  c.socket = net.connect(port, '127.0.0.1');
  c.socket.on('data', (d) => { c.data = Buffer.concat([c.data, d]); });
  c.socket.on('close', () => { c.closed = true; });
  c.socket.on('error', () => {});
  c.text = () => c.data.toString('latin1');
  return c;
}

const UPGRADE = 'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
  'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n';

// The server's websocket frames in data after the 101 reply's head.
function frames(data) {
  let at = data.indexOf('\r\n\r\n') + 4;
  const out = [];
  while (at + 2 <= data.length) {
    const opcode = data[at] & 0x0f;
    let len = data[at + 1] & 0x7f;
    let head = 2;
    if (len === 126) {
      if (at + 4 > data.length) break;
      len = data.readUInt16BE(at + 2);
      head = 4;
    } else if (len === 127) {
      if (at + 10 > data.length) break;
      len = Number(data.readBigUInt64BE(at + 2));
      head = 10;
    }
    if (at + head + len > data.length) break;
    out.push({ opcode, payload: data.subarray(at + head, at + head + len) });
    at += head + len;
  }
  return out;
}

function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m);
  return m ? Number(m[1]) : 0;
}

// A gateway as startWebGateway gives it, and the operator's token.
async function startWebGatewayLoggedIn() {
  const gw = await startWebGateway();
  try {
    const login = await post(gw.base, { path: 'login/password', username: 'admin', password: 'plumx' });
    return { ...gw, auth: login.body.output.auth };
  } catch (e) {
    gw.g.child.kill('SIGKILL');
    throw e;
  }
}

test('a port in use ends the gateway with a message naming address and port', async () => {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const { port } = holder.address();
  try {
    const dir = tempDir();
    fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(webGatewayConf(port)));
    const r = await runToEnd(['start'], { cwd: dir });
    assert.equal(r.code, 1);
    assert.ok(r.stderr.includes(
      `Error: unhandled exception: cannot listen on 127.0.0.1:${port}: Address already in use [AsioError]\n`),
    r.stderr);
  } finally {
    holder.close();
  }
});

test('HEAD has no body, and unsafe framing is refused and the connection closed', async () => {
  const { g, port } = await startWebGatewayLoggedIn();
  const clients = [];
  try {
    // HEAD, then GET on the same connection: the second reply follows the
    // first reply's head directly.
    const c = rawClient(port);
    clients.push(c);
    c.socket.write('HEAD /health HTTP/1.1\r\nHost: t\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n');
    await waitFor(() => (c.text().match(/HTTP\/1\.1 200 OK/g) || []).length === 2 && c.text().endsWith('}'),
      5000, 'two replies');
    const [head, get] = c.text().split(/(?=HTTP\/1\.1 200 OK)/);
    const getBody = get.slice(get.indexOf('\r\n\r\n') + 4);
    assert.ok(head.endsWith('\r\n\r\n'), head);
    assert.ok(head.includes(`Content-Length: ${getBody.length}\r\n`), head);
    assert.equal(JSON.parse(getBody).version, '1.2.0');

    for (const request of [
      'POST /rpc/v1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}',
      'GET /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n',
      'GET /health HTTP/1.1\r\n\r\n',
      'GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n',
    ]) {
      const r = rawClient(port);
      clients.push(r);
      r.socket.write(request);
      await waitFor(() => r.closed, 5000, `the connection closed after ${JSON.stringify(request)}`);
      assert.match(r.text(), /^HTTP\/1\.1 400 Bad Request\r\n/, request);
    }
  } finally {
    for (const c of clients) c.socket.destroy();
    await stopGateway(g);
  }
});

test('the live feed opens with a token and from the service\'s own pages only', async () => {
  const { g, port, rxPort, auth } = await startWebGatewayLoggedIn();
  const token = encodeURIComponent(auth);
  const clients = [];
  const udp = dgram.createSocket('udp4');
  try {
    const cases = [
      { target: '/ws', headers: '', status: 400 },
      { target: '/ws?auth=AAAAAAAAAAAAAAAAAAAAAAAA', headers: '', status: 403 },
      { target: `/ws?auth=${token}`, headers: 'Origin: http://evil.example\r\n', status: 403 },
      { target: `/ws?auth=${token}`, headers: `Origin: http://127.0.0.1:${port}\r\n`, status: 101 },
      { target: `/ws?auth=${token}`, headers: '', status: 101 },
    ];
    const open = [];
    for (const c of cases) {
      const r = rawClient(port);
      clients.push(r);
      r.socket.write(`GET ${c.target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${c.headers}${UPGRADE}\r\n`);
      await waitFor(() => r.text().includes('\r\n\r\n'), 5000, `the reply to ${c.target}`);
      assert.match(r.text(), new RegExp(`^HTTP/1\\.1 ${c.status} `), `${c.target} ${c.headers}`);
      if (c.status === 101) open.push(r);
    }
    // A received packet reaches both accepted feeds.
    udp.send(JSON.stringify({ payload: 'CAFE' }), rxPort, '127.0.0.1');
    for (const r of open) {
      await waitFor(() => frames(r.data).length >= 1, 10000, 'a packet event');
      const event = JSON.parse(frames(r.data)[0].payload.toString('utf8'));
      assert.equal(event.event.items[0].payload, 'CAFE');
    }
    assert.match(g.out.stdout, / broadcast a packet to 2 websockets\n/);
  } finally {
    udp.close();
    for (const c of clients) c.socket.destroy();
    await stopGateway(g);
  }
});

test('a feed reader that stops reading is dropped while memory stays bounded', async () => {
  const { g, port, rxPort, auth } = await startWebGatewayLoggedIn();
  const clients = [];
  const udp = dgram.createSocket('udp4');
  let peakKiB = 0;
  const sampler = setInterval(() => { peakKiB = Math.max(peakKiB, rssKiB(g.child.pid)); }, 50);
  try {
    const upgrade = `GET /ws?auth=${encodeURIComponent(auth)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${UPGRADE}\r\n`;
    const stalled = rawClient(port);
    const reader = rawClient(port);
    clients.push(stalled, reader);
    stalled.socket.write(upgrade);
    reader.socket.write(upgrade);
    await waitFor(() => stalled.text().startsWith('HTTP/1.1 101 ') && reader.text().startsWith('HTTP/1.1 101 '),
      5000, 'both upgrades');
    // From here on nothing is taken off the stalled client's socket.
    stalled.socket.pause();
    // Count frames as they come without keeping them.
    let read = 0;
    reader.socket.removeAllListeners('data');
    let pending = Buffer.alloc(0);
    reader.socket.on('data', (d) => {
      pending = Buffer.concat([pending, d]);
      for (;;) {
        if (pending.length < 4) break;
        const len = pending[1] & 0x7f;
        const head = len === 126 ? 4 : 2;
        const size = len === 126 ? pending.readUInt16BE(2) : len;
        if (pending.length < head + size) break;
        pending = pending.subarray(head + size);
        read += 1;
      }
    });
    await new Promise((r) => setTimeout(r, 200));
    const baseKiB = rssKiB(g.child.pid);

    // Broadcasts so far, counted as the lines come.
    let broadcasts = 0;
    let rest = '';
    g.child.stdout.on('data', (d) => {
      const text = rest + d;
      const cut = text.lastIndexOf('\n') + 1;
      broadcasts += (text.slice(0, cut).match(/ broadcast a packet to \d websockets\n/g) || []).length;
      rest = text.slice(cut);
    });

    // Large packets, in batches paced by the reading client: each event is
    // about 1.2 KB, 20,000 of them far more than the sockets' buffers and
    // the queue's bound together.
    for (let sent = 0; sent < 20000;) {
      const before = broadcasts;
      for (let i = 0; i < 100; i += 1, sent += 1) {
        const payload = crypto.randomBytes(255).toString('hex');
        udp.send(JSON.stringify({ payload }), rxPort, '127.0.0.1');
      }
      // A datagram the simulator had no room for is simply not counted.
      await waitFor(() => broadcasts >= before + 20 && read === broadcasts, 10000,
        `the reader after ${sent} packets (${read} read, ${broadcasts} broadcast)`);
    }
    assert.ok(read > 15000, `only ${read} events reached the reader`);
    const lines = g.out.stdout.match(/ broadcast a packet to \d websockets\n/g) || [];
    assert.equal(lines[0], ' broadcast a packet to 2 websockets\n');
    assert.equal(lines.at(-1), ' broadcast a packet to 1 websockets\n');
    const grownKiB = peakKiB - baseKiB;
    console.log(`RSS before ${baseKiB} KiB, peak ${peakKiB} KiB, grown ${grownKiB} KiB over ${read} events`);
    // Everything queued for the stalled reader (over 20 MB) would show here.
    assert.ok(grownKiB < 12 * 1024, `RSS grew by ${grownKiB} KiB`);
  } finally {
    clearInterval(sampler);
    udp.close();
    for (const c of clients) c.socket.destroy();
    await stopGateway(g);
  }
});

test('every kind of reply goes out with exactly these bytes', async () => {
  const { g, port, auth } = await startWebGatewayLoggedIn();
  const clients = [];
  // The health check and the redirect answer any name; the console and the
  // API only their own.
  const host = `127.0.0.1:${port}`;
  const post = (body) => `POST /rpc/v1 HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  const json = (status, body) =>
    `HTTP/1.1 ${status}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
  const cases = [
    ['GET /health HTTP/1.1\r\nHost: t\r\n\r\n', json('200 OK', '{"version":"1.2.0"}')],
    ['HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n',
      'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n'],
    ['GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n', 'HTTP/1.1 302 Found\r\nLocation: /ui\r\nContent-Length: 0\r\n\r\n'],
    [`GET /ui/robots.txt HTTP/1.1\r\nHost: ${host}\r\n\r\n`,
      'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 26\r\n\r\nUser-agent: *\nDisallow: /\n'],
    [post(JSON.stringify({ path: 'lora-session/list', auth })), json('200 OK', '{"output":{"items":[]}}')],
    [post(JSON.stringify({ path: 'lora-session/list', auth: 'nope' })),
      json('403 Forbidden', '{"error":{"code":23010,"message":"Invalid auth token"}}')],
    [post(JSON.stringify({ path: 'login/password', username: 'nobody', password: 'x' })),
      json('400 Bad Request', '{"error":{"code":24004,"message":"Password mismatch"}}')],
    [`GET /ws?auth=${encodeURIComponent(auth)} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`,
      json('500 Internal Server Error', '{"error":{"code":10000,"message":"Unspecified error"}}')],
    [`OPTIONS /rpc/v1 HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\nAccess-Control-Request-Method: POST\r\n\r\n`,
      'HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n' +
      'Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 86400\r\nContent-Length: 0\r\n\r\n'],
    ['GET /ui/robots.txt HTTP/1.1\r\nHost: t\r\n\r\n', '421 Misdirected Request', '{"error":{"code":28000,' +
      '"message":"host \\"t\\" is not a name of this gateway; allow it in \\"web_hosts\\" of gateway_conf"}}'],
    [`POST /rpc/v1 HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://elsewhere.example\r\nContent-Type: text/plain\r\n` +
      'Content-Length: 2\r\n\r\n{}', '403 Forbidden', '{"error":{"code":28002,"message":"Insufficient access right"}}'],
  ].map(([request, reply, body]) => [request, body === undefined ? reply : json(reply, body)]);
  try {
    // Each on a connection of its own, and all of them one after another on
    // one kept-alive connection, where the replies must follow each other
    // with nothing between them.
    for (const [request, reply] of cases) {
      const c = rawClient(port);
      clients.push(c);
      c.socket.write(request);
      await waitFor(() => c.data.length >= reply.length, 5000, `the reply to ${JSON.stringify(request)}`);
      assert.equal(c.text(), reply, request);
    }
    const all = cases.map(([, reply]) => reply).join('');
    const c = rawClient(port);
    clients.push(c);
    c.socket.write(cases.map(([request]) => request).join(''));
    await waitFor(() => c.data.length >= all.length, 5000, 'the replies on one connection');
    assert.equal(c.text(), all);

    const big = rawClient(port);
    clients.push(big);
    big.socket.write('POST /rpc/v1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n');
    await waitFor(() => big.closed, 5000, 'the refused request closed');
    assert.equal(big.text(), 'HTTP/1.1 413 Payload Too Large\r\nContent-Length: 21\r\nConnection: close\r\n\r\n' +
      '413 Payload Too Large');
  } finally {
    for (const c of clients) c.socket.destroy();
    await stopGateway(g);
  }
});

test('a client that uploads megabytes before it reads still gets its refusal', { timeout: 60000 }, async () => {
  const { g, port } = await startWebGatewayLoggedIn();
  // Reads into a buffer of its own, so that a pause leaves the reply in the
  // kernel until the client looks.
  const c = { data: Buffer.alloc(0), closed: false, text() { return this.data.toString('latin1'); } };
  c.socket = net.connect({
    port, host: '127.0.0.1',
    onread: { buffer: Buffer.alloc(4096), callback: (n, buf) => { c.data = Buffer.concat([c.data, buf.subarray(0, n)]); } },
  });
  c.socket.on('close', () => { c.closed = true; });
  c.socket.on('error', () => {});
  try {
    await new Promise((resolve) => c.socket.once('connect', resolve));
    // Like an upload that only looks at the reply once its body is out:
    // the gateway refuses after the head, and must read what is still on
    // its way rather than reset the connection under its reply.
    c.socket.pause();
    const size = 8 << 20;
    c.socket.write(`POST /rpc/v1 HTTP/1.1\r\nHost: t\r\nContent-Length: ${size}\r\n\r\n`);
    c.socket.write(Buffer.alloc(size, 'b'));
    await waitFor(() => c.socket.writableLength === 0 || c.closed, 20000, 'the upload sent');
    c.socket.resume();
    await waitFor(() => c.closed || c.data.length > 0, 10000, 'the refusal');
    assert.match(c.text(), /^HTTP\/1\.1 413 Payload Too Large\r\n/);
  } finally {
    c.socket.destroy();
    await stopGateway(g);
  }
});

test('an endless chunk extension or trailer is refused with memory flat', { timeout: 60000 }, async () => {
  const { g, port } = await startWebGatewayLoggedIn();
  const clients = [];
  let peakKiB = 0;
  const sampler = setInterval(() => { peakKiB = Math.max(peakKiB, rssKiB(g.child.pid)); }, 20);
  try {
    const baseKiB = rssKiB(g.child.pid);
    const head = 'GET /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n';
    const filler = Buffer.alloc(64 << 10, 'b');
    // Two of each, sending as fast as the gateway takes it until it answers
    // (what a refused client still sends is read and dropped for a while,
    // then the connection is reset).
    const starts = [`${head}1;a=`, `${head}1;a=`, `${head}1\r\na\r\n0\r\nX-T: `, `${head}1\r\na\r\n0\r\nX-T: `];
    let sentBytes = 0;
    await Promise.all(starts.map(async (start) => {
      const c = rawClient(port);
      clients.push(c);
      c.socket.write(start);
      const end = Date.now() + 10000;
      while (c.data.length === 0 && !c.closed && Date.now() < end) {
        if (!c.socket.write(filler)) {
          await new Promise((r) => { c.socket.once('drain', r); c.socket.once('close', r); });
        }
        sentBytes += filler.length;
        await new Promise(setImmediate);
      }
      await waitFor(() => c.closed, 10000, 'the refused connection closed');
      assert.match(c.text(), /^HTTP\/1\.1 413 Payload Too Large\r\n/);
    }));
    const grownKiB = peakKiB - baseKiB;
    console.log(`RSS before ${baseKiB} KiB, peak ${peakKiB} KiB; ${sentBytes >> 10} KiB sent before the refusals`);
    assert.ok(grownKiB < 4 * 1024, `RSS grew by ${grownKiB} KiB`);
    // And the service still answers.
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(5000) });
    assert.equal(res.status, 200);
  } finally {
    clearInterval(sampler);
    for (const c of clients) c.socket.destroy();
    await stopGateway(g);
  }
});
