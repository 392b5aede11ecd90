// The worker's road through the real binary: joins answered over the
// simulated radio, uplinks decoded, every packet forwarded over UDP
// (PUSH_DATA) and HTTP(S).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { freeTcpPort, readSampleConf, startRadioGateway, tempDir, waitFor } from './lib.mjs';
import { ABP, OTAA, aesCmac, aesEncrypt, bytes, hex, joinRequest, mic, uplink } from './lorawan_device.mjs';

const GATEWAY_ID = 'AA555A0000000000';

// A packet log line begins with the UTC time, nine fraction digits.
const TS = String.raw`\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z`;

// ---------------------------------------------------------------------------
// LoRaWAN 1.0 on the device side

// Climate-sensor reading: temperature2 (hundredths of a kelvin), pressure
// (32-bit float), temperature1 (raw humidity-sensor word), vcc.
function climatePayload({ t2Raw, pressure, t1Raw, vcc }) {
  const p = Buffer.alloc(10);
  p.writeUInt16LE(t2Raw, 0);
  p.writeFloatLE(pressure, 2);
  p.writeUInt16LE(t1Raw, 6);
  p.writeUInt16LE(vcc, 8);
  return p;
}

// The writer's float text keeps 16 significant digits.
const g16 = (x) => Number(x.toPrecision(16));
// Float text of the log lines ("%.16g", ".0" for whole numbers).
function floatText(x) {
  const s = String(g16(x));
  return /[.e]/.test(s) ? s : `${s}.0`;
}

// ---------------------------------------------------------------------------
// Fixture: the gateway with a UDP and an HTTP(S) upstream

// A local upstream: a UDP socket and an HTTP or HTTPS server recording
// what arrives.
async function startUpstream(tls) {
  const udp = dgram.createSocket('udp4');
  const datagrams = [];
  udp.on('message', (msg) => datagrams.push({ msg, at: Date.now() }));
  await new Promise((r) => udp.bind(0, '127.0.0.1', r));

  const uploads = [];
  const handler = (req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      uploads.push({ method: req.method, url: req.url, headers: req.headers, body, at: Date.now() });
      res.writeHead(200, { 'Content-Type': 'text/plain', Connection: 'close' });
      res.end('ok');
    });
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    udp, datagrams, server, uploads,
    udpPort: udp.address().port,
    httpPort: server.address().port,
    async close() {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      await new Promise((r) => udp.close(r));
    },
  };
}

async function startFixture({ httpUrl, udpPort, env = {} }) {
  const conf = readSampleConf();
  conf.gateway_conf = {
    gateway_ID: GATEWAY_ID,
    server_address: '127.0.0.1',
    serv_port_up: udpPort,
    serv_port_down: udpPort,
    http_url: httpUrl,
    http_method: 'POST',
    listen: '127.0.0.1',
    port: await freeTcpPort(),
  };
  conf.lorawan_conf = { region: 'AS_923_925', otaa: [OTAA], abp: [ABP] };
  // "newpkt" is only served once the worker has its forward list.
  return startRadioGateway(conf, {
    env,
    ready: (out) => /^INFO: concentrator started$/m.test(out) && /^forward to /m.test(out),
  });
}

// Splits a PUSH_DATA datagram; checks its head and that its JSON is
// compact, strict and has exactly the members of one rxpk.
function readPushData(msg) {
  assert.ok(msg.length > 12);
  assert.equal(msg[0], 0x02, 'protocol version');
  assert.equal(msg[3], 0x00, 'PUSH_DATA identifier');
  assert.equal(hex(msg.subarray(4, 12)), GATEWAY_ID);
  const text = msg.subarray(12).toString('latin1');
  assert.doesNotMatch(text, /\s/, 'compact JSON');
  const doc = JSON.parse(text);
  assert.deepEqual(Object.keys(doc), ['rxpk']);
  assert.equal(doc.rxpk.length, 1);
  const pk = doc.rxpk[0];
  const lora = ['tmst', 'chan', 'rfch', 'freq', 'stat', 'modu', 'datr', 'codr', 'lsnr', 'rssi', 'size', 'data'];
  assert.deepEqual(Object.keys(pk), lora);
  return { token: msg.readUInt16LE(1), text, pk };
}

const REPORT_KEYS = ['timestamp', 'bandwidth', 'datarate', 'coderate', 'freq', 'modulation', 'rssi', 'size',
  'snr_min', 'snr', 'snr_max', 'status', 'payload', 'content'];

function readReport(upload) {
  assert.equal(upload.method, 'POST');
  assert.equal(upload.url, '/up');
  assert.equal(upload.headers['user-agent'], 'velmarond');
  assert.equal(upload.headers.connection, 'close');
  const report = JSON.parse(upload.body);
  assert.deepEqual(Object.keys(report), REPORT_KEYS);
  assert.match(report.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  return report;
}

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// ---------------------------------------------------------------------------

test('the CMAC of this file matches RFC 4493', () => {
  const key = bytes('2B7E151628AED2A6ABF7158809CF4F3C');
  const m40 = bytes('6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E5130C81C46A35CE411');
  assert.equal(hex(aesCmac(key, Buffer.alloc(0))), 'BB1D6929E95937287FA37D129B756746');
  assert.equal(hex(aesCmac(key, m40.subarray(0, 16))), '070A16B46B4D4144F79BDD9DD04A287C');
  assert.equal(hex(aesCmac(key, m40)), 'DFA66747DE9AE63030CA32611497C827');
});

test('joins are answered twice, uplinks decoded, every packet forwarded over UDP and HTTP', async () => {
  const up = await startUpstream(null);
  const url = `http://127.0.0.1:${up.httpPort}/up`;
  let fx;
  let exit;
  try {
    fx = await startFixture({ httpUrl: url, udpPort: up.udpPort });
    const lines = fx.lines();
    for (const expected of [
      `INFO: OTAA appEui=${OTAA.appEui} devEui=${OTAA.devEui} => netId=${OTAA.netId} devAddr=${OTAA.devAddr}`,
      'INFO: ABP devAddr=0x021F0126',
      `forward to udp://127.0.0.1:${up.udpPort} id=${GATEWAY_ID}`,
      `forward to POST ${url} id=${GATEWAY_ID}`,
    ]) assert.ok(lines.includes(expected), `missing line: ${expected}`);
    assert.ok(!fx.g.out.stdout.includes(OTAA.appKey) && !fx.g.out.stdout.includes(ABP.appSKey)
      && !fx.g.out.stdout.includes(ABP.nwkSKey), 'no key in the log');

    // --- The join request; its answers come 5 s and 11 s later.
    const devNonce = crypto.randomBytes(2);
    const jr = joinRequest(OTAA, devNonce);
    const injectedAt = Date.now();
    fx.inject(jr);
    await fx.waitLine(new RegExp(`^${TS} recv ${hex(jr)} ver=0 type=JOIN_REQUEST appEui=${OTAA.appEui} `
      + `devEui=${OTAA.devEui} mic=${hex(jr.subarray(19))} accept OTAA$`), 'join request line');

    // --- Meanwhile, later packets go their whole road.
    const radio = { freq_hz: 922400000, if_chain: 2, rf_chain: 1, datarate: 0x08, bandwidth: 3, coderate: 1,
      rssi: -57.5, snr: 7.3, snr_min: 5.5, snr_max: 9.25, count_us: 123456789 };
    const reading = { t2Raw: 0x730B, pressure: 1013.2, t1Raw: 0x666A, vcc: 3300 };
    const plain = climatePayload(reading);
    const u1 = uplink(ABP, 0x0105, 10, plain);
    const t2 = (0x730B - 27315) / 100;
    const pressure = Math.fround(1013.2);
    const t1 = 0x666A * 175.72 / 65536 - 46.85;
    const climateLine = (frame, fCnt) => `recv ${hex(frame)} devAddr=${ABP.devAddr} fCnt=[${fCnt}] fPort=10 freq=922.4 `
      + 'rssi=-57.5 data_rate=9 snr=7.300000190734863 snr_min=5.5 snr_max=9.25 '
      + `temperature2=${floatText(t2)} pressure=${floatText(pressure)} temperature1=${floatText(t1)} vcc=3300 `
      + `payload[10]=${hex(plain)}`;
    assert.equal(floatText(pressure), '1013.200012207031');
    assert.equal(floatText(t1), '23.44765258789062');

    fx.inject(u1, radio);
    await fx.waitLine(new RegExp(`^${TS} ${esc(climateLine(u1, '5, 1'))}$`), 'climate line');
    // The same payload again, heard on another channel: a duplicate.
    fx.inject(u1);
    await fx.waitLine(new RegExp(`^${TS} recv ${hex(u1)} duplicated$`), 'duplicate line');
    // A bad CRC is not remembered: the same bytes with a good CRC are new.
    const u2 = uplink(ABP, 0x0106, 10, plain);
    fx.inject(u2, { ...radio, status: 0x11 });
    await fx.waitLine(new RegExp(`^${TS} recv ${hex(u2)} invalid CRC$`), 'bad CRC line');
    fx.inject(u2, radio);
    await fx.waitLine(new RegExp(`^${TS} ${esc(climateLine(u2, '6, 1'))}$`), 'second climate line');
    // No CRC, and a status the concentrator does not define.
    const noCrc = Buffer.from('C0FFEE0001', 'hex');
    const undefinedStatus = Buffer.from('C0FFEE0002', 'hex');
    fx.inject(noCrc, { status: 0x01 });
    fx.inject(undefinedStatus, { status: 0x00 });

    const udpOf = (frame) => up.datagrams.filter((d) => d.msg.length > 12
      && JSON.parse(d.msg.subarray(12).toString('latin1')).rxpk[0].data === frame.toString('base64'));
    const httpOf = (frame) => up.uploads.filter((u) => JSON.parse(u.body).payload === hex(frame));
    await waitFor(() => udpOf(u1).length === 2 && udpOf(u2).length === 2 && udpOf(noCrc).length === 1
      && udpOf(undefinedStatus).length === 1, 5000, 'datagrams');
    await waitFor(() => httpOf(u1).length === 2 && httpOf(u2).length === 2 && httpOf(noCrc).length === 1
      && httpOf(undefinedStatus).length === 1, 5000, 'uploads');

    // PUSH_DATA of the first uplink, to the byte.
    const [first, dup] = udpOf(u1).map((d) => readPushData(d.msg));
    assert.equal(first.text, '{"rxpk":[{"tmst":123456789,"chan":2,"rfch":1,"freq":922.400000,"stat":1,'
      + `"modu":"LORA","datr":"SF9BW125","codr":"4/5","lsnr":7.3,"rssi":-58,"size":${u1.length},`
      + `"data":"${u1.toString('base64')}"}]}`);
    assert.deepEqual(Buffer.from(first.pk.data, 'base64'), u1);
    // The duplicate carries the simulator's default radio values.
    assert.equal(dup.pk.freq, 923.2);
    assert.match(dup.text, /"freq":923\.200000,"stat":1,"modu":"LORA","datr":"SF10BW125","codr":"4\/5","lsnr":9\.5,"rssi":-57,/);
    for (const [frame, stat, what] of [[u2, -1, 'bad CRC'], [noCrc, 0, 'no CRC'], [undefinedStatus, 0, 'undefined status']]) {
      const { pk } = readPushData(udpOf(frame)[0].msg);
      assert.equal(pk.stat, stat, what);
    }
    assert.equal(readPushData(udpOf(u2)[1].msg).pk.stat, 1);

    // The HTTP upload: the packet report.
    const [r1, r1dup] = httpOf(u1).map(readReport);
    assert.deepEqual({ ...r1, timestamp: undefined }, {
      timestamp: undefined, bandwidth: 3, datarate: 8, coderate: 1, freq: 922400000, modulation: 16,
      rssi: -57.5, size: u1.length, snr_min: 5.5, snr: g16(Math.fround(7.3)), snr_max: 9.25, status: 16,
      payload: hex(u1),
      content: { deviceType: 'climate_sensor', devAddr: ABP.devAddr, fPort: 10, temperature2: g16(t2),
        pressure: g16(pressure), temperature1: g16(t1), vcc: 3300 },
    });
    assert.deepEqual(Object.keys(r1.content),
      ['deviceType', 'devAddr', 'fPort', 'temperature2', 'pressure', 'temperature1', 'vcc']);
    assert.deepEqual(r1dup.content, {});
    const [bad, good] = httpOf(u2).map(readReport);
    assert.equal(bad.status, 17);
    assert.deepEqual(bad.content, {});
    assert.equal(good.status, 16);
    assert.equal(good.content.deviceType, 'climate_sensor');
    assert.equal(readReport(httpOf(noCrc)[0]).status, 1);
    assert.equal(readReport(httpOf(undefinedStatus)[0]).status, 0);

    const udpLines = fx.lines().filter((l) => new RegExp(`^${TS} UDP to 127\\.0\\.0\\.1:${up.udpPort} id=${GATEWAY_ID}$`).test(l));
    const postLines = fx.lines().filter((l) => new RegExp(`^${TS} POST to ${esc(url)}$`).test(l));
    assert.ok(udpLines.length >= 6, `UDP lines: ${udpLines.length}`);
    assert.ok(postLines.length >= 6, `POST lines: ${postLines.length}`);

    // --- The join accept: the first after about 5 s.
    await waitFor(() => fx.txLines().length >= 1, 8000, 'first join accept');
    const [tx1] = fx.txLines();
    assert.ok(up.datagrams.every((d) => d.at < tx1.time_ms + 50), 'later packets were not held up by the join');
    const firstDelay = tx1.time_ms - injectedAt;
    assert.ok(firstDelay >= 4900 && firstDelay <= 6500, `first join accept after ${firstDelay} ms`);
    assert.equal(tx1.freq_hz, 923200000);
    assert.equal(tx1.rf_power, 14);
    assert.equal(tx1.modulation, 0x10);
    assert.equal(tx1.bandwidth, 0x03);
    assert.equal(tx1.datarate, 0x10);
    assert.equal(tx1.coderate, 0x01);
    assert.equal(tx1.size, 17);

    // The device opens it with its AppKey: the AES encryption direction.
    const ja = bytes(tx1.payload);
    assert.equal(ja.length, 17);
    assert.equal(ja[0], 0x20);
    const appKey = bytes(OTAA.appKey);
    const open = aesEncrypt(appKey, ja.subarray(1));
    assert.equal(hex(open.subarray(12)), hex(mic(appKey, Buffer.concat([ja.subarray(0, 1), open.subarray(0, 12)]))),
      'join accept MIC');
    assert.equal(hex(open.subarray(3, 6)), OTAA.netId);
    assert.equal(hex(open.subarray(6, 10)), OTAA.devAddr);
    assert.equal(open[10], 0x00, 'DLSettings');
    assert.equal(open[11], 0x01, 'RxDelay');

    // The session it announces is live already: an uplink with the
    // derived keys is accepted.
    const appNonce = open.subarray(0, 3);
    const keyBlock = (b0) => Buffer.concat([Buffer.from([b0]), appNonce, bytes(OTAA.netId), devNonce, Buffer.alloc(7)]);
    const session = { devAddr: OTAA.devAddr, nwkSKey: hex(aesEncrypt(appKey, keyBlock(1))),
      appSKey: hex(aesEncrypt(appKey, keyBlock(2))) };
    const u3 = uplink(session, 1, 2, Buffer.from('0B73', 'hex'));
    fx.inject(u3);
    await fx.waitLine(new RegExp(`^${TS} recv ${hex(u3)} devAddr=${OTAA.devAddr} fCnt=\\[1, 0\\] fPort=2 freq=923\\.2 .* payload\\[2\\]=0B73$`),
      'uplink of the joined device');

    // --- The same join accept again, about 6 s after the first.
    await waitFor(() => fx.txLines().length >= 2, 8000, 'second join accept');
    const [, tx2] = fx.txLines();
    const gap = tx2.time_ms - tx1.time_ms;
    assert.ok(gap >= 5500 && gap <= 7000, `second join accept ${gap} ms after the first`);
    assert.deepEqual({ ...tx2, time_ms: 0 }, { ...tx1, time_ms: 0 });
    // The gateway logs each send before it transmits, but its output is read
    // apart from the transmit log: give the second line time to arrive.
    const sends = () => fx.lines().filter((l) => new RegExp(`^${TS} send ${tx1.payload}$`).test(l));
    await waitFor(() => sends().length >= 2, 3000, 'both send lines');
    assert.equal(sends().length, 2);

    // Only then is the join request itself forwarded.
    await waitFor(() => udpOf(jr).length === 1 && httpOf(jr).length === 1, 3000, 'join request forwarded');
    assert.ok(udpOf(jr)[0].at >= tx2.time_ms - 50);
    const jrPk = readPushData(udpOf(jr)[0].msg).pk;
    assert.deepEqual(Buffer.from(jrPk.data, 'base64'), jr);
    assert.equal(jrPk.size, 23);
    assert.deepEqual(readReport(httpOf(jr)[0]).content, {});
    assert.equal(fx.txLines().length, 2);
  } finally {
    exit = await fx?.stop();
    await up.close();
  }
  assert.equal(exit.stderr, '');
});

// ---------------------------------------------------------------------------
// HTTPS: the server's chain and host name are checked against the trusted
// authorities that SSL_CERT_FILE names.

function haveOpenssl() {
  try {
    execFileSync('openssl', ['version'], { stdio: 'ignore', timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

function openssl(dir, args) {
  execFileSync('openssl', args, { cwd: dir, stdio: 'pipe', timeout: 20000 });
}

// A key and a certificate for `host`, signed by `ca` (a prefix of files in
// dir); the authority itself when `ca` is absent.
function makeCert(dir, name, { host, ca }) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', `${name}.key`];
  if (!ca) {
    openssl(dir, ['req', '-x509', ...ec, '-out', `${name}.pem`, '-days', '2', '-subj', `/CN=${name}`]);
  } else {
    fs.writeFileSync(path.join(dir, `${name}.ext`), `subjectAltName=DNS:${host}\n`);
    openssl(dir, ['req', ...ec, '-out', `${name}.csr`, '-subj', `/CN=${host}`]);
    openssl(dir, ['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`,
      '-CAcreateserial', '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`]);
  }
  return { key: fs.readFileSync(path.join(dir, `${name}.key`)), cert: fs.readFileSync(path.join(dir, `${name}.pem`)) };
}

test('uploads over HTTPS verify the server certificate and its host name', { skip: !haveOpenssl() && 'no openssl' }, async () => {
  const pki = tempDir();
  makeCert(pki, 'ca', {});
  makeCert(pki, 'rogue-ca', {});
  const good = makeCert(pki, 'good', { host: 'localhost', ca: 'ca' });
  const otherHost = makeCert(pki, 'other-host', { host: 'other.invalid', ca: 'ca' });
  const untrusted = makeCert(pki, 'untrusted', { host: 'localhost', ca: 'rogue-ca' });

  const up = await startUpstream(good);
  const url = `https://localhost:${up.httpPort}/up`;
  // The failure line names the reason: the certificate's verification.
  const failed = (l) => l.startsWith(`POST to ${url} failed: `) && /certificate verify failed/.test(l);
  let fx;
  let exit;
  try {
    fx = await startFixture({ httpUrl: url, udpPort: up.udpPort, env: { SSL_CERT_FILE: path.join(pki, 'ca.pem') } });
    const frame = Buffer.from('A1B2C3D4E5F601', 'hex');
    fx.inject(frame);
    await waitFor(() => up.uploads.length === 1, 10000, 'HTTPS upload');
    const report = readReport(up.uploads[0]);
    assert.equal(report.payload, hex(frame));
    assert.ok(!fx.lines().some(failed));

    // The same URL served with a certificate that does not hold: the upload
    // fails and says so; the packet still goes out over UDP.
    for (const [creds, payload] of [[otherHost, 'A1B2C3D4E5F602'], [untrusted, 'A1B2C3D4E5F603']]) {
      up.server.setSecureContext(creds);
      up.server.closeAllConnections();
      const before = fx.lines().filter(failed).length;
      fx.inject(Buffer.from(payload, 'hex'));
      await waitFor(() => fx.lines().filter(failed).length === before + 1, 10000, 'failure line');
      assert.ok(up.datagrams.some((d) => d.msg.subarray(12).toString('latin1').includes(Buffer.from(payload, 'hex').toString('base64'))));
    }
    assert.equal(up.uploads.length, 1);
  } finally {
    exit = await fx?.stop();
    await up.close();
  }
  assert.equal(exit.stderr, '');
});
