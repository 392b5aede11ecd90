// Helpers for the system tests: they start the real binary, each gateway on
// ports picked free at run time, and end what they started even when a test
// is cut short.
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BUILD = process.env.VELMAROND_BUILD || path.resolve(import.meta.dirname ?? '.', '../build');
export const BINARY = path.join(BUILD, 'velmarond');
export const SIM_DIR = path.join(BUILD, 'sim');
// A program built for another machine (scripts/cross.sh) runs under this
// emulator (qemu-user), named by VELMAROND_EMULATOR.
const EMULATOR = process.env.VELMAROND_EMULATOR || '';
export const SAMPLE_CONF = path.resolve(import.meta.dirname ?? '.', '../conf/sample_conf.json');

// The fixed ports of the sample configuration: the console's web service
// (also the program's default) and the UDP forward's network server. A
// gateway left running by scripts/run.sh holds the first.
export const FIXED_WEB_PORT = 9992;
export const FIXED_UDP_PORT = 1700;

// A fresh directory, removed when this test file's process ends.
const tempDirs = [];
export function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-sys-'));
  tempDirs.push(dir);
  return dir;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export async function freeTcpPort() {
  const srv = net.createServer();
  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', resolve);
  });
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
export async function freeUdpPort() {
  const sock = dgram.createSocket('udp4');
  await new Promise((resolve, reject) => {
    sock.once('error', reject);
    sock.bind(0, '127.0.0.1', resolve);
  });
  const { port } = sock.address();
  await new Promise((r) => sock.close(r));
  return port;
}

// The same, for startGateway, which must stay synchronous: a short-lived
// node process binds both and reports them.
function freePortsSync() {
  const script = `const net = require('node:net'), dgram = require('node:dgram');
const s = net.createServer().listen(0, '127.0.0.1', () => {
  const u = dgram.createSocket('udp4');
  u.bind(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ tcp: s.address().port, udp: u.address().port }));
    process.exit(0);
  });
});`;
  return JSON.parse(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 10000 }));
}

// The configuration's JSON without its comments and trailing commas, which
// the program accepts; strings are left as they are.
function strictJson(text) {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === '/' && text[i + 1] === '/') {
      while (i < text.length && text[i] !== '\n') i++;
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? text.length : end + 1;
    } else {
      out += c;
    }
  }
  return out.replace(/,(\s*[}\]])/g, '$1');
}

// Where a gateway configuration's web service listens, or null when `text`
// is not a gateway configuration.
function webListenOf(text) {
  let conf;
  try {
    conf = JSON.parse(strictJson(text));
  } catch {
    return null;
  }
  if (conf === null || typeof conf !== 'object' || Array.isArray(conf)) return null;
  if (!('SX1301_conf' in conf) && !('gateway_conf' in conf)) return null;
  const gw = conf.gateway_conf !== null && typeof conf.gateway_conf === 'object' ? conf.gateway_conf : {};
  return {
    listen: typeof gw.listen === 'string' ? gw.listen : '127.0.0.1',
    port: Number.isInteger(gw.port) ? gw.port : FIXED_WEB_PORT,
    hasGatewayConf: 'gateway_conf' in conf,
    hasPort: 'port' in gw,
    udpPorts: [gw.serv_port_up, gw.serv_port_down],
  };
}

// Moves a configuration file in a temporary directory off the sample's
// fixed ports: the web service to a free TCP port, the UDP forward to a
// free UDP port; the rest of the text (comments included) stays. Files
// elsewhere are never written. Gives the web service's {listen, port}, or
// null when the file is not a gateway configuration.
export function isolatePorts(confPath) {
  let text;
  try {
    text = fs.readFileSync(confPath, 'utf8');
  } catch {
    return null;
  }
  const web = webListenOf(text);
  if (!web) return null;
  const inTemp = fs.realpathSync(confPath).startsWith(fs.realpathSync(os.tmpdir()) + path.sep);
  const fixedWeb = web.port === FIXED_WEB_PORT;
  const fixedUdp = web.udpPorts.includes(FIXED_UDP_PORT);
  if (!inTemp || (!fixedWeb && !fixedUdp)) return { listen: web.listen, port: web.port };

  const free = freePortsSync();
  let out = text;
  if (fixedUdp) out = out.replace(/("serv_port_(?:up|down)"\s*:\s*)1700\b/g, `$1${free.udp}`);
  if (fixedWeb) {
    if (web.hasPort) out = out.replace(/("port"\s*:\s*)9992\b/, `$1${free.tcp}`);
    else if (web.hasGatewayConf) out = out.replace(/("gateway_conf"\s*:\s*\{)/, `$1"port": ${free.tcp}, `);
    else out = out.replace(/\{/, `{"gateway_conf": {"port": ${free.tcp}}, `);
  }
  fs.writeFileSync(confPath, out);
  const moved = webListenOf(out);
  return { listen: moved.listen, port: moved.port };
}

// The configuration files a command line may name: the default one in cwd
// and every argument (or option value) that is an existing file.
function confCandidates(args, cwd) {
  const names = ['global_conf.json'];
  for (const a of args) names.push(a.startsWith('-') ? a.replace(/^-+[^=:]*[=:]?/, '') : a);
  return [...new Set(names.filter(Boolean).map((n) => path.resolve(cwd, n)))]
    .filter((p) => { try { return fs.statSync(p).isFile(); } catch { return false; } });
}

// Every child still running when this test file's process ends is killed,
// also when the test runner ends the process for passing its time limit:
// a test cut short never leaves a gateway behind.
const running = new Set();
function killRunning() {
  for (const child of running) child.kill('SIGKILL');
}
process.on('exit', () => {
  killRunning();
  for (const dir of tempDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch (e) {
      process.stderr.write(`could not remove ${dir}: ${e.message}\n`);
    }
  }
});
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(sig, () => {
    killRunning();
    process.kill(process.pid, sig);
  });
}

// Starts the program; collects its output. `exited` resolves with
// {code, signal, stdout, stderr}. Unless `isolate` is false, a gateway
// configuration on the sample's fixed ports (see isolatePorts) is first moved
// to free ones; `webPort` and `webUrl` tell where its web service listens
// (undefined when no configuration was found).
export function startGateway(args, { cwd = process.cwd(), env = {}, simDir = SIM_DIR, isolate = true } = {}) {
  const childEnv = { ...process.env, ...env };
  if (simDir) childEnv.LD_LIBRARY_PATH = simDir;
  else delete childEnv.LD_LIBRARY_PATH;
  let web = null;
  if (isolate) {
    for (const p of confCandidates(args, cwd)) web = isolatePorts(p) ?? web;
  }
  const [command, commandArgs] = EMULATOR ? [EMULATOR, [BINARY, ...args]] : [BINARY, args];
  const child = spawn(command, commandArgs, { cwd, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      // Let the pipes drain before reporting.
      setImmediate(() => resolve({ code, signal, ...out }));
    });
  });
  const host = !web || web.listen === '0.0.0.0' ? '127.0.0.1' : web.listen;
  return {
    child, out, exited,
    webPort: web?.port,
    webUrl: web ? `http://${host}:${web.port}` : undefined,
  };
}

// Ends a started gateway: `signal`, then SIGKILL if it has not ended within
// graceMs. Resolves with what `exited` gives.
export async function stopGateway(g, graceMs = 5000, signal = 'SIGTERM') {
  if (g.child.exitCode === null && g.child.signalCode === null) g.child.kill(signal);
  const timer = setTimeout(() => g.child.kill('SIGKILL'), graceMs);
  try {
    return await g.exited;
  } finally {
    clearTimeout(timer);
  }
}

// A JSON API request to a gateway's web service at base; gives the status
// and the parsed reply.
export async function postApi(base, body) {
  const res = await fetch(`${base}/rpc/v1`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(10000),
  });
  return { status: res.status, body: await res.json() };
}

// The resident size of a process, in KiB (0 once it has ended).
export function rssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Waits until pred() holds, checking every 20 ms, failing after timeoutMs.
export async function waitFor(pred, timeoutMs = 10000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (pred()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  if (pred()) return;
  throw new Error(`timed out waiting for ${what}`);
}

// Runs the program to its end (bounded), giving {code, signal, stdout, stderr}.
export async function runToEnd(args, opts = {}, timeoutMs = 10000) {
  const g = startGateway(args, opts);
  const timer = setTimeout(() => g.child.kill('SIGKILL'), timeoutMs);
  const r = await g.exited;
  clearTimeout(timer);
  return r;
}

// The sample configuration as an object (its comments and trailing commas
// removed).
export function readSampleConf() {
  const text = fs.readFileSync(SAMPLE_CONF, 'utf8')
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/\/\/.*$/gm, '')
    .replace(/,(\s*[}\]])/g, '$1');
  return JSON.parse(text);
}

// A gateway running `conf` in a temporary folder with the simulated radio:
// `inject` sends it a packet "from the air" (the radio parameters default to
// the simulator's: 923.2 MHz, SF10, 125 kHz, 4/5, CRC good) and `txLines`
// reads what it transmitted. Resolves once ready(stdout) holds; a gateway
// that does not get there is stopped and its output is in the error.
export async function startRadioGateway(conf, { env = {}, ready, timeoutMs = 10000 }) {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf, null, 2));
  const rxPort = await freeUdpPort();
  const txLog = path.join(dir, 'tx.jsonl');
  const g = startGateway(['start'], {
    cwd: dir,
    env: { VELMAROND_GPIO_DIR: path.join(dir, 'gpio'), LGWSIM_RX_PORT: String(rxPort), LGWSIM_TX_LOG: txLog, ...env },
  });
  const radio = dgram.createSocket('udp4');
  const fx = {
    g,
    txLog,
    lines: () => g.out.stdout.split('\n'),
    inject(payload, fields = {}) {
      const data = Buffer.from(payload).toString('hex').toUpperCase();
      radio.send(JSON.stringify({ payload: data, ...fields }), rxPort, '127.0.0.1');
    },
    txLines() {
      if (!fs.existsSync(txLog)) return [];
      // Whole lines only: the simulator may be writing the next one.
      const text = fs.readFileSync(txLog, 'utf8');
      return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    async waitLine(re, what, timeoutMs = 5000) {
      let found;
      await waitFor(() => (found = fx.lines().find((l) => re.test(l))) !== undefined, timeoutMs, what);
      return found;
    },
    async stop() {
      radio.close();
      return stopGateway(g);
    },
  };
  try {
    await waitFor(() => ready(g.out.stdout), timeoutMs, 'gateway start');
  } catch (e) {
    await fx.stop();
    throw new Error(`${e.message}\n${g.out.stdout}\n${g.out.stderr}`);
  }
  return fx;
}

// A configuration with one radio and the web service on 127.0.0.1:port.
export function webGatewayConf(port) {
  return {
    SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000 }, radio_1: {} },
    gateway_conf: { gateway_ID: 'AA555A0000000000', listen: '127.0.0.1', port },
    lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
  };
}

// A gateway on free ports serving its web service on 127.0.0.1, with the
// simulated concentrator taking packets on a UDP port; resolves once it
// listens and the concentrator has started, with {g, port, rxPort, base}.
export async function startWebGateway() {
  const dir = tempDir();
  const port = await freeTcpPort();
  const rxPort = await freeUdpPort();
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(webGatewayConf(port)));
  const g = startGateway(['start'], { cwd: dir, env: { LGWSIM_RX_PORT: String(rxPort) } });
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`) &&
      /^INFO: concentrator started$/m.test(g.out.stdout), 10000, 'start');
  } catch (e) {
    g.child.kill('SIGKILL');
    throw e;
  }
  return { g, port, rxPort, base: `http://127.0.0.1:${port}` };
}
