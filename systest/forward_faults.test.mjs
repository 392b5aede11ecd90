// Forwarding under faults, through the real binary: a forward that fails
// holds up none of the others, an upload server that misbehaves costs only
// its own uploads, IPv6 literals work as UDP and HTTP targets, and a door
// reading that looks like a data header is still decoded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { rssKiB, waitFor } from './lib.mjs';
import { GATEWAY_ID, hex, openFeed, startFixture, startHttpSink, startUdpSink } from './lorawan-ref/gateway.mjs';

const TS = String.raw`\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z`;

const eventPayloads = (feed) => feed.messages.map((m) => JSON.parse(m).event.items[0].payload);

test('a UDP forward that fails leaves the HTTP upload and the live feed alone', { timeout: 60000 }, async () => {
  const sink = await startHttpSink();
  const fx = await startFixture({
    gateway: { server_address: 'no-such-host.invalid', serv_port_up: 1701, serv_port_down: 1701,
      http_url: `http://127.0.0.1:${sink.port}/up`, http_method: 'POST' },
  });
  let feed;
  let exit;
  try {
    feed = await openFeed(fx.base, await fx.login());
    const frames = [0, 1, 2].map((i) => Buffer.from([0xE0, 0x5A, i]));
    for (const f of frames) fx.inject(f);
    await waitFor(() => frames.every((f) => sink.uploads.some((u) => JSON.parse(u.body).payload === hex(f)))
      && frames.every((f) => eventPayloads(feed).includes(hex(f))), 10000, 'uploads and events');
    const lines = fx.lines();
    const attempts = lines.filter((l) => new RegExp(`^${TS} UDP to no-such-host\\.invalid:1701 id=${GATEWAY_ID}$`).test(l));
    const failures = lines.filter((l) => new RegExp(`^${TS} UDP to no-such-host\\.invalid:1701 failed: `).test(l));
    assert.equal(attempts.length, 3);
    assert.equal(failures.length, 3, failures.join('\n'));
    assert.ok(!lines.some((l) => l.includes('packet dropped')), lines.join('\n'));
  } finally {
    feed?.close();
    exit = await fx.stop();
    await sink.close();
  }
  assert.equal(exit.stderr, '');
});

// The gateway stands still for a second (SIGSTOP) while the radio hears 150
// packets; when it goes on, their uploads all start at once, and each waits
// for a client and is delivered once.
test('a one-second stall at 150 packets a second loses no upload', { timeout: 60000 }, async () => {
  const sink = await startHttpSink();
  const fx = await startFixture({ gateway: { http_url: `http://127.0.0.1:${sink.port}/up` } });
  let exit;
  try {
    const frames = Array.from({ length: 150 }, (_, i) => Buffer.from([0xE0, 0x57, i >> 8, i & 0xff]));
    const pid = fx.g.child.pid;
    process.kill(pid, 'SIGSTOP');
    try {
      for (let i = 0; i < frames.length; i += 15) {
        for (const f of frames.slice(i, i + 15)) fx.inject(f);
        await new Promise((r) => setTimeout(r, 100));  // the radio's pace: 150 a second
      }
    } finally {
      process.kill(pid, 'SIGCONT');
    }
    const uploaded = () => sink.uploads.map((u) => JSON.parse(u.body).payload);
    await waitFor(() => frames.every((f) => uploaded().includes(hex(f))), 20000, 'every upload');
    const counts = new Map();
    for (const p of uploaded()) counts.set(p, (counts.get(p) ?? 0) + 1);
    assert.deepEqual([...counts.values()].filter((n) => n !== 1), []);
    assert.ok(!fx.lines().some((l) => / failed/.test(l)), fx.lines().filter((l) => / failed/.test(l)).join('\n'));
  } finally {
    exit = await fx.stop();
    await sink.close();
  }
  assert.equal(exit.stderr, '');
});

test('IPv6 literals as the UDP server address and the HTTP URL host', { timeout: 60000 }, async (t) => {
  let udp6;
  let http6;
  try {
    udp6 = await startUdpSink('udp6');
    http6 = await startHttpSink('::1');
  } catch (e) {
    await udp6?.close();
    t.skip(`no IPv6 loopback: ${e.message}`);
    return;
  }
  const url = `http://[::1]:${http6.port}/up`;
  const fx = await startFixture({
    gateway: { server_address: '::1', serv_port_up: udp6.port, serv_port_down: udp6.port, http_url: url },
  });
  let exit;
  try {
    const frame = Buffer.from('E06600', 'hex');
    fx.inject(frame);
    await waitFor(() => udp6.payloads().includes(hex(frame)) && http6.uploads.length === 1, 10000, 'IPv6 delivery');
    assert.equal(JSON.parse(http6.uploads[0].body).payload, hex(frame));
    assert.equal(http6.uploads[0].headers.host, `[::1]:${http6.port}`);
    assert.ok(fx.lines().some((l) => new RegExp(`^${TS} UDP to ::1:${udp6.port} id=${GATEWAY_ID}$`).test(l)));
    assert.ok(!fx.lines().some((l) => / failed/.test(l)), fx.lines().join('\n'));
  } finally {
    exit = await fx.stop();
    await udp6.close();
    await http6.close();
  }
  assert.equal(exit.stderr, '');
});

test('a door reading whose first byte reads as a data header is decoded', { timeout: 60000 }, async () => {
  const sink = await startHttpSink();
  const fx = await startFixture({ gateway: { http_url: `http://127.0.0.1:${sink.port}/up` } });
  let exit;
  try {
    const reading = Buffer.from('409C21075E13', 'hex');
    fx.inject(reading, { datarate: 0x10 });
    await fx.waitLine(new RegExp(`^${TS} recv 409C21075E13 door sense freq=923200000 sf=10 deviceId=\\d+ state=\\d+ vcc=`),
      'door sense line');
    await waitFor(() => sink.uploads.length === 1, 10000, 'upload');
    assert.equal(JSON.parse(sink.uploads[0].body).content.deviceType, 'door_sense');
    // The same bytes with a bad CRC are not read.
    fx.inject(Buffer.from('409C21075E14', 'hex'), { status: 0x11 });
    await fx.waitLine(new RegExp(`^${TS} recv 409C21075E14 invalid CRC$`), 'bad CRC line');
  } finally {
    exit = await fx.stop();
    await sink.close();
  }
  assert.equal(exit.stderr, '');
});

// An upload server that answers every request alike: with `head`, then
// `filler` over and over (at most 64 MiB) for as long as the client reads,
// then closes; a null head never answers. It records the "payload" of each
// request it read.
async function startBadUploadServer({ head, filler = '' }) {
  const payloads = [];
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    let data = Buffer.alloc(0);
    s.on('data', (d) => {
      data = Buffer.concat([data, d]);
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      const len = Number(/content-length: *(\d+)/i.exec(data.subarray(0, end).toString('latin1'))?.[1] ?? 0);
      if (data.length < end + 4 + len) return;
      payloads.push(JSON.parse(data.subarray(end + 4, end + 4 + len).toString('utf8')).payload);
      data = data.subarray(end + 4 + len);
      if (head === null) return;
      s.write(head);
      const block = Buffer.from(filler);
      let sent = 0;
      const pump = () => {
        while (block.length && !s.destroyed && sent < 64 << 20) {
          sent += block.length;
          if (!s.write(block)) return void s.once('drain', pump);
        }
        s.end();
      };
      pump();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    payloads,
    url: `http://127.0.0.1:${server.address().port}/up`,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

const overBody = 'with a response body over 8192 bytes';
const badServers = [
  { name: 'a huge Content-Length followed by body bytes', packets: 8,
    head: 'HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n', filler: 'x'.repeat(65536),
    reason: `HTTP status 200 ${overBody}` },
  { name: 'an endless chunked body', packets: 8,
    head: 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n', filler: `1000\r\n${'x'.repeat(4096)}\r\n`,
    reason: `HTTP status 200 ${overBody}` },
  { name: 'an endless header', packets: 8,
    head: 'HTTP/1.1 200 OK\r\n', filler: `X-Filler: ${'a'.repeat(1000)}\r\n`,
    reason: 'response header over 8192 bytes' },
  { name: 'a 500', packets: 8,
    head: 'HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n',
    reason: 'HTTP status 500' },
  { name: 'a 307 redirect loop', packets: 8, requestsPerUpload: 6,
    head: 'HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n',
    reason: 'HTTP status 307 after 5 redirects' },
  // Three uploads hang on the three clients; the UDP forwards go out anyway.
  { name: 'no answer at all', packets: 3, head: null, reason: 'timeout=5000ms' },
];

for (const bad of badServers) {
  test(`an upload server sending ${bad.name}: failures logged and condensed, the gateway unharmed`,
    { timeout: 60000 }, async () => {
      const server = await startBadUploadServer(bad);
      const udp = await startUdpSink();
      const fx = await startFixture({
        gateway: { server_address: '127.0.0.1', serv_port_up: udp.port, serv_port_down: udp.port, http_url: server.url },
      });
      let exit;
      let sampler;
      try {
        const pid = fx.g.child.pid;
        const idleKiB = rssKiB(pid);
        let peakKiB = idleKiB;
        sampler = setInterval(() => { peakKiB = Math.max(peakKiB, rssKiB(pid)); }, 20);
        const frames = Array.from({ length: bad.packets }, (_, i) => Buffer.from([0xE0, 0x31, i]));
        for (const f of frames) fx.inject(f);
        // Datagrams are not held up by the uploads, whatever they meet.
        await waitFor(() => frames.every((f) => udp.payloads().includes(hex(f))), 4000, 'UDP forwards');
        const failed = (l) => l.startsWith(`POST to ${server.url} failed`);
        const perUpload = bad.requestsPerUpload ?? 1;
        const logged = Math.min(bad.packets, 5);
        await waitFor(() => server.payloads.length === bad.packets * perUpload
          && fx.lines().filter(failed).length === logged, 20000, 'uploads and their failure lines');
        // Each packet went to the server once (and on each redirect once).
        for (const f of frames) assert.equal(server.payloads.filter((p) => p === hex(f)).length, perUpload, hex(f));
        const lines = fx.lines().filter(failed);
        assert.deepEqual(lines, Array(logged).fill(`POST to ${server.url} failed: ${bad.reason}`));
        assert.ok(!fx.lines().some((l) => l.includes('packet dropped')), fx.lines().join('\n'));
        // Within a few MB of idle all along, and still serving (a login's
        // password hash takes memory of its own: it comes after).
        clearInterval(sampler);
        assert.ok(peakKiB - idleKiB < 5 * 1024, `resident size grew from ${idleKiB} to ${peakKiB} KiB`);
        assert.equal((await fx.api({ path: 'login/password', username: 'admin', password: 'plumx' })).status, 200);
      } finally {
        clearInterval(sampler);
        exit = await fx.stop();
        await server.close();
        await udp.close();
      }
      assert.equal(exit.code, 0, exit.stderr);
      assert.equal(exit.stderr, '');
    });
}
