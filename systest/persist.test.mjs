// Sessions and frame counters across restarts of the real binary: a clean
// stop on SIGTERM, and kill -9 in the middle of traffic.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import {
  freeTcpPort, freeUdpPort, postApi, readSampleConf, startGateway, stopGateway, tempDir, waitFor,
} from './lib.mjs';
import { ABP, OTAA, downlinkHeader, hex, joinRequest, sessionFromJoinAccept, uplink } from './lorawan_device.mjs';

// The session an operator adds through the API.
const ADDED = {
  devAddr: '26011F03',
  netId: '000013',
  nwkSKey: 'A0A1A2A3A4A5A6A7A8A9AAABACADAEAF',
  appSKey: 'B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF',
};

// One gateway process in dir, on ports picked free, with the simulated
// radio: packets in through UDP, transmissions out through a log file that
// outlives the process.
// `gateway` adds to gateway_conf, `abp` replaces the personalised devices,
// `env` adds to the environment (the simulated radio's flood, say).
// `storeOpens: false` starts without waiting for the session store.
async function startInDir(dir, { gateway = {}, abp = [ABP], env = {}, storeOpens = true } = {}) {
  const port = await freeTcpPort();
  const conf = readSampleConf();
  conf.gateway_conf = { gateway_ID: 'AA555A0000000000', server_address: '', listen: '127.0.0.1', port, ...gateway };
  conf.lorawan_conf = { region: 'AS_923_925', otaa: [OTAA], abp };
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
  fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
  const rxPort = await freeUdpPort();
  const txLog = path.join(dir, 'tx.jsonl');
  const g = startGateway(['start'], {
    cwd: dir,
    env: {
      VELMAROND_GPIO_DIR: path.join(dir, 'gpio'),
      VELMAROND_INITIAL_USERNAME: 'admin',
      VELMAROND_INITIAL_PASSWORD: 'plumx',
      LGWSIM_RX_PORT: String(rxPort),
      LGWSIM_TX_LOG: txLog,
      LGWSIM_TX_BUSY_MS: '1',
      ...env,
    },
  });
  const radio = dgram.createSocket('udp4');
  const base = `http://127.0.0.1:${port}`;
  let auth;
  let radioOpen = true;
  const gw = {
    g,
    lines: () => g.out.stdout.split('\n'),
    // Traffic still on its way when the process is gone is dropped.
    inject(payload) {
      if (radioOpen) radio.send(JSON.stringify({ payload: hex(payload) }), rxPort, '127.0.0.1');
    },
    // Every transmission so far, this process's and earlier ones'.
    transmitted() {
      if (!fs.existsSync(txLog)) return [];
      const text = fs.readFileSync(txLog, 'utf8');
      return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    // The highest downlink counter on air per DevAddr.
    highestOnAir() {
      const high = {};
      for (const tx of gw.transmitted()) {
        const h = downlinkHeader(tx.payload);
        if (h) high[h.devAddr] = Math.max(high[h.devAddr] ?? -1, h.fCnt);
      }
      return high;
    },
    async api(apiPath, input) {
      return (await postApi(base, { path: apiPath, auth, input })).body;
    },
    async sessions() {
      const list = await gw.api('lora-session/list');
      return Object.fromEntries(list.output.items.map((s) => [s.devAddr, s]));
    },
    async waitLine(re, what, timeoutMs = 10000) {
      await waitFor(() => gw.lines().some((l) => re.test(l)), timeoutMs, what);
    },
    async stop(signal = 'SIGTERM') {
      if (radioOpen) radio.close();
      radioOpen = false;
      return stopGateway(g, 5000, signal);
    },
  };
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`) &&
      /^INFO: concentrator started$/m.test(g.out.stdout) &&
      (!storeOpens || /stored sessions restored/.test(g.out.stdout)),
    10000, 'gateway start');
    const login = await postApi(base, { path: 'login/password', username: 'admin', password: 'plumx' });
    auth = login.body.output.auth;
  } catch (e) {
    await gw.stop('SIGKILL');
    throw new Error(`${e.message}\n${g.out.stdout}\n${g.out.stderr}`);
  }
  return gw;
}

// Sends one uplink and waits for the line that shows it decoded.
async function uplinkDecoded(gw, session, fCnt) {
  const plain = crypto.randomBytes(3);
  gw.inject(uplink(session, fCnt, 7, plain));
  const re = new RegExp(` devAddr=${session.devAddr} .* payload\\[3\\]=${hex(plain)}$`);
  await gw.waitLine(re, `uplink ${fCnt} of ${session.devAddr} decoded`);
}

async function downlink(gw, devAddr) {
  return gw.api('lora/send', { devAddr, payload: 'CAFE' });
}

test('joined and added sessions decode uplinks after a restart, downlink counters go on above', { timeout: 90000 }, async () => {
  const dir = tempDir();
  let gw = await startInDir(dir);
  try {
    // Over the air: the join accept goes out about 5 s after the request.
    const devNonce = crypto.randomBytes(2);
    gw.inject(joinRequest(OTAA, devNonce));
    await waitFor(() => gw.transmitted().some((t) => t.size === 17), 15000, 'the join accept');
    const joined = sessionFromJoinAccept(OTAA, devNonce, gw.transmitted().find((t) => t.size === 17).payload);
    assert.equal(joined.devAddr, OTAA.devAddr);

    assert.deepEqual(await gw.api('lora-session/add', ADDED), { output: {} });
    for (const s of [joined, ADDED]) {
      await uplinkDecoded(gw, s, 1);
      await uplinkDecoded(gw, s, 2);
      for (let i = 0; i < 3; i++) assert.deepEqual(await downlink(gw, s.devAddr), { output: {} });
    }
    // A reply says the frame is queued; the radio sends it a moment later.
    await waitFor(() => gw.transmitted().filter((t) => downlinkHeader(t.payload)).length === 6, 10000,
      'the downlinks on air');
    const before = gw.highestOnAir();
    assert.deepEqual(before, { [OTAA.devAddr]: 2, [ADDED.devAddr]: 2 });

    const stopped = await gw.stop();
    assert.equal(stopped.code, 0, stopped.stderr);
    assert.equal(stopped.stdout.split('\n').filter((l) => l.startsWith('SIGTERM')).join('\n'),
      'SIGTERM: Terminated, counters saved.');
    assert.equal(stopped.stderr, '');
    const mode = fs.statSync(path.join(dir, 'velmarond-sessions.sqlite3')).mode & 0o777;
    assert.equal(mode, 0o600);

    gw = await startInDir(dir);
    assert.match(gw.g.out.stdout, /^INFO: 3 stored sessions restored$/m);
    const listed = await gw.sessions();
    assert.deepEqual(Object.keys(listed).sort(), [OTAA.devAddr, ABP.devAddr, ADDED.devAddr].sort());
    for (const s of [joined, ADDED]) {
      assert.equal(listed[s.devAddr].fCntUp, 2);
      // An uplink counter the session took before the restart is a replay now.
      const replay = uplink(s, 2, 7, Buffer.from([1]));
      gw.inject(replay);
      await gw.waitLine(new RegExp(`recv ${hex(replay)} replayed fCnt$`), `the replay of ${s.devAddr} refused`);
      await uplinkDecoded(gw, s, 3);
      assert.deepEqual(await downlink(gw, s.devAddr), { output: {} });
    }
    // The same DevNonce again is a replayed join.
    gw.inject(joinRequest(OTAA, devNonce));
    await gw.waitLine(/ DevNonce reused$/, 'the replayed join refused');

    await waitFor(() => gw.transmitted().filter((t) => downlinkHeader(t.payload)).length === 8, 10000,
      'the downlinks after the restart');
    const after = gw.transmitted().slice(-2).map((t) => downlinkHeader(t.payload));
    for (const h of after) assert.ok(h.fCnt > before[h.devAddr], `${h.devAddr}: ${h.fCnt} after ${before[h.devAddr]}`);
  } finally {
    await gw.stop();
  }
});

test('a join the session store cannot take is not answered, and stays a replay once the store works', { timeout: 90000 }, async () => {
  const dir = tempDir();
  // A directory where the store's file should be: it cannot be opened.
  const storePath = path.join(dir, 'velmarond-sessions.sqlite3');
  fs.mkdirSync(storePath);
  let gw = await startInDir(dir, { storeOpens: false });
  try {
    await gw.waitLine(/^session store unavailable: /, 'the store unavailable');
    const unanswered = crypto.randomBytes(2);
    const request = joinRequest(OTAA, unanswered);
    gw.inject(request);
    await gw.waitLine(new RegExp(`recv ${hex(request)} .* not answered: cannot store the session: session store unavailable$`),
      'the join not answered');
    fs.rmdirSync(storePath);
    await gw.waitLine(/^session store opened$/, 'the store opened', 15000);
    // A join now is answered, about 5 s after its request; the one before
    // it would have gone out first.
    const answered = crypto.randomBytes(2);
    gw.inject(joinRequest(OTAA, answered));
    await gw.waitLine(/ accept OTAA$/, 'the second join accepted');
    await waitFor(() => gw.transmitted().length > 0, 15000, 'the join accept on air');
    const accepts = gw.transmitted();
    assert.equal(accepts.length, 1);
    assert.deepEqual(sessionFromJoinAccept(OTAA, answered, accepts[0].payload).devAddr, OTAA.devAddr);

    assert.equal((await gw.stop()).code, 0);
    gw = await startInDir(dir);
    gw.inject(request);
    await gw.waitLine(new RegExp(`recv ${hex(request)} .* DevNonce reused$`), 'the unanswered request refused');
  } finally {
    await gw.stop();
  }
});

test('start removes what a rewrite of the configuration left behind', { timeout: 30000 }, async () => {
  const dir = tempDir();
  const leftovers = ['.global_conf.json.Ab12Cd', '.global_conf.json.zz99zz'];
  const others = ['.global_conf.json.toolong1', '.velmarond.sqlite3.Ab12Cd'];
  for (const name of [...leftovers, ...others]) fs.writeFileSync(path.join(dir, name), '{}');
  const gw = await startInDir(dir);
  try {
    await gw.waitLine(/^removed 2 leftover temporary files of global_conf\.json$/, 'the leftovers removed');
    for (const name of leftovers) assert.ok(!fs.existsSync(path.join(dir, name)), name);
    for (const name of others) assert.ok(fs.existsSync(path.join(dir, name)), name);
  } finally {
    await gw.stop();
  }
});

test('kill -9 in the middle of traffic loses no session and reuses no downlink counter', { timeout: 120000 }, async () => {
  const dir = tempDir();
  let gw = await startInDir(dir);
  const devAddrs = [ABP.devAddr, ADDED.devAddr, OTAA.devAddr];
  try {
    assert.deepEqual(await gw.api('lora-session/add', ADDED), { output: {} });
    gw.inject(joinRequest(OTAA, crypto.randomBytes(2)));
    await gw.waitLine(/ accept OTAA$/, 'the join accepted');
    let fCntUp = 1;
    for (let round = 0; round < 4; round++) {
      // Downlinks and uplinks without pause until the kill, which comes at
      // a moment of chance.
      let running = true;
      const traffic = (async () => {
        while (running) {
          for (const devAddr of devAddrs) {
            if (!running) break;
            await downlink(gw, devAddr).catch(() => {});
          }
          for (const s of [ABP, ADDED]) gw.inject(uplink(s, fCntUp, 7, Buffer.from([round])));
          fCntUp++;
        }
      })();
      await waitFor(() => gw.transmitted().length > 10 * (round + 1), 15000, 'traffic on air');
      await new Promise((r) => setTimeout(r, crypto.randomInt(0, 400)));
      const killed = await gw.stop('SIGKILL');
      running = false;
      await traffic;
      assert.equal(killed.signal, 'SIGKILL');
      const before = gw.highestOnAir();

      gw = await startInDir(dir);
      const listed = await gw.sessions();
      assert.deepEqual(Object.keys(listed).sort(), [...devAddrs].sort(), `round ${round}`);
      for (const devAddr of devAddrs) {
        assert.ok(listed[devAddr].fCntDn > (before[devAddr] ?? -1),
          `round ${round} ${devAddr}: next ${listed[devAddr].fCntDn} after ${before[devAddr]} on air`);
      }
    }
    // And the next frames on air do carry counters above the earlier ones.
    const before = gw.highestOnAir();
    const sent = gw.transmitted().length;
    for (const devAddr of devAddrs) assert.deepEqual(await downlink(gw, devAddr), { output: {} });
    await waitFor(() => gw.transmitted().length === sent + devAddrs.length, 10000, 'the last downlinks');
    for (const tx of gw.transmitted().slice(sent)) {
      const h = downlinkHeader(tx.payload);
      assert.ok(h.fCnt > before[h.devAddr], `${h.devAddr}: ${h.fCnt} after ${before[h.devAddr]}`);
    }
  } finally {
    await gw.stop();
  }
});

test('a device taken out of the file is gone after a restart, added and joined sessions stay', { timeout: 90000 }, async () => {
  const dir = tempDir();
  let gw = await startInDir(dir);
  try {
    assert.deepEqual(await gw.api('lora-session/add', ADDED), { output: {} });
    gw.inject(joinRequest(OTAA, crypto.randomBytes(2)));
    await gw.waitLine(/ accept OTAA$/, 'the join accepted');
    assert.equal((await gw.stop()).code, 0);

    gw = await startInDir(dir, { abp: [] });
    const dropped = `stored session devAddr=${ABP.devAddr} dropped: no longer in the configuration`;
    assert.deepEqual(gw.lines().filter((l) => l.startsWith('stored session')), [dropped]);
    assert.deepEqual(Object.keys(await gw.sessions()).sort(), [OTAA.devAddr, ADDED.devAddr].sort());
    // Its frames are no longer decoded.
    const frame = uplink(ABP, 1, 7, Buffer.from([1]));
    gw.inject(frame);
    await gw.waitLine(new RegExp(`recv ${hex(frame)}`), 'the frame received');
    assert.ok(!gw.lines().some((l) => l.includes(`devAddr=${ABP.devAddr}`) && l.includes('payload[')));
    assert.equal((await gw.stop()).code, 0);

    // Said once: nothing more is dropped at the next start.
    gw = await startInDir(dir, { abp: [] });
    assert.ok(!gw.lines().some((l) => l.startsWith('stored session')));
    assert.deepEqual(Object.keys(await gw.sessions()).sort(), [OTAA.devAddr, ADDED.devAddr].sort());
  } finally {
    await gw.stop();
  }
});

test('the session store\'s write-ahead log does not grow with restarts', { timeout: 150000 }, async () => {
  const dir = tempDir();
  // Thousands of personalised devices, all written at every start and stop.
  const abp = Array.from({ length: 3000 }, (_, i) => ({
    ...ABP, devAddr: (0x26100000 + i).toString(16).toUpperCase(),
  }));
  const wal = path.join(dir, 'velmarond-sessions.sqlite3-wal');
  const walSize = () => (fs.existsSync(wal) ? fs.statSync(wal).size : 0);
  const sizes = [];
  for (let cycle = 0; cycle < 5; cycle++) {
    const gw = await startInDir(dir, { abp });
    let stopped;
    try {
      assert.equal((await gw.sessions())[abp[2999].devAddr].fCntDn, 0);
    } finally {
      stopped = await gw.stop();
    }
    assert.equal(stopped.code, 0, stopped.stderr);
    sizes.push(walSize());
  }
  // Emptied at every clean stop.
  assert.deepEqual(sizes, [0, 0, 0, 0, 0]);

  // After a kill -9 the log left behind is emptied when the store opens
  // again: each start leaves about one start's writes, not the sum of all.
  const afterKill = [];
  let gw;
  for (let cycle = 0; cycle < 3; cycle++) {
    gw = await startInDir(dir, { abp });
    await gw.stop('SIGKILL');
    afterKill.push(walSize());
  }
  assert.ok(afterKill[0] > 0);
  for (const size of afterKill) assert.ok(size < 1.5 * afterKill[0], afterKill.join(', '));
  gw = await startInDir(dir, { abp });
  assert.equal((await gw.stop()).code, 0);
  assert.equal(walSize(), 0);
});

test('SIGTERM during a flood of received packets saves the counters and ends with status 0', { timeout: 90000 }, async () => {
  const dir = tempDir();
  const sink = dgram.createSocket('udp4');
  await new Promise((r) => sink.bind(0, '127.0.0.1', r));
  const sinkPort = sink.address().port;
  let forwarded = 0;
  sink.on('message', () => { forwarded++; });
  // The radio delivers faster than the worker forwards: received packets
  // wait for the worker, and the save must not wait behind them.
  let gw = await startInDir(dir, {
    gateway: { server_address: '127.0.0.1', serv_port_down: sinkPort, serv_port_up: sinkPort },
    env: { LGWSIM_FLOOD: '3000000', LGWSIM_FLOOD_AFTER_MS: '1500' },
  });
  try {
    await uplinkDecoded(gw, ABP, 5);
    await waitFor(() => forwarded > 20000, 60000, 'the flood under way');
    const atStop = forwarded;
    const stopped = await gw.stop();
    assert.equal(stopped.code, 0, stopped.stderr);
    assert.equal(stopped.stderr, '');
    assert.match(stopped.stdout, /^SIGTERM: Terminated, counters saved\.$/m);
    // The packets still waiting were dropped, not forwarded before the save:
    // only those already on their way went out.
    await new Promise((r) => setImmediate(r));
    assert.ok(forwarded - atStop < 1000, `${forwarded - atStop} forwarded after SIGTERM`);

    gw = await startInDir(dir);
    assert.equal((await gw.sessions())[ABP.devAddr].fCntUp, 5);
  } finally {
    await gw.stop();
    sink.close();
  }
});
