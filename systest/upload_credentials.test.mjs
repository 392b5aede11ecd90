// An upload URL with user info, on the real binary: the credentials go to the
// upload server as Basic authorization, and no log line shows them, neither
// the forward list of a start or a reload, nor a packet's upload line, nor a
// failure line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freeTcpPort, waitFor } from './lib.mjs';
import { GATEWAY_ID, startFixture, startHttpSink } from './lorawan-ref/gateway.mjs';

const TS = String.raw`\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z`;

test('upload credentials go as Basic authorization and never into the log', { timeout: 60000 }, async () => {
  const sink = await startHttpSink();
  const closedPort = await freeTcpPort();
  const withSecret = (port) => `http://gw-up:s3cr%40t@127.0.0.1:${port}/up`;
  const shown = (port) => `http://***@127.0.0.1:${port}/up`;
  const fx = await startFixture({ gateway: { http_url: withSecret(sink.port) } });
  let exit;
  try {
    fx.inject(Buffer.from('E07701', 'hex'));
    await waitFor(() => sink.uploads.length === 1, 10000, 'the upload');
    assert.equal(sink.uploads[0].headers.authorization, `Basic ${Buffer.from('gw-up:s3cr@t').toString('base64')}`);

    // Moved to a port where nobody listens: a reload, then a failed upload.
    const auth = await fx.login();
    const patched = await fx.api({
      path: 'forwarder-config/patch', auth, input: { gateway_conf: { http_url: withSecret(closedPort) } },
    });
    assert.equal(patched.status, 200, JSON.stringify(patched.body));
    fx.inject(Buffer.from('E07702', 'hex'));
    await fx.waitLine(new RegExp(`^POST to http://\\*\\*\\*@127\\.0\\.0\\.1:${closedPort}/up failed: `),
      'the failure line', 10000);

    const lines = fx.lines();
    for (const expected of [`forward to POST ${shown(sink.port)} id=${GATEWAY_ID}`,
      `forward to POST ${shown(closedPort)} id=${GATEWAY_ID}`]) {
      assert.ok(lines.includes(expected), `${expected}\n${lines.join('\n')}`);
    }
    const uploadLine = (port) => new RegExp(`^${TS} POST to http://\\*\\*\\*@127\\.0\\.0\\.1:${port}/up$`);
    assert.ok(lines.some((l) => uploadLine(sink.port).test(l)), lines.join('\n'));
    assert.ok(lines.some((l) => uploadLine(closedPort).test(l)), lines.join('\n'));
  } finally {
    exit = await fx.stop();
    await sink.close();
  }
  for (const out of [exit.stdout, exit.stderr]) {
    assert.ok(!/s3cr|gw-up/.test(out), out);
  }
});
