// Forwarding under faults, through the real binary: a forward that fails
// holds up none of the others, IPv6 literals work as UDP and HTTP targets,
// and a door reading that looks like a data header is still decoded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './lib.mjs';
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
    // A name that does not resolve is said once per few seconds, not per packet.
    assert.equal(failures.length, 1, failures.join('\n'));
    assert.ok(!lines.some((l) => l.includes('packet dropped')), lines.join('\n'));
  } finally {
    feed?.close();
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
