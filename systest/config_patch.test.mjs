// A configuration patch outside the radio's section while uplinks stream in:
// the radio keeps receiving, and every uplink reaches the UDP forward.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './lib.mjs';
import { startFixture, startUdpSink } from './lorawan-ref/gateway.mjs';

test('a patch of http_method reloads the forwards without a radio restart and loses no uplink', { timeout: 60000 }, async () => {
  const udp = await startUdpSink();
  const fx = await startFixture({
    gateway: { server_address: '127.0.0.1', serv_port_up: udp.port, serv_port_down: udp.port, http_method: 'POST' },
  });
  try {
    const auth = await fx.login();
    // 200 uplinks a second, each of its own, for a second and a half, the
    // patch sent a third of the way in.
    const sent = [];
    let reply;
    for (let i = 0; i < 300; i++) {
      const payload = Buffer.alloc(12);
      payload.writeUInt32BE(0xC0FFEE00 + i, 0);
      fx.inject(payload);
      sent.push(payload.toString('hex').toUpperCase());
      if (i === 100) reply = fx.api({ path: 'forwarder-config/patch', auth, input: { gateway_conf: { http_method: 'PUT' } } });
      await new Promise((r) => setTimeout(r, 5));
    }
    const patched = await reply;
    assert.deepEqual(patched.body, { output: { radioRestarted: false } });
    await waitFor(() => udp.payloads().length >= sent.length, 10000, 'every uplink forwarded');
    assert.deepEqual([...new Set(udp.payloads())].sort(), [...sent].sort());
    assert.ok(!/^INFO: concentrator stopped$/m.test(fx.g.out.stdout), 'the radio was not stopped');
    assert.match(fx.g.out.stdout, /^forward to udp:\/\/127\.0\.0\.1:\d+ id=AA555A0000000000$/m);
  } finally {
    await fx.stop();
    await udp.close();
  }
});
