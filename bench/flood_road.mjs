// Whole-road benchmark, run by hand; every figure is printed beside its
// reference. Each gateway runs in a temporary folder with the simulated
// concentrator, its web service on a free port and one UDP forward to a sink
// on this machine:
//  1. running: idle for a fixed time (CPU share of one core, and each
//     thread's wake-ups per second counted as context switches, which a
//     loaded machine does not blur); then the simulated concentrator delivers
//     n distinct packets as fast as they are asked for, with no websocket
//     client: packets per second until the last datagram reached the sink,
//     CPU time and context switches per thread, peak RSS; RSS 5 s after the
//     last datagram against idle RSS;
//  2. feed: the same flood with one websocket client reading the feed, whose
//     web-thread CPU is the reference for the flood with nobody listening;
//  3. requests: a request that the web thread answers by asking the worker
//     ("lora-session/list"), and GET /health, which asks no other thread,
//     each sent back to back on one kept-alive connection and with a 3 ms
//     pause before each request (median round trips, interleaved blocks);
//     then each thread's wake-ups once idle again;
//  4. start-up burst: the flood begins as the concentrator starts, while the
//     other threads are still starting; RSS 5 s after the last datagram
//     against the idle RSS of 1.
//
//   node bench/flood_road.mjs [packets=20000] [build dir=build] [idle seconds=20] [requests=1000] [runs=1234]
//
// runs picks some of the four (the start-up burst compares with the idle RSS
// of 1, or, without 1, shows RSS alone).
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { freeTcpPort, tempDir } from '../systest/lib.mjs';

const n = Number(process.argv[2] || 20000);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[3] || path.join(root, 'build'));
const idleSeconds = Number(process.argv[4] || 20);
const requests = Number(process.argv[5] || 1000);
const runs = process.argv[6] || '1234';
const settleMs = 2000;      // start-up done before a measurement begins
const afterDrainMs = 5000;
const quietMs = 1000;       // a start-up burst has drained once the sink heard nothing this long
const pauseMs = 3;          // between spaced requests
const blockSize = 100;      // requests per block; back-to-back and spaced blocks alternate
const feedClientMs = 6000;  // the feed run's flood begins this long after start; the client is in by then

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mb = (kb) => (kb / 1024).toFixed(1);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Every gateway started is killed when this script ends, however it ends.
const started = new Set();
process.on('exit', () => {
  for (const g of started) g.kill();
});
for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => process.exit(1));

// One gateway whose simulated concentrator floods `flood` packets starting
// floodAfterMs after it starts; gives its process, web port and sink counts.
async function launch({ flood, floodAfterMs }) {
  const sink = dgram.createSocket({ type: 'udp4', recvBufferSize: 16 << 20 });
  await new Promise((r) => sink.bind(0, '127.0.0.1', r));
  const port = await freeTcpPort();
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
  const conf = {
    SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000 }, radio_1: { enable: false } },
    gateway_conf: { gateway_ID: 'AA555A0000000000', server_address: '127.0.0.1', serv_port_up: sink.address().port,
      serv_port_down: sink.address().port, listen: '127.0.0.1', port },
    lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
  };
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
  const g = { port, base: `http://127.0.0.1:${port}`, received: 0, first: 0n, last: 0n };
  sink.on('message', () => {
    const now = process.hrtime.bigint();
    if (g.received === 0) g.first = now;
    g.last = now;
    g.received++;
  });
  g.child = spawn(path.join(build, 'velmarond'), ['start'], {
    cwd: dir,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, LD_LIBRARY_PATH: path.join(build, 'sim'), LGWSIM_FLOOD: String(flood),
      LGWSIM_FLOOD_AFTER_MS: String(floodAfterMs), VELMAROND_GPIO_DIR: path.join(dir, 'gpio') },
  });
  g.proc = `/proc/${g.child.pid}`;
  g.kill = () => {
    g.child.kill('SIGKILL');
    try { sink.close(); } catch { /* closed already */ }
    started.delete(g);
  };
  started.add(g);
  return g;
}

const statusKb = (g, key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`${g.proc}/status`, 'utf8'))[1]);

// The four threads in the order they were made: "main", "lora", "worker",
// "web". Read once settled, before any short-lived helper thread exists.
const names = ['main', 'lora', 'worker', 'web'];
function pinThreads(g) {
  g.tids = fs.readdirSync(`${g.proc}/task`).map(Number).sort((a, b) => a - b).slice(0, names.length);
}
function threads(g) {
  return g.tids.map((tid, i) => {
    const status = fs.readFileSync(`${g.proc}/task/${tid}/status`, 'utf8');
    const switches = Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]) +
      Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
    const cpuNs = Number(fs.readFileSync(`${g.proc}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    return { name: names[i], switches, cpuNs };
  });
}
const perThread = (a, b, fn) => a.map((x, i) => `${x.name} ${fn(x, b[i])}`).join(', ');

async function until(pred, ms, what) {
  const end = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

async function waitReady(g) {
  await until(async () => {
    try {
      return (await fetch(`${g.base}/health`, { signal: AbortSignal.timeout(1000) })).ok;
    } catch {
      return false;
    }
  }, 20000, 'the web service');
}

async function login(g) {
  const res = await fetch(`${g.base}/rpc/v1`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: 'login/password', username: 'admin', password: 'plumx' }),
    signal: AbortSignal.timeout(20000),
  });
  const body = await res.json();
  if (!body.output?.auth) throw new Error(`login failed: ${JSON.stringify(body)}`);
  return body.output.auth;
}

// A websocket client of the feed that reads everything and counts the text
// messages; resolves once the upgrade is answered.
function openFeed(g, auth) {
  const c = { messages: 0 };
  const socket = net.connect(g.port, '127.0.0.1');
  c.close = () => socket.destroy();
  let buf = Buffer.alloc(0);
  let open = false;
  return new Promise((resolve, reject) => {
    socket.on('error', reject);
    socket.on('data', (d) => {
      buf = buf.length ? Buffer.concat([buf, d]) : d;
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        if (!head.startsWith('HTTP/1.1 101')) return reject(new Error(`feed refused: ${head}`));
        open = true;
        buf = buf.subarray(end + 4);
        resolve(c);
      }
      for (;;) {
        if (buf.length < 2) break;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) break;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (buf.length < 10) break;
          len = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf.length < at + len) break;
        if ((buf[0] & 0x0f) === 1) c.messages++;
        buf = buf.subarray(at + len);
      }
    });
    socket.write(`GET /ws?auth=${encodeURIComponent(auth)} HTTP/1.1\r\nHost: 127.0.0.1:${g.port}\r\n` +
      'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
      'Sec-WebSocket-Version: 13\r\n\r\n');
  });
}

// One kept-alive HTTP connection: request(raw) resolves with the reply's
// status line and body.
function keptAlive(g) {
  const socket = net.connect(g.port, '127.0.0.1');
  socket.setNoDelay(true);
  let buf = Buffer.alloc(0);
  let waiting = null;
  socket.on('error', (e) => waiting?.reject(e));
  socket.on('data', (d) => {
    buf = buf.length ? Buffer.concat([buf, d]) : d;
    const end = buf.indexOf('\r\n\r\n');
    if (!waiting || end < 0) return;
    const head = buf.subarray(0, end).toString('latin1');
    const len = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
    if (buf.length < end + 4 + len) return;
    const body = buf.subarray(end + 4, end + 4 + len).toString();
    buf = buf.subarray(end + 4 + len);
    const w = waiting;
    waiting = null;
    w.resolve({ status: head.slice(0, head.indexOf('\r\n')), body });
  });
  return {
    request: (raw) => new Promise((resolve, reject) => {
      waiting = { resolve, reject };
      socket.write(raw);
    }),
    close: () => socket.destroy(),
  };
}

// Median round trips of one request, back to back and spaced, measured in
// alternating blocks so that a change in the machine's load hits both.
async function latency(conn, raw, expect) {
  const one = async () => {
    const t0 = process.hrtime.bigint();
    const r = await conn.request(raw);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (!r.status.startsWith('HTTP/1.1 200') || !expect(r.body)) throw new Error(`unexpected reply ${r.status} ${r.body}`);
    return ms;
  };
  for (let i = 0; i < blockSize; i++) await one();  // warm-up
  const backToBack = [];
  const spaced = [];
  for (let done = 0; done < requests; done += blockSize) {
    for (let i = 0; i < blockSize; i++) backToBack.push(await one());
    for (let i = 0; i < blockSize; i++) {
      await sleep(pauseMs);
      spaced.push(await one());
    }
  }
  return { backToBack: median(backToBack), spaced: median(spaced) };
}

// Waits until a flood has drained: every packet reached the sink, or
// neither the sink nor the worker and web threads moved for quietMs (a
// datagram the machine dropped, or packets that came before the worker
// served "newpkt" and were dropped by it; begun: the flood is known to have
// begun even if nothing reached the sink). Gives the time of the last sign
// of work.
async function awaitDrain(g, limitMs, begun = false) {
  let cpu = -1;
  let seen = -1;
  let lastWork = process.hrtime.bigint();
  await until(() => {
    const t = threads(g);
    const now = t[2].cpuNs + t[3].cpuNs;
    if (now !== cpu || g.received !== seen) {
      cpu = now;
      seen = g.received;
      lastWork = process.hrtime.bigint();
    }
    return g.received >= n || ((begun || g.received > 0) && Number(process.hrtime.bigint() - lastWork) / 1e6 >= quietMs);
  }, limitMs, 'the flood to drain');
  return g.received >= n ? g.last : lastWork;
}

const say = (line) => console.log(line);
say(`binary: ${path.join(build, 'velmarond')}; ${n} packets; ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}`);

// --- 1. running: idle, then a flood with nobody on the feed ----------------
let idleRssKb;
let quietWebMs;
if (runs.includes('1')) {
  const floodAfterMs = settleMs + idleSeconds * 1000 + 1000;
  const g = await launch({ flood: n, floodAfterMs });
  try {
    await sleep(settleMs);
    pinThreads(g);
    const before = threads(g);
    const t0 = process.hrtime.bigint();
    await sleep(idleSeconds * 1000);
    const after = threads(g);
    const idleSecs = Number(process.hrtime.bigint() - t0) / 1e9;
    idleRssKb = statusKb(g, 'VmRSS');
    const idleCpuNs = after.reduce((sum, a, i) => sum + a.cpuNs - before[i].cpuNs, 0);
    const drained = await awaitDrain(g, floodAfterMs + 120000);
    const flooded = threads(g);
    const peakKb = statusKb(g, 'VmHWM');
    await sleep(afterDrainMs - Number(process.hrtime.bigint() - drained) / 1e6);
    const drainedKb = statusKb(g, 'VmRSS');
    const secs = Number(g.last - g.first) / 1e9;
    quietWebMs = (flooded[3].cpuNs - after[3].cpuNs) / 1e6;
    say(`idle ${idleSecs.toFixed(1)} s: CPU ${(100 * idleCpuNs / 1e9 / idleSecs).toFixed(2)} % of one core`);
    say(`idle wake-ups per second: ${perThread(after, before, (a, b) => ((a.switches - b.switches) / idleSecs).toFixed(1))}` +
      ' (goal: 0 for main, worker, web; lora looks at the concentrator every 3 ms)');
    say(`flood, no websocket client: ${g.received} of ${n} packets, ${(g.received / secs).toFixed(0)} packets/s ` +
      `(first to last datagram ${secs.toFixed(3)} s)`);
    say(`flood CPU time/context switches per thread: ${perThread(flooded, after, (a, b) =>
      `${((a.cpuNs - b.cpuNs) / 1e6).toFixed(0)} ms/${a.switches - b.switches}`)}`);
    say(`RSS: idle ${mb(idleRssKb)} MB, peak ${mb(peakKb)} MB, ${afterDrainMs / 1000} s after the last datagram ` +
      `${mb(drainedKb)} MB = ${(drainedKb / idleRssKb).toFixed(2)}x idle (goal: at most 2x)`);
  } finally {
    g.kill();
  }
}

// --- 2. feed: the same flood with one websocket client ---------------------
if (runs.includes('2')) {
  const g = await launch({ flood: n, floodAfterMs: feedClientMs });
  let feed;
  try {
    await waitReady(g);
    feed = await openFeed(g, await login(g));
    await sleep(200);
    pinThreads(g);
    if (g.received > 0) throw new Error('the flood began before the feed client was in; raise feedClientMs');
    const before = threads(g);
    await awaitDrain(g, feedClientMs + 120000);
    // A client that falls a whole send queue behind is dropped by the
    // gateway; the count below says how much of the flood it got.
    for (let seen = -1, end = Date.now() + 30000; feed.messages < n && feed.messages !== seen && Date.now() < end;) {
      seen = feed.messages;
      await sleep(500);
    }
    const after = threads(g);
    const webMs = (after[3].cpuNs - before[3].cpuNs) / 1e6;
    const quiet = quietWebMs === undefined ? '' : `${quietWebMs.toFixed(0)} ms with no websocket client, `;
    say(`web thread CPU during the flood: ${quiet}${webMs.toFixed(0)} ms with one reading the feed (${feed.messages} messages)`);
  } finally {
    feed?.close();
    g.kill();
  }
}

// --- 3. requests: back to back against spaced --------------------------------
if (runs.includes('3')) {
  const g = await launch({ flood: 0, floodAfterMs: 0 });
  let conn;
  try {
    await waitReady(g);
    const auth = await login(g);
    conn = keptAlive(g);
    const body = JSON.stringify({ path: 'lora-session/list', auth });
    const list = `POST /rpc/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
    const health = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    const asks = await latency(conn, list, (b) => b === '{"output":{"items":[]}}');
    const local = await latency(conn, health, (b) => b.includes('"version"'));
    const line = (what, r) => `${what}: back to back ${r.backToBack.toFixed(3)} ms, ` +
      `${pauseMs} ms apart ${r.spaced.toFixed(3)} ms, ratio ${(r.backToBack / r.spaced).toFixed(2)}`;
    say(`p50 round trip, ${requests} requests each way, ${line('"lora-session/list" (asks the worker)', asks)} (goal: at most 1.20)`);
    say(`p50 round trip, ${line('GET /health (no other thread)', local)}`);
    await sleep(settleMs);
    pinThreads(g);
    const before = threads(g);
    const t0 = process.hrtime.bigint();
    await sleep(5000);
    const after = threads(g);
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    say(`idle wake-ups per second after the requests: ${perThread(after, before, (a, b) =>
      ((a.switches - b.switches) / secs).toFixed(1))} (goal: 0 for main, worker, web)`);
  } finally {
    conn?.close();
    g.kill();
  }
}

// --- 4. start-up burst ---------------------------------------------------------
if (runs.includes('4')) {
  const g = await launch({ flood: n, floodAfterMs: 0 });
  try {
    await until(() => fs.readdirSync(`${g.proc}/task`).length >= names.length, 10000, 'the threads');
    pinThreads(g);
    const drained = await awaitDrain(g, 120000, true);
    const peakKb = statusKb(g, 'VmHWM');
    await sleep(afterDrainMs - Number(process.hrtime.bigint() - drained) / 1e6);
    const drainedKb = statusKb(g, 'VmRSS');
    const against = idleRssKb === undefined ? ''
      : ` = ${(drainedKb / idleRssKb).toFixed(2)}x idle ${mb(idleRssKb)} MB (goal: at most 2x)`;
    const dropped = g.received < n ? ', the rest came before the worker served them' : '';
    say(`start-up burst (${g.received} of ${n} packets forwarded${dropped}): peak ${mb(peakKb)} MB, ` +
      `${afterDrainMs / 1000} s after the drain ${mb(drainedKb)} MB${against}`);
  } finally {
    g.kill();
  }
}
