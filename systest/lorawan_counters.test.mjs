// Frame counters through the real binary, checked against lora-packet, a
// LoRaWAN implementation independent of ours: uplinks past 65,535, replays
// refused but forwarded, and downlinks on a fresh process that each carry a
// counter of their own however many are sent at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import net from 'node:net';
import { waitFor } from './lib.mjs';
import { hex, startFixture, startHttpSink, startUdpSink } from './lorawan-ref/gateway.mjs';
import { SESSION, frame, msBytes } from './lorawan-ref/vectors.mjs';

const require = createRequire(import.meta.url);
const lora = require('./lorawan-ref/node_modules/lora-packet');

const TS = String.raw`\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z`;
const ABP = { devAddr: SESSION.devAddr, netId: '000013', nwkSKey: SESSION.nwkSKey, appSKey: SESSION.appSKey };
const LORAWAN = { region: 'AS_923_925', otaa: [], abp: [ABP] };

const uplink = (fCnt32, plain) => frame({ mType: 'Unconfirmed Data Up', fCnt32, fPort: 10, plain });

test('uplink counters past 65,535; a replayed counter is refused and still forwarded', { timeout: 60000 }, async () => {
  const udp = await startUdpSink();
  const http = await startHttpSink();
  const fx = await startFixture({
    gateway: { server_address: '127.0.0.1', serv_port_up: udp.port, serv_port_down: udp.port,
      http_url: `http://127.0.0.1:${http.port}/up` },
    lorawan: LORAWAN,
  });
  let exit;
  try {
    const auth = await fx.login();
    const fCntUp = async () => (await fx.api({ path: 'lora-session/list', auth })).body.output.items[0].fCntUp;
    const decoded = (f, low, payloadHex) => new RegExp(`^${TS} recv ${hex(f)} devAddr=${ABP.devAddr} `
      + `fCnt=\\[${low & 0xff}, ${low >> 8}\\] fPort=10 .* payload\\[${payloadHex.length / 2}\\]=${payloadHex}$`);

    const sent = [];
    for (const [fCnt32, plain] of [[65535, '0B73'], [65536, '0C74'], [70000, '0D75']]) {
      const f = uplink(fCnt32, Buffer.from(plain, 'hex'));
      sent.push(f);
      fx.inject(f);
      await fx.waitLine(decoded(f, fCnt32 & 0xffff, plain), `uplink ${fCnt32}`);
      assert.equal(await fCntUp(), fCnt32);
    }

    // A frame the device really signed, with a counter below the last one.
    const replay = uplink(65537, Buffer.from('0E76', 'hex'));
    fx.inject(replay);
    await fx.waitLine(new RegExp(`^${TS} recv ${hex(replay)} replayed fCnt$`), 'replay line');
    assert.equal(await fCntUp(), 70000);
    sent.push(replay);
    await waitFor(() => sent.every((f) => udp.payloads().includes(hex(f))
      && http.uploads.some((u) => JSON.parse(u.body).payload === hex(f))), 10000, 'every frame forwarded');
    const report = JSON.parse(http.uploads.find((u) => JSON.parse(u.body).payload === hex(replay)).body);
    assert.deepEqual(report.content, {}, 'a replay is not decoded');

    // Adding the session again with the same keys keeps its counters: a
    // device that started over from 0 is still refused (its frame checks
    // with no counter above the last one taken, nor with the one below).
    const added = await fx.api({ path: 'lora-session/add', auth, input: ABP });
    assert.deepEqual(added.body, { output: {} });
    assert.equal(await fCntUp(), 70000);
    const fresh = uplink(0, Buffer.from('0F77', 'hex'));
    fx.inject(fresh);
    await fx.waitLine(new RegExp(`^${TS} recv ${hex(fresh)} invalid MIC$`), 'uplink 0 refused after the add');

    // Deleting it first, then adding it, starts its counters again.
    const devAddr = ABP.devAddr;
    assert.deepEqual((await fx.api({ path: 'lora-session/delete', auth, input: { devAddr } })).body, { output: {} });
    assert.deepEqual((await fx.api({ path: 'lora-session/add', auth, input: ABP })).body, { output: {} });
    const again = uplink(0, Buffer.from('1078', 'hex'));
    fx.inject(again);
    await fx.waitLine(decoded(again, 0, '1078'), 'uplink after the session was deleted and added');
    assert.equal(await fCntUp(), 0);
  } finally {
    exit = await fx.stop();
    await udp.close();
    await http.close();
  }
  assert.equal(exit.stderr, '');
});

test('concurrent downlinks on a fresh process carry distinct, consecutive counters', { timeout: 60000 }, async () => {
  const fx = await startFixture({ lorawan: LORAWAN, env: { LGWSIM_TX_BUSY_MS: '5' } });
  let exit;
  try {
    const auth = await fx.login();
    // As many as the radio's transmit queue holds, so none is refused.
    const n = 16;
    const payloads = Array.from({ length: n }, (_, i) => Buffer.from([0xA0, i, i ^ 0x5A]));
    // All at once, each on a connection of its own, opened beforehand so
    // that the requests reach the gateway within one turn of its loop.
    const port = Number(new URL(fx.base).port);
    const conns = await Promise.all(payloads.map(() => new Promise((resolve, reject) => {
      const c = net.connect(port, '127.0.0.1', () => resolve(c));
      c.on('error', reject);
    })));
    const replies = conns.map((c) => new Promise((resolve) => {
      let text = '';
      c.setEncoding('utf8');
      c.on('data', (d) => { text += d; });
      c.on('close', () => resolve(text));
    }));
    conns.forEach((c, i) => {
      const body = JSON.stringify({ path: 'lora/send', auth, input: { devAddr: ABP.devAddr, payload: hex(payloads[i]) } });
      c.end(`POST /rpc/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n`
        + `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    });
    const timer = setTimeout(() => conns.forEach((c) => c.destroy()), 10000);
    for (const text of await Promise.all(replies)) {
      assert.match(text, /^HTTP\/1\.1 200 /);
      assert.deepEqual(JSON.parse(text.slice(text.indexOf('\r\n\r\n') + 4)), { output: {} });
    }
    clearTimeout(timer);
    await waitFor(() => fx.txLines().length === n, 10000, 'every downlink on air');

    const seen = new Map();
    for (const tx of fx.txLines()) {
      const pkt = lora.fromWire(Buffer.from(tx.payload, 'hex'));
      const fCnt = pkt.getFCnt();
      assert.ok(!seen.has(fCnt), `counter ${fCnt} on air twice`);
      const nwk = Buffer.from(ABP.nwkSKey, 'hex');
      assert.ok(lora.verifyMIC(pkt, nwk, undefined, msBytes(fCnt)), `MIC of counter ${fCnt}`);
      seen.set(fCnt, hex(lora.decrypt(pkt, Buffer.from(ABP.appSKey, 'hex'), nwk, msBytes(fCnt))));
    }
    assert.deepEqual([...seen.keys()].sort((a, b) => a - b), Array.from({ length: n }, (_, i) => i));
    assert.deepEqual([...seen.values()].sort(), payloads.map(hex).sort(), 'each payload sent once');
    const list = await fx.api({ path: 'lora-session/list', auth });
    assert.equal(list.body.output.items[0].fCntDn, n);

    // Requests that cannot be carried out get a failure reply saying why;
    // nothing goes on air and the counter stays. The sample's radio 0 is an
    // SX1257 whose gain table tops out at 27 dBm.
    for (const [input, message] of [
      [{ devAddr: '0A0B0C0D', payload: 'CAFE' }, 'No session for DevAddr 0A0B0C0D'],
      [{ devAddr: ABP.devAddr, payload: 'AB'.repeat(243) }],
      [{ devAddr: ABP.devAddr, freq: -1 }],
      [{ devAddr: ABP.devAddr, freq: 2 ** 32 + 868100000 }],
      [{ devAddr: ABP.devAddr, freq: '868100000' }],
      [{ devAddr: ABP.devAddr, power: 128 }],
      [{ devAddr: ABP.devAddr, freq: 868100000 },
        'Frequency 868100000 Hz is outside the AS_923_925 band (915000000-928000000 Hz)'],
      [{ devAddr: ABP.devAddr, power: 100 }, 'Power 100 dBm is above the gain table\'s highest entry (27 dBm)'],
    ]) {
      const r = await fx.api({ path: 'lora/send', auth, input });
      assert.equal(r.status, 200, JSON.stringify(input));
      assert.equal(r.body.error?.code, 22000, JSON.stringify(input));
      if (message) assert.equal(r.body.error.message, message);
    }
    const ok = await fx.api({ path: 'lora/send', auth, input: { devAddr: ABP.devAddr, payload: 'AB'.repeat(242) } });
    assert.deepEqual(ok.body, { output: {} });
    await waitFor(() => fx.txLines().length === n + 1, 10000, 'the largest frame on air');
    const last = fx.txLines()[n];
    assert.equal(last.size, 255);
    assert.equal(lora.fromWire(Buffer.from(last.payload, 'hex')).getFCnt(), n);
  } finally {
    exit = await fx.stop();
  }
  assert.equal(exit.stderr, '');
});
