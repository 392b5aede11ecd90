import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { freeTcpPort as freePort, postApi as post, startGateway, stopGateway, tempDir, waitFor } from './lib.mjs';

test('the web service logs in, reads the configuration and lists sessions', async () => {
  const dir = tempDir();
  const port = await freePort();
  const conf = {
    SX1301_conf: { radio_0: { enable: false }, radio_1: {} },
    gateway_conf: { gateway_ID: 'AA555A0000000000', listen: '127.0.0.1', port },
    lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
  };
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
  const g = startGateway(['start'], {
    cwd: dir,
    env: { VELMAROND_INITIAL_USERNAME: 'admin', VELMAROND_INITIAL_PASSWORD: 'plumx' },
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`), 10000, 'the Listening line');

    const bad = await post(base, { path: 'login/password', username: 'admin', password: 'wrong' });
    assert.equal(bad.status, 403);
    assert.deepEqual(bad.body, { error: { code: 23009, message: 'Invalid password' } });

    const login = await post(base, { path: 'login/password', username: 'admin', password: 'plumx', pin: 'p1' });
    assert.equal(login.status, 200);
    assert.equal(login.body.pin, 'p1');
    const auth = login.body.output.auth;
    assert.equal(typeof auth, 'string');

    const got = await post(base, { path: 'forwarder-config/get', auth });
    assert.equal(got.status, 200);
    assert.deepEqual(got.body, { output: conf });

    const noAuth = await post(base, { path: 'lora-session/list' });
    assert.equal(noAuth.status, 400);
    assert.equal(noAuth.body.error.code, 21031);

    const empty = await post(base, { path: 'lora-session/list', auth });
    assert.deepEqual(empty, { status: 200, body: { output: { items: [] } } });

    const session = {
      region: 'AS_923_925', devAddr: '01020304', netId: '000013',
      nwkSKey: '000102030405060708090A0B0C0D0E0F', appSKey: '0F0E0D0C0B0A09080706050403020100',
    };
    const added = await post(base, { path: 'lora-session/add', auth, input: session });
    assert.deepEqual(added, { status: 200, body: { output: {} } });
    const list = await post(base, { path: 'lora-session/list', auth });
    assert.deepEqual(list, {
      status: 200,
      body: { output: { items: [{ netId: '000013', devAddr: '01020304', fCntUp: 0, fCntDn: 0 }] } },
    });

    const ui = await fetch(`${base}/ui`, { signal: AbortSignal.timeout(10000) });
    assert.equal(ui.status, 200);
    assert.match(ui.headers.get('content-type'), /^text\/html/);
    assert.match(await ui.text(), /login\/password|<form id="login-form"[ >]/);

    const root = await fetch(`${base}/somewhere`, { redirect: 'manual', signal: AbortSignal.timeout(10000) });
    assert.equal(root.status, 302);
    assert.equal(root.headers.get('location'), '/ui');
  } finally {
    await stopGateway(g);
  }
  const r = await g.exited;
  assert.equal(r.code, 0);
  assert.ok(fs.existsSync(path.join(dir, 'velmarond.sqlite3')));
});

test('a downlink sent through the API reaches the radio for a known session only', async () => {
  const dir = tempDir();
  const port = await freePort();
  const txLog = path.join(dir, 'tx.jsonl');
  const conf = {
    SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000, tx_enable: true }, radio_1: {} },
    gateway_conf: { gateway_ID: 'AA555A0000000000', listen: '127.0.0.1', port },
    lorawan_conf: {
      region: 'AS_923_925', otaa: [],
      abp: [{ devAddr: '01020304', netId: '000013', nwkSKey: '000102030405060708090A0B0C0D0E0F',
        appSKey: '0F0E0D0C0B0A09080706050403020100' }],
    },
  };
  fs.writeFileSync(path.join(dir, 'global_conf.json'), JSON.stringify(conf));
  const g = startGateway(['start'], { cwd: dir, env: { LGWSIM_TX_LOG: txLog } });
  const base = `http://127.0.0.1:${port}`;
  const txLines = () => (fs.existsSync(txLog) ? fs.readFileSync(txLog, 'utf8').split('\n').filter(Boolean) : []);
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`) &&
      /^INFO: concentrator started$/m.test(g.out.stdout), 10000, 'start');
    const login = await post(base, { path: 'login/password', username: 'admin', password: 'plumx' });
    const auth = login.body.output.auth;

    // A DevAddr without a session cannot be sent to: a failure reply.
    const unknown = await post(base, { path: 'lora/send', auth, input: { devAddr: '0A0B0C0D', payload: 'CAFE' } });
    assert.equal(unknown.status, 200);
    assert.equal(unknown.body.error.code, 22000);

    const sent = await post(base, { path: 'lora/send', auth, input: { devAddr: '01020304', payload: 'CAFE' } });
    assert.deepEqual(sent, { status: 200, body: { output: {} } });
    await waitFor(() => txLines().length >= 1, 10000, 'the downlink in the transmit log');
    const tx = JSON.parse(txLines()[0]);
    // MHDR 0x60 (unconfirmed data down), the DevAddr, FCtrl 0, FCnt 0, FPort 165,
    // two encrypted bytes and the MIC.
    assert.match(tx.payload, /^6001020304000000A5[0-9A-F]{12}$/i);
    assert.equal(tx.size, 15);
    assert.equal(tx.freq_hz, 923200000);

    const list = await post(base, { path: 'lora-session/list', auth });
    assert.deepEqual(list.body.output.items, [{ netId: '000013', devAddr: '01020304', fCntUp: 0, fCntDn: 1 }]);
    // Only the known session's downlink was transmitted.
    assert.equal(txLines().length, 1);
  } finally {
    await stopGateway(g);
  }
  await g.exited;
});

test('a configuration patch rewrites the file, then reloads, and restarts the radio when its section changed', async () => {
  const dir = tempDir();
  const port = await freePort();
  const confPath = path.join(dir, 'global_conf.json');
  const conf = {
    SX1301_conf: { radio_0: { enable: true, type: 'SX1257', freq: 923600000 }, radio_1: {} },
    gateway_conf: { gateway_ID: 'AA555A0000000000', listen: '127.0.0.1', port, http_url: 'http://127.0.0.1:1/' },
    lorawan_conf: { region: 'AS_923_925', otaa: [], abp: [] },
  };
  fs.writeFileSync(confPath, `// the gateway\n${JSON.stringify(conf)}\n`);
  const g = startGateway(['start'], { cwd: dir });
  const base = `http://127.0.0.1:${port}`;
  const count = (re) => (g.out.stdout.match(re) || []).length;
  try {
    await waitFor(() => g.out.stdout.includes(`Listening 127.0.0.1:${port}\n`) &&
      count(/^INFO: concentrator started$/gm) === 1, 10000, 'start');
    const login = await post(base, { path: 'login/password', username: 'admin', password: 'plumx' });
    const auth = login.body.output.auth;

    const refused = await post(base, { path: 'forwarder-config/patch', auth, input: [1] });
    assert.equal(refused.status, 400);
    assert.equal(refused.body.error.code, 23001);
    assert.match(fs.readFileSync(confPath, 'utf8'), /^\/\/ the gateway\n/);

    const patched = await post(base, { path: 'forwarder-config/patch', auth, input: { gateway_conf: { http_url: '' } }, pin: 3 });
    assert.deepEqual(patched, { status: 200, body: { output: { radioRestarted: false }, pin: 3 } });
    const { gateway_conf: gw, ...rest } = conf;
    const { http_url: _url, ...gwRest } = gw;
    const merged = { ...rest, gateway_conf: { ...gwRest, http_url: '' } };
    const text = fs.readFileSync(confPath, 'utf8');
    assert.deepEqual(Object.keys(JSON.parse(text)), ['SX1301_conf', 'lorawan_conf', 'gateway_conf']);
    assert.deepEqual(JSON.parse(text), merged);
    assert.ok(text.startsWith('{\n  "SX1301_conf": '));
    assert.ok(!text.endsWith('\n'));

    // A change of the radio's own section restarts it: stopped and started
    // again once, this patch's restart being the first (the output pipe may
    // lag behind the answer).
    const radio = await post(base, { path: 'forwarder-config/patch', auth, input: { SX1301_conf: { clksrc: 1 } } });
    assert.deepEqual(radio.body, { output: { radioRestarted: true } });
    await waitFor(() => count(/^INFO: concentrator stopped$/gm) === 1 &&
      count(/^INFO: concentrator started$/gm) === 2, 10000, 'the restart');
    merged.SX1301_conf = { ...merged.SX1301_conf, clksrc: 1 };
    const { SX1301_conf: radioSection, ...others } = merged;
    Object.keys(merged).forEach((k) => delete merged[k]);
    Object.assign(merged, others, { SX1301_conf: radioSection });

    const got = await post(base, { path: 'forwarder-config/get', auth });
    assert.deepEqual(got.body, { output: merged });
  } finally {
    await stopGateway(g);
  }
  await g.exited;
});
