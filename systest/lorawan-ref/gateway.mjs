// Shared by the fault and counter system tests: a gateway started in a
// temporary folder with a UDP and an HTTP upstream of the test's choosing,
// the simulated radio, the JSON API and a minimal websocket reader.
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import http from 'node:http';
import { freeTcpPort, postApi, readSampleConf, startRadioGateway } from '../lib.mjs';

export const GATEWAY_ID = 'AA555A0000000000';
export const hex = (b) => Buffer.from(b).toString('hex').toUpperCase();

// An HTTP server recording the uploads, on the given address.
export async function startHttpSink(host = '127.0.0.1') {
  const uploads = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      uploads.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { Connection: 'close' });
      res.end('ok');
    });
  });
  await new Promise((r) => server.listen(0, host, r));
  return {
    uploads,
    port: server.address().port,
    async close() {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}

// A UDP socket recording the datagrams, on the given family's loopback.
export async function startUdpSink(type = 'udp4') {
  const sock = dgram.createSocket(type);
  const datagrams = [];
  sock.on('message', (msg) => datagrams.push(msg));
  await new Promise((r) => sock.bind(0, type === 'udp6' ? '::1' : '127.0.0.1', r));
  return {
    datagrams,
    port: sock.address().port,
    // The radio payloads of the PUSH_DATA datagrams, in hex.
    payloads: () => datagrams.map((d) => hex(Buffer.from(JSON.parse(d.subarray(12).toString('latin1')).rxpk[0].data, 'base64'))),
    close: () => new Promise((r) => sock.close(r)),
  };
}

// Starts the gateway. `gateway` is merged into gateway_conf; `lorawan`
// replaces lorawan_conf.
export async function startFixture({ gateway = {}, lorawan, env = {} } = {}) {
  const conf = readSampleConf();
  const webPort = await freeTcpPort();
  conf.gateway_conf = { gateway_ID: GATEWAY_ID, server_address: '', http_url: '', listen: '127.0.0.1',
    port: webPort, ...gateway };
  if (lorawan) conf.lorawan_conf = lorawan;
  const fx = await startRadioGateway(conf, {
    env,
    ready: (out) => /^INFO: concentrator started$/m.test(out) && /^Listening /m.test(out),
  });
  const base = `http://127.0.0.1:${webPort}`;
  fx.base = base;
  fx.api = (body) => postApi(base, body);
  fx.login = async () => {
    const r = await fx.api({ path: 'login/password', username: 'admin', password: 'plumx' });
    if (r.status !== 200) throw new Error(`login failed: ${JSON.stringify(r)}`);
    return r.body.output.auth;
  };
  try {
    // The worker serves "newpkt" once it has its actions: it answers the
    // session list with an array from then on.
    const auth = await fx.login();
    const end = Date.now() + 10000;
    for (;;) {
      const r = await fx.api({ path: 'lora-session/list', auth });
      if (Array.isArray(r.body.output?.items)) break;
      if (Date.now() > end) throw new Error('the worker did not start');
      await new Promise((res) => setTimeout(res, 20));
    }
  } catch (e) {
    await fx.stop();
    throw new Error(`${e.message}\n${fx.g.out.stdout}\n${fx.g.out.stderr}`);
  }
  return fx;
}

// A websocket reader of the live feed: collects the text messages. The
// token rides along as "auth", as the console's does.
export function openFeed(base, auth) {
  const url = new URL(base);
  const key = crypto.randomBytes(16).toString('base64');
  const messages = [];
  let buf = Buffer.alloc(0);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: `/ws?auth=${encodeURIComponent(auth)}`,
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': key, 'Sec-WebSocket-Version': '13' },
      timeout: 5000,
    });
    req.on('upgrade', (res, socket, head) => {
      const onData = (d) => {
        buf = Buffer.concat([buf, d]);
        for (;;) {
          if (buf.length < 2) return;
          let len = buf[1] & 0x7f;
          let off = 2;
          if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
          if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
          if (buf.length < off + len) return;
          if ((buf[0] & 0x0f) === 1) messages.push(buf.subarray(off, off + len).toString('utf8'));
          buf = buf.subarray(off + len);
        }
      };
      socket.on('data', onData);
      socket.on('error', () => {});
      if (head.length) onData(head);
      resolve({ messages, close: () => socket.destroy() });
    });
    req.on('response', (res) => reject(new Error(`no upgrade: ${res.statusCode}`)));
    req.on('timeout', () => req.destroy(new Error('websocket upgrade timed out')));
    req.on('error', reject);
    req.end();
  });
}
