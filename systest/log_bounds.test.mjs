// Log lines that API clients cause, on the real binary: a client repeating a
// bad request writes a few lines a minute, not one per request, and bytes of
// a request are escaped in the line that shows them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startFixture } from './lorawan-ref/gateway.mjs';

const TS = String.raw`\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z`;

// Sends bytes as they are and gives the status line of the answer.
function rawRequest(port, bytes) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let text = '';
    sock.setTimeout(10000, () => sock.destroy(new Error('no answer')));
    sock.on('data', (d) => { text += d.toString('latin1'); });
    sock.on('end', () => resolve(text.split('\r\n')[0]));
    sock.on('error', reject);
    sock.end(bytes);
  });
}

test('sessions refused by the hundred write five lines', { timeout: 60000 }, async () => {
  const fx = await startFixture();
  let exit;
  try {
    const auth = await fx.login();
    const input = { devAddr: '0102030', netId: '000013', nwkSKey: '00'.repeat(16), appSKey: '00'.repeat(16) };
    for (let i = 0; i < 300; i++) {
      const r = await fx.api({ path: 'lora-session/add', auth, input });
      assert.equal(r.body.error?.code, 23001, JSON.stringify(r.body));
    }
    // The worker writes in order: once a later packet's line is out, so are
    // all the lines of the requests before it.
    fx.inject(Buffer.from('E0AA01', 'hex'));
    await fx.waitLine(new RegExp(`^${TS} recv E0AA01 `), 'a later line');
    const refused = fx.lines().filter((l) => l === 'Invalid hex text length 7, expected 8');
    assert.equal(refused.length, 5, fx.lines().join('\n'));
  } finally {
    exit = await fx.stop();
  }
  assert.equal(exit.stderr, '');
});

test('a Host with C1 controls and bytes that are no UTF-8 is escaped in its line', { timeout: 60000 }, async () => {
  const fx = await startFixture();
  let exit;
  try {
    const port = new URL(fx.base).port;
    const host = Buffer.concat([Buffer.from('evil'), Buffer.from([0xC2, 0x9B]), Buffer.from('[2J"'),
      Buffer.from([0xFF]), Buffer.from('.example')]);
    const status = await rawRequest(port, Buffer.concat([Buffer.from('GET /ui HTTP/1.1\r\nHost: '), host,
      Buffer.from('\r\nConnection: close\r\n\r\n')]));
    assert.match(status, /^HTTP\/1\.1 421 /);
    await fx.waitLine(/^refused a request: host /, 'the refusal line');
    assert.ok(fx.lines().includes('refused a request: host "evil\\u009B[2J\\"\\xFF.example" is not a name of ' +
      'this gateway; allow it in "web_hosts" of gateway_conf'), fx.lines().join('\n'));
  } finally {
    exit = await fx.stop();
  }
  // Nothing of it reached the output raw.
  assert.ok(!/[\u0080-\u009f\ufffd]/.test(exit.stdout), exit.stdout);
});
