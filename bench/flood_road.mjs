// Whole-road benchmark, run by hand. The gateway starts with the simulated
// concentrator and one UDP forward (a sink on this machine):
//  1. idle: for a fixed time nothing is received; reports the process's CPU
//     share of one core and each thread's wake-ups per second (context
//     switches, a deterministic count that a loaded machine does not blur);
//  2. flood: the simulated concentrator delivers n distinct packets as fast
//     as they are asked for; every packet is classified and forwarded to the
//     sink; reports packets per second until the last datagram reached the
//     sink, and the peak RSS;
//  3. after the flood: RSS 5 s after the last datagram, against idle RSS.
//
//   node bench/flood_road.mjs [packets=20000] [build dir=build] [idle seconds=20]
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const n = Number(process.argv[2] || 20000);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[3] || path.join(root, 'build'));
const idleSeconds = Number(process.argv[4] || 20);
const settleMs = 2000;     // start-up done before the idle window opens
const afterDrainMs = 5000;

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
let first = 0n;
let last = 0n;
const done = new Promise((resolve) => {
  sink.on('message', () => {
    const now = process.hrtime.bigint();
    if (received === 0) first = now;
    last = now;
    if (++received === n) resolve();
  });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const floodAfterMs = settleMs + idleSeconds * 1000 + 1000;
const child = spawn(path.join(build, 'velmarond'), ['start'], {
  cwd: dir,
  stdio: ['ignore', 'ignore', 'inherit'],
  env: { ...process.env, LD_LIBRARY_PATH: path.join(build, 'sim'), LGWSIM_FLOOD: String(n),
    LGWSIM_FLOOD_AFTER_MS: String(floodAfterMs), VELMAROND_GPIO_DIR: path.join(dir, 'gpio') },
});
const timeout = setTimeout(() => {
  console.error(`timed out with ${received} of ${n} datagrams`);
  child.kill('SIGKILL');
  process.exit(1);
}, floodAfterMs + 120000);

const proc = `/proc/${child.pid}`;
const statusKb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(fs.readFileSync(`${proc}/status`, 'utf8'))[1]);
// Threads in the order they were made: "main", then "lora", "worker", "web".
const names = ['main', 'lora', 'worker', 'web'];
function threads() {
  const tids = fs.readdirSync(`${proc}/task`).map(Number).sort((a, b) => a - b);
  return tids.map((tid, i) => {
    const status = fs.readFileSync(`${proc}/task/${tid}/status`, 'utf8');
    const switches = Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]) +
      Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
    const cpuNs = Number(fs.readFileSync(`${proc}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    return { tid, name: names[i] ?? `thread ${tid}`, switches, cpuNs };
  });
}

await sleep(settleMs);
const before = threads();
const t0 = process.hrtime.bigint();
await sleep(idleSeconds * 1000);
const after = threads();
const idleSecs = Number(process.hrtime.bigint() - t0) / 1e9;
const idleRssKb = statusKb('VmRSS');

let idleCpuNs = 0;
const wakeups = [];
for (const a of after) {
  const b = before.find((x) => x.tid === a.tid) ?? { switches: 0, cpuNs: 0 };
  idleCpuNs += a.cpuNs - b.cpuNs;
  wakeups.push(`${a.name} ${((a.switches - b.switches) / idleSecs).toFixed(1)}`);
}

await done;
clearTimeout(timeout);
const flooded = threads();
const peakKb = statusKb('VmHWM');
await sleep(afterDrainMs);
const drainedRssKb = statusKb('VmRSS');
child.kill('SIGKILL');
sink.close();

const floodUse = flooded.map((a) => {
  const b = after.find((x) => x.tid === a.tid) ?? { switches: 0, cpuNs: 0 };
  return `${a.name} ${((a.cpuNs - b.cpuNs) / 1e6).toFixed(0)} ms/${a.switches - b.switches}`;
});
const secs = (a, b) => Number(b - a) / 1e9;
const mb = (kb) => (kb / 1024).toFixed(1);
console.log(`idle ${idleSecs.toFixed(1)} s: CPU ${(100 * idleCpuNs / 1e9 / idleSecs).toFixed(2)} % of one core`);
console.log(`idle wake-ups per second: ${wakeups.join(', ')}`);
console.log(`packets: ${n}`);
console.log(`first to last datagram: ${secs(first, last).toFixed(3)} s, ${(n / secs(first, last)).toFixed(0)} packets/s`);
console.log(`flood CPU time/context switches per thread: ${floodUse.join(', ')}`);
console.log(`RSS: idle ${mb(idleRssKb)} MB, peak ${mb(peakKb)} MB, ${afterDrainMs / 1000} s after the last datagram ${mb(drainedRssKb)} MB`);
