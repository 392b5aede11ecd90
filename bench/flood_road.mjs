// Whole-road throughput benchmark: the simulated concentrator floods the
// gateway with n distinct packets; every packet is classified and forwarded
// to one UDP forward, a sink on this machine. Reports packets per second
// until the last datagram reached the sink, and the process's peak RSS.
//
//   node bench/flood_road.mjs [packets=20000] [build dir=build]
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const n = Number(process.argv[2] || 20000);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[3] || path.join(root, 'build'));

const sink = dgram.createSocket({ type: 'udp4', recvBufferSize: 16 << 20 });
await new Promise((r) => sink.bind(0, '127.0.0.1', r));
const sinkPort = sink.address().port;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-flood-'));
fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
const conf = {
  SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000 }, radio_1: { enable: false } },
  gateway_conf: { gateway_ID: 'AA555A0000000000', server_address: '127.0.0.1', serv_port_up: sinkPort,
    serv_port_down: sinkPort, listen: '127.0.0.1', port: 0 },
  lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
};
fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));

let received = 0;
let first = 0;
let last = 0;
let peakKb = 0;
const done = new Promise((resolve) => {
  sink.on('message', () => {
    const now = process.hrtime.bigint();
    if (received === 0) first = now;
    last = now;
    if (++received === n) resolve();
  });
});

const started = process.hrtime.bigint();
const child = spawn(path.join(build, 'velmarond'), ['start'], {
  cwd: dir,
  stdio: ['ignore', 'ignore', 'inherit'],
  env: { ...process.env, LD_LIBRARY_PATH: path.join(build, 'sim'), LGWSIM_FLOOD: String(n),
    VELMAROND_GPIO_DIR: path.join(dir, 'gpio') },
});
const sampler = setInterval(() => {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'));
    if (m) peakKb = Math.max(peakKb, Number(m[1]));
  } catch { /* not started yet, or gone */ }
}, 5);
const timeout = setTimeout(() => { console.error(`timed out with ${received} of ${n} datagrams`); child.kill('SIGKILL'); process.exit(1); }, 120000);
await done;
clearTimeout(timeout);
try {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'));
  if (m) peakKb = Math.max(peakKb, Number(m[1]));
} catch { /* ignore */ }
clearInterval(sampler);
child.kill('SIGKILL');
sink.close();

const secs = (a, b) => Number(b - a) / 1e9;
console.log(`packets: ${n}`);
console.log(`first to last datagram: ${secs(first, last).toFixed(3)} s, ${(n / secs(first, last)).toFixed(0)} packets/s`);
console.log(`start to last datagram: ${secs(started, last).toFixed(3)} s, ${(n / secs(started, last)).toFixed(0)} packets/s`);
console.log(`peak RSS: ${(peakKb / 1024).toFixed(1)} MB`);
