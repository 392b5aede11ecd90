// Starts the real gateway with the simulated concentrator for the browser
// tests, on ports picked at run time, and Debian's chromium beside it.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const BUILD = process.env.VELMAROND_BUILD || path.resolve(import.meta.dirname, '../build');
export const SCREENSHOTS = path.join(BUILD, 'ui-screenshots');
export const CHROMIUM = process.env.VELMAROND_CHROMIUM || '/usr/bin/chromium';

export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A UDP socket bound to a free port; the caller closes it.
export function udpSocket() {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    sock.on('error', reject);
    sock.bind(0, '127.0.0.1', () => resolve(sock));
  });
}

export async function waitFor(pred, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export const ABP_DEVADDR = '04030201'; // frame byte order; devices print 01020304
export const OTAA_DEVADDR = '26011F01';

function configuration(port, upstreamPort, gatewayConf) {
  const radio = (freq) => ({ enable: true, type: 'SX1257', freq, rssi_offset: -166.0, tx_enable: true });
  const sx = { lorawan_public: true, clksrc: 1, radio_0: radio(923600000), radio_1: radio(924400000) };
  for (let i = 0; i < 8; i++) sx[`chan_multiSF_${i}`] = { enable: true, radio: i < 4 ? 0 : 1, if: -400000 + (i % 4) * 200000 };
  sx.tx_lut_0 = { pa_gain: 2, mix_gain: 10, rf_power: 14, dig_gain: 0 };
  return {
    SX1301_conf: sx,
    gateway_conf: {
      gateway_ID: 'AA555A0000000000', server_address: '127.0.0.1', serv_port_up: upstreamPort, serv_port_down: upstreamPort,
      http_url: '', http_method: 'POST', listen: '127.0.0.1', port, ...gatewayConf,
    },
    lorawan_conf: {
      region: 'AS_923_925',
      otaa: [{ appEui: '70B3D57ED0000001', devEui: '0004A30B001C0530', appKey: '2B7E151628AED2A6ABF7158809CF4F3C', netId: '000013', devAddr: OTAA_DEVADDR }],
      abp: [{ devAddr: ABP_DEVADDR, netId: '000013', nwkSKey: '000102030405060708090A0B0C0D0E0F', appSKey: '0F0E0D0C0B0A09080706050403020100' }],
    },
  };
}

// The gateway in a directory of its own, gatewayConf's members added to its
// gateway_conf. Returns handles to use and close.
export async function startGateway(extraEnv = {}, gatewayConf = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-ui-'));
  const port = await freeTcpPort();
  const upstream = await udpSocket(); // takes the PUSH_DATA datagrams
  const rxProbe = await udpSocket();
  const rxPort = rxProbe.address().port;
  rxProbe.close();
  fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(configuration(port, upstream.address().port, gatewayConf), null, 2));
  const txLog = path.join(dir, 'tx.jsonl');
  const env = {
    ...process.env,
    LD_LIBRARY_PATH: path.join(BUILD, 'sim'),
    LGWSIM_RX_PORT: String(rxPort),
    LGWSIM_TX_LOG: txLog,
    VELMAROND_GPIO_DIR: path.join(dir, 'gpio'),
    VELMAROND_INITIAL_USERNAME: 'admin',
    VELMAROND_INITIAL_PASSWORD: 'plumx',
    ...extraEnv,
  };
  const g = { dir, port, rxPort, txLog, upstream, base: `http://127.0.0.1:${port}`, child: null, out: '' };
  g.launch = async () => {
    g.out = '';
    const child = spawn(path.join(BUILD, 'velmarond'), ['start'], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    g.child = child;
    child.stdout.on('data', (d) => { g.out += d; });
    child.stderr.on('data', (d) => { g.out += d; });
    g.exited = new Promise((resolve) => child.on('exit', resolve));
    await waitFor(() => /^INFO: concentrator started$/m.test(g.out) && g.out.includes(`Listening 127.0.0.1:${port}\n`)
      || child.exitCode !== null, 15000, 'the gateway to start');
    if (child.exitCode !== null) throw new Error(`the gateway ended: ${g.out}`);
  };
  g.stop = async () => {
    if (g.child && g.child.exitCode === null && g.child.signalCode === null) {
      g.child.kill('SIGKILL');
      await g.exited;
    }
  };
  g.close = async () => {
    await g.stop();
    upstream.close();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  // One received packet, as the simulated concentrator takes it.
  g.inject = (packet) => new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    sock.send(JSON.stringify(packet), rxPort, '127.0.0.1', (err) => {
      sock.close();
      if (err) reject(err); else resolve();
    });
  });
  try {
    await g.launch();
  } catch (e) {
    await g.close();
    throw e;
  }
  return g;
}

// Debian's chromium with a new, empty profile (playwright passes the profile
// as --user-data-dir) and extraArgs on its command line. Returns the browser
// context and its closer. options go to the context (timezoneId,
// acceptDownloads...).
export async function startBrowser(options = {}, extraArgs = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    viewport: { width: 1280, height: 800 },
    ...options,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
  return {
    context,
    close: async () => {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
