// The JSON API against careless and hostile callers, on the real binary:
// configuration patches the gateway could not run with, the login guard,
// an account store that cannot be opened, descriptors and log lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { BINARY, SIM_DIR, freeTcpPort, freeUdpPort, startGateway, stopGateway, tempDir, waitFor } from './lib.mjs';

const GATEWAY_ID = 'AA555A0000000000';

// One API request; localAddress picks the client's own address.
function post(port, body, localAddress = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const started = Date.now();
    const req = http.request({
      host: '127.0.0.1', port, path: '/rpc/v1', method: 'POST', localAddress, timeout: 40000,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text), ms: Date.now() - started }));
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(data);
  });
}

// The descriptors above 2 of a process that an exec would keep.
function keptOnExec(pid) {
  const kept = [];
  for (const fd of fs.readdirSync(`/proc/${pid}/fdinfo`)) {
    if (Number(fd) <= 2) continue;
    try {
      const flags = /^flags:\s*([0-7]+)/m.exec(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8'))[1];
      if ((parseInt(flags, 8) & 0o2000000) === 0) kept.push({ fd, target: fs.readlinkSync(`/proc/${pid}/fd/${fd}`) });
    } catch {
      // closed meanwhile
    }
  }
  return kept;
}

function configFor(port, gateway = {}) {
  return {
    SX1301_conf: {
      BCM_PIN: 17,
      radio_0: { enable: true, type: 'SX1257', freq: 923600000, tx_enable: true },
      radio_1: { enable: false },
    },
    gateway_conf: { gateway_ID: GATEWAY_ID, listen: '127.0.0.1', port, ...gateway },
    lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
  };
}

// A gateway in a directory of its own, started and waited for.
async function startIn(dir, port, env = {}) {
  fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
  const g = startGateway(['start'], { cwd: dir, env: { VELMAROND_GPIO_DIR: path.join(dir, 'gpio'), ...env } });
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`) &&
      /^INFO: concentrator started$/m.test(g.out.stdout), 10000, 'gateway start');
  } catch (e) {
    await stopGateway(g, 0);
    throw new Error(`${e.message}\n${g.out.stdout}\n${g.out.stderr}`);
  }
  return g;
}

async function login(port, localAddress) {
  const r = await post(port, { path: 'login/password', username: 'admin', password: 'plumx' }, localAddress);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.output.auth;
}

test('patches the gateway could not run with are refused and it still starts after each', { timeout: 120000 }, async () => {
  const dir = tempDir();
  const port = await freeTcpPort();
  const confPath = path.join(dir, 'global_conf.json');
  fs.writeFileSync(confPath, JSON.stringify(configFor(port), null, 2));
  const before = fs.readFileSync(confPath, 'utf8');
  const held = net.createServer();
  await new Promise((r) => held.listen(0, '127.0.0.1', r));
  const takenPort = held.address().port;
  const refusals = [
    [{ gateway_conf: { server_address: '127.0.0.1', serv_port_up: '1700', serv_port_down: 1700 } },
      'gateway_conf.serv_port_up must be an integer from 1 to 65535'],
    [{ gateway_conf: { server_address: '127.0.0.1', serv_port_up: 1700, serv_port_down: 1701 } },
      'gateway_conf.serv_port_down must be at most serv_port_up'],
    [{ gateway_conf: { listen: '8.8.8.8' } }, 'gateway_conf.listen must be an address of this host'],
    [{ gateway_conf: { listen: '192.0.2.1' } }, 'gateway_conf.listen must be an address of this host'],
    [{ gateway_conf: { listen: '1.2.3.4.5' } }, 'gateway_conf.listen must be an IP address or "localhost"'],
    [{ gateway_conf: { listen: 'not an address' } }, 'gateway_conf.listen must be an IP address or "localhost"'],
    [{ gateway_conf: { server_address: 'no-such-host.invalid', serv_port_up: 1700, serv_port_down: 1700 } },
      'gateway_conf.server_address must be an IP address or a host name that resolves'],
    [{ gateway_conf: { port: takenPort } }, `gateway_conf.port must be a port that can be bound on 127.0.0.1`],
    [{ SX1301_conf: { BCM_PIN: 1099511627776 } }, 'SX1301_conf.BCM_PIN must be an integer from 0 to 2047'],
    [{ SX1301_conf: { radio_0: { freq: 'abc' } } }, 'SX1301_conf.radio_0.freq must be an integer from 0 to 2147483647'],
  ];
  try {
    for (const [patch, message] of refusals) {
      const g = await startIn(dir, port);
      let stdout;
      try {
        const auth = await login(port);
        const r = await post(port, { path: 'forwarder-config/patch', auth, input: patch });
        assert.deepEqual(r, { status: 400, body: { error: { code: 23001, message } }, ms: r.ms }, JSON.stringify(patch));
        assert.equal(fs.readFileSync(confPath, 'utf8'), before, JSON.stringify(patch));
      } finally {
        ({ stdout } = await stopGateway(g));
      }
      // The check printed nothing: the radio configuration was decoded once.
      assert.equal((stdout.match(/^INFO: radio 0 enabled/gm) || []).length, 1, stdout);
    }
    // A patch it can run with is taken, and the gateway starts with it.
    const g = await startIn(dir, port);
    try {
      const auth = await login(port);
      const r = await post(port, { path: 'forwarder-config/patch', auth, input: { SX1301_conf: { BCM_PIN: 18 } } });
      assert.deepEqual(r.body, { output: { radioRestarted: true } });
    } finally {
      await stopGateway(g);
    }
    assert.equal(JSON.parse(fs.readFileSync(confPath, 'utf8')).SX1301_conf.BCM_PIN, 18);
    fs.mkdirSync(path.join(dir, 'gpio', 'gpio18'), { recursive: true });
    await stopGateway(await startIn(dir, port));
  } finally {
    held.close();
  }
});

test('guessed logins are delayed for their address only, and descriptors stay ours', { timeout: 60000 }, async () => {
  const dir = tempDir();
  const port = await freeTcpPort();
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(configFor(port)));
  const g = await startIn(dir, port);
  try {
    const token = (await post(port, { path: 'login/password', username: 'admin', password: 'plumx' }, '127.0.0.4')).body.output.auth;
    const guess = { path: 'login/password', username: 'admin', password: 'guess' };
    for (let i = 0; i < 3; i++) assert.equal((await post(port, guess)).status, 403);
    const delayed = post(port, guess);
    // Meanwhile another client logs in at once.
    await new Promise((r) => setTimeout(r, 100));
    const other = await post(port, { path: 'login/password', username: 'admin', password: 'plumx' }, '127.0.0.2');
    assert.equal(other.status, 200);
    assert.ok(other.ms < 900, `the other client waited ${other.ms} ms`);
    // A further attempt from the held-back address is refused at once, even
    // with the right password.
    const refused = await post(port, { path: 'login/password', username: 'admin', password: 'plumx' });
    assert.equal(refused.status, 429);
    assert.equal(refused.body.error.code, 25000);
    assert.match(refused.body.error.message, /^Another login from this address is under way: try again in \d+ s$/);
    assert.ok(refused.ms < 900, `the refusal took ${refused.ms} ms`);
    const late = await delayed;
    assert.deepEqual(late.body, { error: { code: 23009, message: 'Invalid password' } });
    assert.ok(late.ms >= 900, `the fourth guess was answered after ${late.ms} ms`);

    // A wrong current password is a guess of that address too: after the
    // fourth failure it waits the 2 s earned, while a clean address does not.
    const wrongCurrent = { path: 'password/update', auth: token, input: { currentPassword: 'guess', newPassword: 'x' } };
    const slowed = await post(port, wrongCurrent);
    assert.deepEqual(slowed.body, { error: { code: 24004, message: 'Password mismatch' } });
    assert.ok(slowed.ms >= 1500, `the guarded password change was answered after ${slowed.ms} ms`);
    const clean = await post(port, wrongCurrent, '127.0.0.4');
    assert.equal(clean.status, 400);
    assert.ok(clean.ms < 900, `a clean address waited ${clean.ms} ms`);

    // A request text with a line break cannot forge a log line.
    const auth = await login(port, '127.0.0.3');
    const forged = '2099-01-01T00:00:00.000000000Z recv FORGED no session';
    const added = await post(port, {
      path: 'lora-session/add', auth,
      input: { region: `X\n${forged}`, devAddr: '01020304', netId: '000013',
        nwkSKey: '000102030405060708090A0B0C0D0E0F', appSKey: '0F0E0D0C0B0A09080706050403020100' },
    }, '127.0.0.3');
    assert.equal(added.body.error.code, 23001);
    await waitFor(() => g.out.stdout.includes(`X\\n${forged}`), 5000, 'the escaped line');
    assert.ok(!g.out.stdout.split('\n').some((l) => l.startsWith('2099-')), g.out.stdout);

    // Every descriptor of the running gateway but the standard three is
    // closed on exec (those it inherited from whatever started the test
    // aside), with a websocket open and a packet forwarded.
    const feed = await new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port, path: `/ws?auth=${encodeURIComponent(auth)}`, timeout: 10000,
        headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
          'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
      });
      req.on('upgrade', (res, socket) => resolve(socket));
      req.on('response', (res) => reject(new Error(`no upgrade: ${res.statusCode}`)));
      req.on('timeout', () => req.destroy(new Error('upgrade timed out')));
      req.on('error', reject);
      req.end();
    });
    const inherited = new Set(keptOnExec(process.pid).map((fd) => fd.target));
    const leaky = keptOnExec(g.child.pid).filter((fd) => !inherited.has(fd.target));
    feed.destroy();
    assert.deepEqual(leaky, []);
  } finally {
    await stopGateway(g);
  }
});

// As root, the gateway that must not write its directory runs as nobody, who
// may not be able to enter the checkout (a clone under /root is 0700): it
// runs copies of the program and the simulated library from a directory of
// their own. Where this system cannot start a process as nobody at all, the
// test says so and is skipped.
function runnableByNobody() {
  const ids = { uid: 65534, gid: 65534 };
  const runDir = tempDir();
  fs.chmodSync(runDir, 0o755);
  const binary = path.join(runDir, 'velmarond');
  fs.copyFileSync(BINARY, binary);
  fs.copyFileSync(path.join(SIM_DIR, 'libloragw.so'), path.join(runDir, 'libloragw.so'));
  fs.chmodSync(binary, 0o755);
  fs.chmodSync(path.join(runDir, 'libloragw.so'), 0o755);
  const probe = spawnSync(binary, ['version'], { ...ids, env: { ...process.env, LD_LIBRARY_PATH: runDir }, encoding: 'utf8', timeout: 10000 });
  if (probe.error || probe.status !== 0) {
    const why = probe.error ? probe.error.message : `status ${probe.status}: ${probe.stderr.trim()}`;
    return { skip: `cannot run the program as user 65534 here (${why})` };
  }
  return { binary, simDir: runDir, ids };
}

test('the gateway forwards packets while its account store cannot be opened', { timeout: 60000 }, async (t) => {
  const dir = tempDir();
  const port = await freeTcpPort();
  const up = dgram.createSocket('udp4');
  const datagrams = [];
  up.on('message', (m) => datagrams.push(m));
  await new Promise((r) => up.bind(0, '127.0.0.1', r));
  const conf = configFor(port, { server_address: '127.0.0.1', serv_port_up: up.address().port, serv_port_down: up.address().port });
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
  fs.chmodSync(path.join(dir, 'global_conf.json'), 0o644);
  // A directory the gateway may not write: as root, the gateway runs as
  // another user for that.
  const asRoot = process.getuid() === 0;
  fs.chmodSync(dir, asRoot ? 0o755 : 0o555);
  const run = asRoot ? runnableByNobody() : { binary: BINARY, simDir: SIM_DIR, ids: {} };
  if (run.skip) {
    up.close();
    t.skip(run.skip);
    return;
  }
  const rxPort = await freeUdpPort();
  const child = spawn(run.binary, ['start'], {
    cwd: dir,
    env: { ...process.env, LD_LIBRARY_PATH: run.simDir, LGWSIM_RX_PORT: String(rxPort), VELMAROND_GPIO_DIR: '/nonexistent' },
    stdio: ['ignore', 'pipe', 'pipe'],
    ...run.ids,
  });
  let stdout = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stdout += d; });
  const radio = dgram.createSocket('udp4');
  try {
    await waitFor(() => stdout.includes(`Listening 127.0.0.1:${port}\n`) &&
      /^INFO: concentrator started$/m.test(stdout) && /^forward to udp:/m.test(stdout), 10000, `start\n${stdout}`);
    assert.match(stdout, /^account store unavailable: .+$/m);

    radio.send(JSON.stringify({ payload: 'CAFE' }), rxPort, '127.0.0.1');
    await waitFor(() => datagrams.length >= 1, 5000, 'the forwarded packet');
    assert.equal(datagrams[0][3], 0x00); // PUSH_DATA

    const r = await post(port, { path: 'login/password', username: 'admin', password: 'plumx' });
    assert.deepEqual(r.body, { error: { code: 10000, message: 'Unspecified error' } });
    assert.equal(r.status, 500);

    // Once the directory can be written, the store is opened within a few
    // seconds, created for its owner only.
    fs.chmodSync(dir, 0o777);
    await waitFor(() => stdout.includes('account store opened\n'), 15000, 'the store opened');
    await login(port);
    assert.equal(fs.statSync(path.join(dir, 'velmarond.sqlite3')).mode & 0o777, 0o600);
  } finally {
    radio.close();
    up.close();
    child.kill('SIGTERM');
  }
});
