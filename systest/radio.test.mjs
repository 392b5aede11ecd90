import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { SAMPLE_CONF, freeUdpPort, runToEnd, startGateway, stopGateway as stop, tempDir, waitFor } from './lib.mjs';

// The sample configuration; startGateway moves its web service and UDP
// forward to free ports.
function gatewayDir() {
  const dir = tempDir();
  fs.copyFileSync(SAMPLE_CONF, path.join(dir, 'global_conf.json'));
  fs.mkdirSync(path.join(dir, 'gpio', 'gpio17'), { recursive: true });
  return dir;
}

test('the radio configuration is logged and the concentrator starts', async () => {
  const dir = gatewayDir();
  const g = startGateway(['start'], { cwd: dir, env: { VELMAROND_GPIO_DIR: path.join(dir, 'gpio') } });
  try {
    await waitFor(() => /^INFO: concentrator started$/m.test(g.out.stdout), 10000, 'concentrator start');
  } finally {
    await stop(g);
  }
  const lines = g.out.stdout.split('\n');
  for (const expected of [
    'INFO: lorawan_public true, clksrc 1',
    'INFO: radio 0 enabled (type SX1257, center frequency 923600000, RSSI offset -166.0, tx enabled true, tx_notch_freq 129000',
    'INFO: radio 1 enabled (type SX1257, center frequency 924400000, RSSI offset -166.0, tx enabled false, tx_notch_freq 0',
    'INFO: LoRa multi-SF channel 7 enabled, radio 1 selected, IF 200000 Hz, 125 kHz bandwidth, SF 7 to 12',
    'INFO: LoRa standard channel enabled, radio 0 selected, IF 300000 Hz, 250000 Hz bandwidth, SF 7',
    'INFO: FSK channel enabled, radio 1 selected, IF 300000 Hz, 125000 Hz bandwidth, 50000 bps datarate',
    'INFO: TX LUT[3] dig_gain=0 pa_gain=3 dac_gain=0 mix_gain=12 rf_power=27',
  ]) assert.ok(lines.includes(expected), `missing line: ${expected}`);
});

test('failed starts are retried after a reset of the concentrator', async () => {
  const dir = gatewayDir();
  const gpio = path.join(dir, 'gpio');
  const g = startGateway(['start'], { cwd: dir, env: { VELMAROND_GPIO_DIR: gpio, LGWSIM_START_FAILS: '2' } });
  try {
    await waitFor(() => /^INFO: concentrator started$/m.test(g.out.stdout), 20000, 'concentrator start');
  } finally {
    await stop(g);
  }
  const retries = g.out.stdout.split('\n').filter((l) => l === 'ERROR: failed to start concentrator. Retry in 3 seconds...');
  assert.equal(retries.length, 2);
  assert.equal(fs.readFileSync(path.join(gpio, 'export'), 'utf8').trim().split(/\s+/).pop(), '17');
  assert.ok(fs.existsSync(path.join(gpio, 'gpio17', 'value')));
});

test('without a reset line the first failed start ends the process', async () => {
  const dir = gatewayDir();
  const r = await runToEnd(['start'], { cwd: dir, env: { VELMAROND_GPIO_DIR: path.join(dir, 'nowhere'), LGWSIM_START_FAILS: '1' } }, 15000);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^Error: unhandled exception: .*nowhere\/export.* \[\w+\]$/m);
});

test('a packet from the air reaches the worker', async () => {
  const dir = gatewayDir();
  const txLog = path.join(dir, 'tx.jsonl');
  const port = await freeUdpPort();
  const client = dgram.createSocket('udp4');
  const g = startGateway(['start'], {
    cwd: dir,
    env: { VELMAROND_GPIO_DIR: path.join(dir, 'gpio'), LGWSIM_RX_PORT: String(port), LGWSIM_TX_LOG: txLog },
  });
  try {
    await waitFor(() => /^INFO: concentrator started$/m.test(g.out.stdout), 10000, 'concentrator start');
    client.send(JSON.stringify({ payload: '0102030405' }), port, '127.0.0.1');
    // The worker's own line: its time, the payload and the classification
    // (MHDR 0x01 names no LoRaWAN major version).
    await waitFor(() => /^\S+Z recv 0102030405 invalid message header$/m.test(g.out.stdout), 10000, 'the worker\'s packet line');
  } finally {
    client.close();
    await stop(g);
  }
});
