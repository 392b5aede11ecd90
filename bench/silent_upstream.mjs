// Descriptors and memory of the gateway against an HTTP(S) upstream that
// takes connections and never answers. Mode "steady": packets from the
// simulated radio at 2 per second for the given seconds, descriptors and RSS
// sampled every 5 s. Mode "flood": n packets as fast as the radio delivers
// them, peak RSS reported. RATE (packets per second, default 2) sets the
// steady rate.
//
//   [RATE=n] node bench/silent_upstream.mjs steady [seconds=60] [http|https|none] [build dir=build]
//   node bench/silent_upstream.mjs flood [packets=20000] [http|https] [build dir=build]
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const mode = process.argv[2] || 'steady';
const amount = Number(process.argv[3] || (mode === 'flood' ? 20000 : 60));
const scheme = process.argv[4] || 'http';
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[5] || path.join(root, 'build'));

// The silent peer: accepts and holds every connection, says nothing.
const held = [];
const peer = net.createServer((c) => { held.push(c); c.on('error', () => {}); });
await new Promise((r) => peer.listen(0, '127.0.0.1', r));
const upstream = `${scheme}://${scheme === 'https' ? 'localhost' : '127.0.0.1'}:${peer.address().port}/up`;

const rxSock = dgram.createSocket('udp4');
await new Promise((r) => rxSock.bind(0, '127.0.0.1', r));
const rxPort = rxSock.address().port;
await new Promise((r) => rxSock.close(r));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-silent-'));
fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
const conf = {
  SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000 }, radio_1: { enable: false } },
  gateway_conf: { gateway_ID: 'AA555A0000000000', http_url: scheme === 'none' ? '' : upstream, listen: '127.0.0.1', port: 0 },
  lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
};
fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
const env = { ...process.env, LD_LIBRARY_PATH: path.join(build, 'sim'), VELMAROND_GPIO_DIR: path.join(dir, 'gpio') };
if (mode === 'flood') env.LGWSIM_FLOOD = String(amount);
else env.LGWSIM_RX_PORT = String(rxPort);
const child = spawn(path.join(build, 'velmarond'), ['start'], { cwd: dir, env, stdio: ['ignore', 'pipe', 'inherit'] });
let out = '';
child.stdout.on('data', (d) => { out += d; if (out.length > 1 << 20) out = out.slice(-4096); });

const sample = () => {
  const fds = fs.readdirSync(`/proc/${child.pid}/fd`).length;
  const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1]);
  return { fds, rssMb: (rss / 1024).toFixed(1) };
};
const rate = Number(process.env.RATE || 2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
await sleep(1000);

if (mode === 'flood') {
  let peak = 0;
  const end = Date.now() + 30000;
  while (Date.now() < end) {
    const s = sample();
    peak = Math.max(peak, Number(s.rssMb));
    await sleep(100);
  }
  console.log(`${amount} packets against a silent ${scheme} upstream: peak RSS ${peak} MB, now ${JSON.stringify(sample())}`);
} else {
  const radio = dgram.createSocket('udp4');
  const start = Date.now();
  let i = 0;
  console.log(`t=0s ${JSON.stringify(sample())}`);
  while (Date.now() - start < amount * 1000) {
    const payload = Buffer.alloc(8);
    payload.writeUInt32LE(i++);
    radio.send(JSON.stringify({ payload: payload.toString('hex') }), rxPort, '127.0.0.1');
    await sleep(1000 / rate);
    if (i % (5 * rate) === 0) console.log(`t=${Math.round((Date.now() - start) / 1000)}s ${JSON.stringify(sample())}`);
  }
  radio.close();
}
child.kill('SIGTERM');
for (const c of held) c.destroy();
peer.close();
