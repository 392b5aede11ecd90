// Connection-crowd benchmark, run by hand: a gateway (simulated
// concentrator, web service on a free port) is held by a crowd of
// connections from many loopback addresses, each sending the start of a
// request head and nothing more. Prints the gateway's RSS idle, with the
// crowd held (and per connection), and a few seconds after the crowd has
// gone, against the bounds the README gives (12 KiB per connection; within
// twice the idle RSS afterwards); the web thread's CPU while the crowd
// connects; and the round trips of GET /health on fresh connections while
// the crowd is held.
//
//   node bench/connection_crowd.mjs [addresses=128] [per address=32] [build dir=build]
//
// The gateway keeps at most 4,096 connections waiting for a request (its
// waiting bound): a larger crowd is not held whole.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { freeTcpPort, tempDir, webGatewayConf } from '../systest/lib.mjs';

const addresses = Number(process.argv[2] || 128);
const perAddress = Number(process.argv[3] || 32);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[4] || path.join(root, 'build'));
const afterCrowdMs = 5000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const status = (pid, key) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))[1]);
const rssKiB = (pid) => status(pid, 'VmRSS');
// Nanoseconds one thread of the process has run.
const threadRunNs = (pid, tid) => Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);

function health(port) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const s = net.connect({ port, host: '127.0.0.1' });
    s.on('connect', () => s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'));
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => resolve(Number(process.hrtime.bigint() - start) / 1e6));
    setTimeout(() => s.destroy(), 10000);
  });
}

const dir = tempDir();
const port = await freeTcpPort();
fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(webGatewayConf(port)));
const g = spawn(path.join(build, 'velmarond'), ['start'], {
  cwd: dir, env: { ...process.env, LD_LIBRARY_PATH: path.join(build, 'sim') }, stdio: ['ignore', 'pipe', 'inherit'],
});
process.on('exit', () => g.kill('SIGKILL'));
let out = '';
g.stdout.on('data', (d) => { out += d; });
while (!out.includes(`Listening 127.0.0.1:${port}`)) await sleep(50);
await sleep(2000);
const idle = rssKiB(g.pid);

const sockets = [];
let connected = 0;
const webTid = Number(out.match(/Web thread started threadId=(\d+)/)[1]);
const webNs0 = threadRunNs(g.pid, webTid);
const t0 = Date.now();
for (let a = 0; a < addresses; a += 1) {
  const from = `127.1.${Math.floor(a / 250)}.${1 + (a % 250)}`;
  for (let i = 0; i < perAddress; i += 1) {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: from });
    s.on('connect', () => { connected += 1; s.write('GET /health HTTP/1.1\r\nHo'); });
    s.on('error', () => {});
    sockets.push(s);
  }
  if (a % 20 === 19) await sleep(1);
}
const wanted = addresses * perAddress;
while (fs.readdirSync(`/proc/${g.pid}/fd`).length < wanted && Date.now() - t0 < 60000) await sleep(50);
const tookMs = Date.now() - t0;
const webNs = threadRunNs(g.pid, webTid) - webNs0;
await sleep(500);
const held = rssKiB(g.pid);
const trips = [];
for (let i = 0; i < 6; i += 1) trips.push(await health(port));
for (const s of sockets) s.destroy();
await sleep(afterCrowdMs);
const after = rssKiB(g.pid);
const fds = fs.readdirSync(`/proc/${g.pid}/fd`).length;
if (process.env.SMAPS) fs.writeFileSync(process.env.SMAPS, fs.readFileSync(`/proc/${g.pid}/smaps`));

console.log(`crowd: ${wanted} connections from ${addresses} addresses, all held after ${tookMs} ms` +
  ` (web thread ${(webNs / 1e4 / tookMs).toFixed(0)} % of a core meanwhile)`);
console.log(`RSS idle ${idle} KiB, held ${held} KiB: ${((held - idle) / wanted).toFixed(1)} KiB per connection (bound 12 KiB)`);
console.log(`RSS ${afterCrowdMs / 1000} s after the crowd: ${after} KiB, ${(after / idle).toFixed(2)}x idle (bound 2x); ${fds} descriptors open`);
console.log(`/health on fresh connections with the crowd held: ${trips.map((t) => t.toFixed(1)).join(', ')} ms`);
g.kill('SIGTERM');
process.exit(0);
