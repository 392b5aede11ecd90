// The program of a cross build run here as on its board, under qemu-user
// (VELMAROND_BUILD names the build, VELMAROND_EMULATOR the emulator): the
// sample configuration on free ports, the simulated concentrator's demo
// traffic. It passes when /health answers with the version and demo packets
// arrive as PUSH_DATA at a local UDP listener. The one argument bounds each
// wait, in seconds.
import dgram from 'node:dgram';
import { freeTcpPort, readSampleConf, startRadioGateway, waitFor } from '../systest/lib.mjs';

const waitMs = Number(process.argv[2] || 60) * 1000;

// A PUSH_DATA datagram with at least one received packet: protocol version
// 2, identifier 0x00, the gateway's EUI, then {"rxpk":[...]}.
function rxpkOf(msg) {
  if (msg.length < 13 || msg[0] !== 2 || msg[3] !== 0x00) return null;
  try {
    const doc = JSON.parse(msg.subarray(12).toString('utf8'));
    return Array.isArray(doc.rxpk) && doc.rxpk.length > 0 ? doc.rxpk : null;
  } catch {
    return null;
  }
}

const upstream = dgram.createSocket('udp4');
const datagrams = [];
upstream.on('message', (msg) => datagrams.push(msg));
await new Promise((resolve, reject) => {
  upstream.once('error', reject);
  upstream.bind(0, '127.0.0.1', resolve);
});
let gateway;
try {
  const udpPort = upstream.address().port;
  const webPort = await freeTcpPort();
  const conf = readSampleConf();
  Object.assign(conf.gateway_conf, {
    server_address: '127.0.0.1', serv_port_up: udpPort, serv_port_down: udpPort,
    http_url: '', listen: '127.0.0.1', port: webPort,
  });
  gateway = await startRadioGateway(conf, {
    env: { LGWSIM_DEMO: '1' },
    ready: (out) => /^INFO: concentrator started$/m.test(out) && /^Listening /m.test(out),
    timeoutMs: waitMs,
  });

  const res = await fetch(`http://127.0.0.1:${webPort}/health`, { signal: AbortSignal.timeout(waitMs) });
  const health = await res.json();
  if (res.status !== 200 || typeof health.version !== 'string') {
    throw new Error(`/health answered ${res.status} ${JSON.stringify(health)}`);
  }
  console.log(`smoke: /health answers ${JSON.stringify(health)}`);

  await waitFor(() => datagrams.some(rxpkOf), waitMs, 'a PUSH_DATA datagram of a demo packet');
  const rxpk = rxpkOf(datagrams.find(rxpkOf));
  console.log(`smoke: demo packets forwarded, first: ${JSON.stringify(rxpk[0])}`);
} catch (e) {
  if (gateway) process.stderr.write(`${gateway.g.out.stdout}\n${gateway.g.out.stderr}\n`);
  throw e;
} finally {
  if (gateway) await gateway.stop();
  upstream.close();
}
