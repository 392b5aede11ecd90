// The per-client limits with IPv6 clients, on the real binary: every
// address of a /64 is one client, link-local ones included. Runs in a
// network namespace of its own, where 2001:db8::/48 is local on loopback
// (any address of it can be a client's) and fe80::1-3 are loopback's
// link-local addresses; skipped where no namespace can be made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freeTcpPort, startGateway, stopGateway, tempDir, waitFor, webGatewayConf } from './lib.mjs';

const SETUP = 'ip link set lo up && ip -6 route add local 2001:db8::/48 dev lo && ' +
  'sysctl -qw net.ipv6.ip_nonlocal_bind=1 && for a in 1 2 3; do ip -6 addr add fe80::$a/64 dev lo nodad; done';

// A raw connection from `from` to `host` that sends `text`; collects the reply.
function raw(port, host, from, text) {
  const c = { data: '', closed: false, start: Date.now() };
  c.socket = net.connect({ port, host, localAddress: from });
  c.connected = new Promise((resolve) => c.socket.on('connect', resolve));
  c.socket.on('connect', () => c.socket.write(text));
  c.socket.on('data', (d) => { c.data += d.toString('latin1'); });
  c.socket.on('error', () => {});
  c.ended = new Promise((resolve) => c.socket.on('close', () => {
    c.closed = true;
    c.took = Date.now() - c.start;
    resolve(c);
  }));
  return c;
}

const health = (port) => `GET /health HTTP/1.1\r\nHost: [::1]:${port}\r\nConnection: close\r\n\r\n`;
function login(port, password) {
  const body = JSON.stringify({ path: 'login/password', username: 'admin', password });
  return `POST /rpc/v1 HTTP/1.1\r\nHost: [::1]:${port}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`;
}

async function startIpv6Gateway() {
  const dir = tempDir();
  const port = await freeTcpPort();
  const conf = webGatewayConf(port);
  conf.gateway_conf.listen = '::';
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
  const g = startGateway(['start'], { cwd: dir, env: { LGWSIM_RX_PORT: '0' } });
  await waitFor(() => g.out.stdout.includes(`Listening :::${port}\n`), 10000, 'start');
  // The account store is open once a login succeeds.
  for (const end = Date.now() + 10000; ;) {
    const c = raw(port, '2001:db8::1', '2001:db8:0:9::1', login(port, 'plumx'));
    await c.ended;
    if (/^HTTP\/1\.1 200 /.test(c.data)) break;
    if (Date.now() > end) throw new Error(`no login: ${c.data}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return { g, port };
}

if (process.env.VELMAROND_NETNS !== '1') {
  test('IPv6 clients, in a network namespace of their own', { timeout: 170000 }, (t) => {
    // The tests inside report in text, not as a runner's child.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const r = spawnSync('unshare', ['--net', '--', 'sh', '-c', `${SETUP} && exec "$0" --test --test-force-exit "$1"`,
      process.execPath, fileURLToPath(import.meta.url)],
    { env: { ...env, VELMAROND_NETNS: '1' }, encoding: 'utf8', timeout: 160000 });
    if (r.status !== 0 && !r.stdout.includes('# Subtest')) {
      t.skip(`no network namespace with IPv6 loopback addresses: ${(r.stderr || String(r.error)).trim()}`);
      return;
    }
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /^# pass [1-9]/m, r.stdout);
    assert.match(r.stdout, /^# fail 0$/m, r.stdout);
  });
} else {
  test('33 connections from one /64 wait as from one address while another /64 is served', { timeout: 60000 },
    async () => {
      const { g, port } = await startIpv6Gateway();
      const clients = [];
      try {
        // Each address of the /64 holds one place with a head it never finishes.
        for (let i = 1; i <= 32; i += 1)
          clients.push(raw(port, '2001:db8::1', `2001:db8:0:1::${i.toString(16)}`, 'GET /health HTTP/1.1\r\nHo'));
        await Promise.all(clients.map((c) => c.connected));
        const over = raw(port, '2001:db8::1', '2001:db8:0:1:ffff::33', health(port));
        clients.push(over);
        await over.connected;
        for (const from of ['2001:db8:0:2::1', '2001:db8:0:2::2']) {
          const other = await raw(port, '2001:db8::1', from, health(port)).ended;
          assert.match(other.data, /^HTTP\/1\.1 200 OK\r\n/);
        }
        assert.equal(over.data, '');
        // A place of its /64 comes free: its turn.
        clients[0].socket.destroy();
        await waitFor(() => over.data.includes('\r\n\r\n'), 5000, 'the waiting one answered');
        assert.match(over.data, /^HTTP\/1\.1 200 OK\r\n/);
      } finally {
        for (const c of clients) c.socket.destroy();
        await stopGateway(g);
      }
    });

  test('link-local logins are counted by their /64', { timeout: 60000 }, async () => {
    const { g, port } = await startIpv6Gateway();
    try {
      for (const from of ['fe80::2%lo', 'fe80::2%lo', 'fe80::2%lo']) {
        const c = await raw(port, 'fe80::1%lo', from, login(port, 'wrong')).ended;
        assert.match(c.data, /^HTTP\/1\.1 403 /);
      }
      // Another address of the /64 inherits the delay its failures earned.
      const next = await raw(port, 'fe80::1%lo', 'fe80::3%lo', login(port, 'wrong')).ended;
      assert.match(next.data, /^HTTP\/1\.1 403 /);
      assert.ok(next.took >= 900, `answered after ${next.took} ms`);
    } finally {
      await stopGateway(g);
    }
  });
}
