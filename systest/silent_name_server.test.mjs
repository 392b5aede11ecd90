// A name server that never answers, through the real binary: the gateway runs
// in a mount namespace of its own whose resolv.conf names a UDP server here
// that reads every query and answers none. The UDP forward's server is given
// by name; the upload server beside it is healthy. Needs root (port 53 and
// the mount) and unshare; skipped otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const TS = String.raw`\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z`;

function canIsolate() {
  if (process.getuid?.() !== 0 || process.env.VELMAROND_EMULATOR) return false;
  try {
    execFileSync('unshare', ['-m', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test('a silent name server costs only the UDP forward\'s datagrams', { timeout: 90000 }, async (t) => {
  if (!canIsolate()) {
    t.skip('needs root and unshare');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmarond-dns-'));
  // A loopback address of its own, so that no other test's server is in the way.
  const octet = () => 1 + Math.floor(Math.random() * 250);
  const nsAddress = `127.53.${octet()}.${octet()}`;
  const ns = dgram.createSocket('udp4');
  let queries = 0;
  ns.on('message', () => { queries += 1; });
  await new Promise((resolve, reject) => {
    ns.once('error', reject);
    ns.bind(53, nsAddress, resolve);
  });
  let fx;
  let sink;
  let feed;
  let exit;
  try {
    const resolv = path.join(dir, 'resolv.conf');
    fs.writeFileSync(resolv, `nameserver ${nsAddress}\n`);
    const wrapper = path.join(dir, 'isolated.sh');
    fs.writeFileSync(wrapper,
      `#!/bin/sh\nexec unshare -m sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' '${resolv}' "$@"\n`,
      { mode: 0o755 });
    // Read when the helpers load: set before they are imported.
    process.env.VELMAROND_EMULATOR = wrapper;
    const { GATEWAY_ID, hex, openFeed, startFixture, startHttpSink } = await import('./lorawan-ref/gateway.mjs');
    const { waitFor } = await import('./lib.mjs');

    sink = await startHttpSink();
    const name = 'upstream.gateway.test';
    fx = await startFixture({
      gateway: { server_address: name, serv_port_up: 1700, serv_port_down: 1700,
        http_url: `http://127.0.0.1:${sink.port}/up` },
    });
    feed = await openFeed(fx.base, await fx.login());
    const frames = Array.from({ length: 60 }, (_, i) => Buffer.from([0xE0, 0x5D, i]));
    for (const f of frames) {
      fx.inject(f);
      await new Promise((r) => setTimeout(r, 50));  // 20 packets a second for 3 s
    }
    const payloads = () => feed.messages.map((m) => JSON.parse(m).event.items[0].payload);
    // Uploads and live reports on time: within 2 s of the last packet.
    await waitFor(() => frames.every((f) => sink.uploads.some((u) => JSON.parse(u.body).payload === hex(f)))
      && frames.every((f) => payloads().includes(hex(f))), 2000, 'uploads and events');
    assert.ok(queries > 0, 'the gateway asked the silent name server');
    const lines = fx.lines();
    // The port as the fixture moved it to a free one.
    const target = `${name}:${lines.join('\n').match(/^forward to udp:\/\/upstream\.gateway\.test:(\d+) /m)[1]}`;
    const attempts = lines.filter((l) => l.match(new RegExp(`^${TS} (.*)$`))?.[1] === `UDP to ${target} id=${GATEWAY_ID}`);
    assert.equal(attempts.length, frames.length, lines.join('\n'));
    const failures = lines.filter((l) => l.match(new RegExp(`^${TS} (.*)$`))?.[1].startsWith(`UDP to ${target} failed: `));
    assert.equal(failures.length, 5, failures.join('\n'));
    assert.ok(failures.every((l) => /failed: (name not resolved yet|name look-up timed out after 3000 ms)$/.test(l)),
      failures.join('\n'));
    assert.ok(!lines.some((l) => l.includes('packet dropped')), lines.join('\n'));
  } finally {
    feed?.close();
    exit = await fx?.stop();
    await sink?.close();
    ns.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // The count of the failures held back is written at the stop.
  assert.match(exit.stdout, /^UDP to upstream\.gateway\.test:\d+ failed: 55 more like this in the last \d+ s$/m);
  assert.equal(exit.stderr, '');
});
