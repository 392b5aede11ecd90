// Keep-alive request rate of the web service, run by hand. One client sends
// GET /health on one kept-alive connection, waits for each whole reply and
// sends the next, for a fixed time; the same client does the same against a
// minimal node HTTP server answering the same bytes, in the same run and
// interleaved round by round. Then, with strace on the gateway's web thread
// alone, it counts that thread's system calls for a fixed number of
// requests.
//
//   node bench/http_keepalive.mjs [seconds per round=3] [build dir=build] [rounds=3]
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const seconds = Number(process.argv[2] || 3);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[3] || path.join(root, 'build'));
const rounds = Number(process.argv[4] || 3);
const straceRequests = 2000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function waitUntil(pred, ms, what) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// One kept-alive connection: request() resolves with each whole reply.
async function connect(port) {
  const socket = net.connect(port, '127.0.0.1');
  socket.setNoDelay(true);
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  let data = Buffer.alloc(0);
  let waiting = null;
  const request = Buffer.from('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  socket.on('data', (d) => {
    data = data.length ? Buffer.concat([data, d]) : d;
    const head = data.indexOf('\r\n\r\n');
    if (head < 0) return;
    const m = /\r\ncontent-length: *(\d+)/i.exec(data.subarray(0, head).toString('latin1'));
    const end = head + 4 + (m ? Number(m[1]) : 0);
    if (data.length < end) return;
    data = data.subarray(end);
    const w = waiting;
    waiting = null;
    w?.resolve();
  });
  socket.on('error', (e) => waiting?.reject(e));
  socket.on('close', () => waiting?.reject(new Error('connection closed')));
  return {
    request: () => new Promise((resolve, reject) => {
      waiting = { resolve, reject };
      socket.write(request);
    }),
    close: () => socket.destroy(),
  };
}

async function rate(port) {
  const c = await connect(port);
  for (let i = 0; i < 200; ++i) await c.request();  // warm-up
  let n = 0;
  const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
  const start = process.hrtime.bigint();
  while (process.hrtime.bigint() < end) {
    await c.request();
    ++n;
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  c.close();
  return n / elapsed;
}

// The gateway, with the simulated concentrator, on a free port.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-http-bench-'));
fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
const gwPort = await freePort();
fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify({
  SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000 }, radio_1: { enable: false } },
  gateway_conf: { gateway_ID: 'AA555A0000000000', listen: '127.0.0.1', port: gwPort },
  lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
}));
let gwOut = '';
const gateway = spawn(path.join(build, 'velmarond'), ['start'], {
  cwd: dir,
  stdio: ['ignore', 'pipe', 'inherit'],
  env: { ...process.env, LD_LIBRARY_PATH: path.join(build, 'sim'), VELMAROND_GPIO_DIR: path.join(dir, 'gpio') },
});
gateway.stdout.on('data', (d) => { gwOut += d; });

// The reference: node's own HTTP server, in a process of its own, answering
// the same body with the same headers.
const reference = spawn(process.execPath, ['-e', `
  const body = '{"version":"1.2.0"}';
  require('node:http').createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  }).listen(0, '127.0.0.1', function () { console.log(this.address().port); });`], { stdio: ['ignore', 'pipe', 'inherit'] });
let refOut = '';
reference.stdout.on('data', (d) => { refOut += d; });

try {
  await waitUntil(() => gwOut.includes(`Listening 127.0.0.1:${gwPort}\n`), 10000, 'the gateway');
  await waitUntil(() => /^\d+\n/.test(refOut), 10000, 'the node server');
  const refPort = Number(refOut.trim());

  const ours = [];
  const theirs = [];
  for (let r = 0; r < rounds; ++r) {
    ours.push(await rate(gwPort));
    theirs.push(await rate(refPort));
  }
  const fmt = (xs) => xs.map((x) => Math.round(x)).join(', ');
  console.log(`GET /health, one kept-alive connection, ${rounds} rounds of ${seconds} s`);
  console.log(`  velmarond        ${Math.round(median(ours))} requests/s (rounds: ${fmt(ours)})`);
  console.log(`  node http        ${Math.round(median(theirs))} requests/s (rounds: ${fmt(theirs)})`);
  console.log(`  ratio            ${(median(ours) / median(theirs)).toFixed(2)}`);

  // System calls of the web thread alone, per request.
  const web = /Web thread started threadId=(\d+)/.exec(gwOut)?.[1];
  if (!web) console.log('  system calls     the web thread\'s id was not logged');
  let strace = null;
  try {
    execFileSync('strace', ['-V'], { stdio: 'ignore' });
    strace = true;
  } catch {
    console.log('  system calls     strace not found');
  }
  if (strace && web) {
    const c = await connect(gwPort);
    await c.request();
    const out = path.join(dir, 'strace.txt');
    const tracer = spawn('strace', ['-c', '-o', out, '-p', web], { stdio: ['ignore', 'ignore', 'pipe'] });
    let traceErr = '';
    tracer.stderr.on('data', (d) => { traceErr += d; });
    await waitUntil(() => /attached/i.test(traceErr) || tracer.exitCode !== null, 5000, 'strace to attach');
    await sleep(200);
    for (let i = 0; i < straceRequests; ++i) await c.request();
    tracer.kill('SIGINT');
    await new Promise((r) => tracer.once('exit', r));
    c.close();
    const table = fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : '';
    // Columns: % time, seconds, usecs/call, calls, [errors,] name.
    const calls = new Map();
    for (const line of table.split('\n')) {
      const f = line.trim().split(/\s+/);
      if (f.length >= 5 && /^\d+$/.test(f[3])) calls.set(f[f.length - 1], Number(f[3]));
    }
    const total = calls.get('total');
    if (total === undefined) {
      console.log(`  system calls     not counted (${traceErr.trim().split('\n').pop()})`);
    } else {
      const each = [...calls].filter(([name]) => name !== 'total').sort((x, y) => y[1] - x[1])
        .map(([name, n]) => `${name} ${(n / straceRequests).toFixed(1)}`).join(', ');
      console.log(`  system calls     ${(total / straceRequests).toFixed(1)} per request in the web thread, ` +
        `goal at most 6 (${straceRequests} requests; ${each})`);
    }
  }
} finally {
  gateway.kill('SIGTERM');
  reference.kill('SIGTERM');
  await Promise.all([gateway, reference].map((p) => (p.exitCode !== null ? null : new Promise((r) => p.once('exit', r)))));
  fs.rmSync(dir, { recursive: true, force: true });
}
