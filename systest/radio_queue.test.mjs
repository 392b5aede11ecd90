// The radio under a full transmit queue: received packets are still
// forwarded at once and join accepts still go out on time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { freeTcpPort, freeUdpPort, postApi as post, startGateway, stopGateway, tempDir, waitFor } from './lib.mjs';

// The join request of the OTAA device below with DevNonce 5A17, MIC included.
const JOIN_REQUEST = '0070B3D57ED00000010004A30B001C05305A17FB94613F';
const OTAA = { appEui: '70B3D57ED0000001', devEui: '0004A30B001C0530', appKey: '2B7E151628AED2A6ABF7158809CF4F3C',
  netId: '000013', devAddr: '26011F01' };
const ABP = { devAddr: '01020304', netId: '000013', nwkSKey: '000102030405060708090A0B0C0D0E0F',
  appSKey: '0F0E0D0C0B0A09080706050403020100' };
const TX_BUSY_MS = 200;
const DOWNLINKS = 150;
const QUEUE_LIMIT = 16;  // the radio's transmit queue bound

test('an uplink is forwarded promptly and a join answered on time while the transmit queue is full',
  { timeout: 60000 }, async () => {
    const dir = tempDir();
    const txLog = path.join(dir, 'tx.jsonl');
    const webPort = await freeTcpPort();
    // The UDP forward's sink, and a port for the simulated radio.
    const sink = dgram.createSocket('udp4');
    await new Promise((r) => sink.bind(0, '127.0.0.1', r));
    const rxPort = await freeUdpPort();
    const forwarded = [];
    sink.on('message', (msg) => forwarded.push({ at: Date.now(), text: msg.subarray(12).toString() }));

    fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
    const conf = {
      SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000, tx_enable: true }, radio_1: {} },
      gateway_conf: { gateway_ID: 'AA555A0000000000', server_address: '127.0.0.1',
        serv_port_up: sink.address().port, serv_port_down: sink.address().port, listen: '127.0.0.1', port: webPort },
      lorawan_conf: { region: 'AS_923_925', otaa: [OTAA], abp: [ABP] },
    };
    fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
    const g = startGateway(['start'], {
      cwd: dir,
      env: { VELMAROND_GPIO_DIR: path.join(dir, 'gpio'), LGWSIM_RX_PORT: String(rxPort), LGWSIM_TX_LOG: txLog,
        LGWSIM_TX_BUSY_MS: String(TX_BUSY_MS) },
    });
    const base = `http://127.0.0.1:${webPort}`;
    const txLines = () => (fs.existsSync(txLog) ? fs.readFileSync(txLog, 'utf8').split('\n').filter(Boolean) : [])
      .map((l) => JSON.parse(l));
    const client = dgram.createSocket('udp4');
    try {
      await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${webPort}\n`) &&
        /^INFO: concentrator started$/m.test(g.out.stdout), 10000, 'start');
      const login = await post(base, { path: 'login/password', username: 'admin', password: 'plumx' });
      const auth = login.body.output.auth;

      const replies = await Promise.all(Array.from({ length: DOWNLINKS }, (_, i) =>
        post(base, { path: 'lora/send', auth, input: { devAddr: ABP.devAddr, payload: i.toString(16).padStart(4, '0') } })));

      // Both reach the radio at once, behind a queue of downlinks that takes
      // several seconds on air.
      const sentAt = Date.now();
      client.send(JSON.stringify({ payload: '40AABBCCDD0001000155667788' }), rxPort, '127.0.0.1');
      client.send(JSON.stringify({ payload: JOIN_REQUEST }), rxPort, '127.0.0.1');

      const uplinkB64 = Buffer.from('40AABBCCDD0001000155667788', 'hex').toString('base64');
      await waitFor(() => forwarded.some((f) => f.text.includes(uplinkB64)), 10000, 'the uplink at the forward');
      const uplinkDelay = forwarded.find((f) => f.text.includes(uplinkB64)).at - sentAt;
      // One transmission at most holds the receiver back.
      assert.ok(uplinkDelay < 1500, `uplink forwarded after ${uplinkDelay} ms`);

      // The join accepts: the first about 5 s after the request, the second
      // 6 s after the first, the device's two receive windows.
      const joinAccepts = () => txLines().filter((t) => t.payload.startsWith('20'));
      await waitFor(() => joinAccepts().length >= 2, 20000, 'two join accepts on air');
      const [first, second] = joinAccepts().map((t) => t.time_ms - sentAt);
      assert.ok(first >= 4500 && first < 6500, `first join accept after ${first} ms`);
      assert.ok(second >= 10500 && second < 12500, `second join accept after ${second} ms`);

      // Every downlink the queue could not take was refused: answered as a
      // failure, or logged and dropped where it was handed over one-way.
      const onAir = txLines().filter((t) => t.payload.startsWith('60')).length;
      const refused = replies.filter((r) => r.status !== 200 || r.body.error).length;
      const dropped = (g.out.stdout.match(/^ERROR: transmit queue full, packet dropped$/mg) || []).length;
      // The queue's bound, plus the few that went on air while the requests
      // were still coming in.
      assert.ok(onAir >= QUEUE_LIMIT && onAir <= 2 * QUEUE_LIMIT, `${onAir} downlinks on air`);
      assert.equal(onAir + refused + dropped, DOWNLINKS, JSON.stringify(replies.find((r) => r.status !== 200 || r.body.error) ?? replies[DOWNLINKS - 1]));
    } finally {
      client.close();
      sink.close();
      await stopGateway(g);
    }
  });
