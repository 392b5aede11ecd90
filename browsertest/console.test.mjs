// The web console in Debian's chromium against the real gateway with the
// simulated concentrator: what an operator sees and does, at desktop and
// phone width. Screenshots of every view land in the build folder.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startGateway, startBrowser, waitFor, SCREENSHOTS, ABP_DEVADDR } from './gateway.mjs';

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
const VIEWS = ['overview', 'frames', 'devices', 'downlink', 'config', 'admin'];
const STEP_MS = 60000;

const le16 = (n) => (n & 0xff).toString(16).padStart(2, '0') + (n >> 8).toString(16).padStart(2, '0');
const printed = (hex) => hex.match(/../g).reverse().join('');
// An unconfirmed uplink: MHDR, DevAddr, FCtrl, FCnt, FPort, payload, MIC.
const dataUp = (devAddr, fCnt, fPort, payload) => `40${devAddr}00${le16(fCnt)}${fPort}${payload}0A0B0C0D`.toUpperCase();
const JOIN_APP_EUI = '0100000000000070'; // frame byte order
const JOIN_DEV_EUI = '30051C000BA30400';
const joinRequest = `00${JOIN_APP_EUI}${JOIN_DEV_EUI}3412A1B2C3D4`;

describe('web console', { timeout: 10 * STEP_MS }, () => {
  let gw;
  let browser;
  let page;
  const scriptErrors = [];

  const shot = async (name) => {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
  };
  const visible = (sel) => page.locator(sel).filter({ visible: true });
  const go = async (view) => {
    await page.click(`#nav a[href="#${view}"]`);
    await page.waitForSelector(`#view-${view}:not([hidden])`);
  };
  const rows = () => page.locator('#frames-rows tr');
  const shownRows = () => page.locator('#frames-rows tr:not([hidden])');

  before(async () => {
    gw = await startGateway();
    browser = await startBrowser();
    page = await browser.context.newPage();
    page.on('pageerror', (e) => scriptErrors.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      // The gateway's refusals are answers with 4xx statuses, which the
      // browser reports as failed loads; those are not script errors.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) scriptErrors.push(m.text());
    });
    page.setDefaultTimeout(15000);
  });

  after(async () => {
    if (browser) await browser.close();
    if (gw) await gw.close();
  });

  it('asks for a log-in, refuses a wrong password beside the form, then opens on the overview', async () => {
    await page.goto(`${gw.base}/ui`);
    await page.waitForSelector('#view-login:not([hidden])');
    await shot('login-desktop');
    await page.fill('#login-username', 'admin');
    await page.fill('#login-password', 'wrong');
    await page.click('#login-form button[type=submit]');
    await page.waitForSelector('#login-msg.error');
    assert.equal(await page.textContent('#login-msg'), 'Wrong user name or password');
    await page.fill('#login-password', 'plumx');
    await page.click('#login-form button[type=submit]');
    await page.waitForSelector('#view-overview:not([hidden])');
    assert.equal(new URL(page.url()).hash, '#overview');
    // Logged in with the default password: the banner asks to change it.
    assert.ok(await page.isVisible('#banner-default-pw'));
    await page.waitForSelector('#feed-badge.on');
    assert.equal(await page.textContent('#ov-feed'), 'connected');
    await waitFor(async () => (await page.textContent('#ov-gateway')).includes('AA555A0000000000'), 10000, 'the gateway identity');
    assert.match(await page.textContent('#ov-gateway'), /Version1\.2\.0/);
    assert.match(await page.textContent('#ov-forwards'), new RegExp(`UDP 127\\.0\\.0\\.1:${gw.upstream.address().port}`));
  });

  it('decodes the LoRaWAN frames that the concentrator receives and marks their CRC state', async () => {
    await go('frames');
    await gw.inject({ payload: dataUp(ABP_DEVADDR, 42, '01', 'AABB'), freq_hz: 923200000, datarate: 0x10 });
    await gw.inject({ payload: dataUp('11223344', 43, '02', 'CC'), status: 0x11, freq_hz: 923400000, datarate: 0x02 });
    await gw.inject({ payload: joinRequest, freq_hz: 923200000, datarate: 0x40 });
    await gw.inject({ payload: 'A1B2C3D4E5F6', freq_hz: 923800000, datarate: 0x08 });
    await gw.inject({ payload: 'FF00', status: 0x01, freq_hz: 923600000 });
    await waitFor(async () => (await rows().count()) === 5, 15000, 'five frames in the table');

    const good = rows().filter({ hasText: printed(ABP_DEVADDR) });
    assert.equal(await good.count(), 1);
    const cells = await good.locator('td').allTextContents();
    // Time, CRC, type, DevAddr, FCnt, FPort, MHz, modulation, SF/BW, CR, ...
    assert.deepEqual(cells.slice(1, 10), ['✓ ok', 'Unconfirmed up', printed(ABP_DEVADDR), '42', '1', '923.200', 'LoRa', 'SF10 125 kHz', '4/5']);

    const bad = rows().filter({ hasText: '44332211' });
    assert.equal(await bad.getAttribute('class'), 'crc-bad');
    assert.deepEqual((await bad.locator('td').allTextContents()).slice(1, 9), ['✗ bad', 'Unconfirmed up', '44332211', '43', '2', '923.400', 'LoRa', 'SF7 125 kHz']);

    const join = rows().filter({ hasText: 'Join request' });
    assert.match(await join.textContent(), new RegExp(`DevEUI ${printed(JOIN_DEV_EUI)}AppEUI ${printed(JOIN_APP_EUI)}`));
    const noCrc = rows().filter({ hasText: 'FF00' }).or(rows().filter({ hasText: 'Not LoRaWAN' }));
    assert.equal(await noCrc.getAttribute('class'), 'crc-none');
    assert.equal(await noCrc.locator('.crc').textContent(), 'none');
    // Six bytes at SF9: the gateway reads them as a door sensor's.
    const door = rows().filter({ hasText: 'Door sensor' });
    assert.equal(await door.count(), 1);
    assert.match(await door.locator('td.content').textContent(), /^door \d+ state \d+ [\d.]+ V v\d+$/);
    // Newest first.
    assert.equal(await rows().first().getAttribute('class'), 'crc-none');
    await shot('frames-desktop');
  });

  it('filters the frames by CRC state, type, DevAddr and frequency, and shows them again', async () => {
    await page.selectOption('#f-crc', 'bad');
    await waitFor(async () => (await shownRows().count()) === 1, 5000, 'one bad frame shown');
    assert.match(await shownRows().first().textContent(), /44332211/);
    assert.equal(await page.textContent('#frames-count'), '1 of 5 frames shown');
    await page.selectOption('#f-crc', '');
    await page.selectOption('#f-type', 'JOIN_REQUEST');
    await waitFor(async () => (await shownRows().count()) === 1, 5000, 'the join request alone');
    await page.selectOption('#f-type', '');
    await page.fill('#f-devaddr', printed(ABP_DEVADDR).toLowerCase());
    await waitFor(async () => (await shownRows().count()) === 1, 5000, 'the frames of one DevAddr');
    await page.fill('#f-devaddr', '');
    await page.selectOption('#f-freq', '923.200');
    await waitFor(async () => (await shownRows().count()) === 2, 5000, 'the frames on 923.2 MHz');
    await page.selectOption('#f-freq', '');
    await waitFor(async () => (await shownRows().count()) === 5, 5000, 'all frames again');
  });

  it('pauses and resumes the table, and shows one frame in detail', async () => {
    await page.click('#frames-pause');
    await gw.inject({ payload: dataUp(ABP_DEVADDR, 44, '01', '00'), freq_hz: 923200000 });
    await waitFor(async () => /1 new frames waiting/.test(await page.textContent('#frames-count')), 10000, 'a waiting frame');
    assert.equal(await rows().count(), 5);
    await page.click('#frames-pause');
    await waitFor(async () => (await rows().count()) === 6, 5000, 'the waiting frame shown');

    // By keyboard: the time of a frame is the button that opens it.
    await rows().filter({ hasText: '44332211' }).locator('button.link').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#frame-detail[open]');
    const detail = await page.textContent('#frame-detail');
    assert.match(detail, /CRCbad \(status 0x11\)/);
    assert.match(detail, /"status": 17/);
    assert.match(await page.textContent('#frame-detail-hex'), /^40 11 22 33 44 00 2B 00 02 CC 0A 0B 0C 0D$/);
    await shot('frame-detail-desktop');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('frame-detail').open);
  });

  it('draws the signal chart and the counts on the overview', async () => {
    await go('overview');
    await waitFor(async () => Number(await page.getAttribute('#chart-rssi', 'data-points')) >= 6, 5000, 'the RSSI chart');
    assert.ok(await page.locator('#chart-rssi path.dots.ok').count() === 1);
    assert.ok(await page.locator('#chart-rssi path.dots.bad').count() === 1);
    const box = await page.locator('#chart-snr').boundingBox();
    assert.ok(box.width > 200 && box.height > 100);
    assert.equal(await page.textContent('#ov-total'), '6');
    assert.match(await page.textContent('#ov-bad'), /^16\.7 % \(1\)$/);
    assert.match(await page.textContent('#ov-freq'), /923\.200 MHz\s*3/);
    assert.match(await page.textContent('#ov-sf'), /SF7\s*1.*SF9\s*1.*SF10\s*3.*SF12\s*1/s);
    await shot('overview-desktop');
  });

  it('decodes frame headers as the gateway does (table of payloads)', async () => {
    const cases = [
      ['', { type: 'NOT_LORAWAN', problem: 'empty payload' }],
      ['41', { type: 'NOT_LORAWAN', problem: 'unsupported major version' }],
      ['ZZ', { type: 'NOT_LORAWAN', problem: 'payload is not hex' }],
      [joinRequest, { type: 'JOIN_REQUEST', appEui: printed(JOIN_APP_EUI), devEui: printed(JOIN_DEV_EUI), devNonce: '1234', mic: 'A1B2C3D4' }],
      [joinRequest.slice(0, -2), { type: 'JOIN_REQUEST', problem: 'join request of 22 bytes, not 23' }],
      ['20' + '00'.repeat(16), { type: 'JOIN_ACCEPT' }],
      // FCtrl announces two FOpts bytes; FPort 7 follows them.
      ['80' + '01020304' + '02' + '0500' + 'AABB' + '07' + 'EE' + '0A0B0C0D', { type: 'CONFIRMED_DATA_UP', devAddr: '04030201', fCnt: 5, fOpts: 'AABB', fPort: 7, frmPayload: 'EE' }],
      // Header and MIC only: no FPort.
      ['60' + '01020304' + '00' + '0100' + '0A0B0C0D', { type: 'UNCONFIRMED_DATA_DOWN', devAddr: '04030201', fCnt: 1, fPort: undefined, mic: '0A0B0C0D' }],
      ['40010203', { type: 'UNCONFIRMED_DATA_UP', problem: 'frame header incomplete' }],
      ['40' + '01020304' + '00' + '0100' + '0A0B', { type: 'UNCONFIRMED_DATA_UP', problem: 'frame shorter than its header and MIC' }],
      ['E0', { type: 'PROPRIETARY' }],
    ];
    const got = await page.evaluate(async (payloads) => {
      const { decodeFrame } = await import('/ui/lorawan.js');
      return payloads.map((p) => decodeFrame(p));
    }, cases.map(([p]) => p));
    cases.forEach(([payload, want], i) => {
      for (const [k, v] of Object.entries(want)) assert.equal(got[i][k], v, `${payload}: ${k}`);
    });
  });

  it('adds a session after checking its fields, and deletes it after a confirmation', async () => {
    await go('devices');
    await waitFor(async () => (await page.textContent('#sessions-rows')).includes(printed(ABP_DEVADDR)), 10000, 'the configured session');
    assert.match(await page.textContent('#otaa-rows'), new RegExp(`${printed('0004A30B001C0530')}${printed('70B3D57ED0000001')}${printed('26011F01')}130000not joined`));
    await page.fill('#s-devaddr', '0102030');
    await page.fill('#s-netid', '000013');
    await page.fill('#s-nwkskey', '000102030405060708090A0B0C0D0E0F');
    await page.fill('#s-appskey', 'not hex');
    let asked = 0;
    const count = (req) => { if (req.url().endsWith('/rpc/v1') && /lora-session\/add/.test(req.postData() || '')) asked++; };
    page.on('request', count);
    await page.click('#session-form button[type=submit]');
    assert.equal(await page.textContent('#s-devaddr-err'), 'DevAddr must be 8 hex digits (0-9, A-F)');
    assert.equal(await page.textContent('#s-appskey-err'), 'AppSKey must be 32 hex digits (0-9, A-F)');
    assert.equal(await page.getAttribute('#s-devaddr', 'aria-invalid'), 'true');
    assert.equal(asked, 0, 'nothing is sent while a field is wrong');
    await page.fill('#s-devaddr', '0A0B0C0D');
    assert.equal(await page.textContent('#s-devaddr-err'), '', 'the message goes once the field is right');
    await page.fill('#s-appskey', '0F0E0D0C0B0A09080706050403020100');
    await page.click('#session-form button[type=submit]');
    await page.waitForSelector('#session-form-msg.ok');
    page.off('request', count);
    assert.equal(asked, 1);
    const added = page.locator('#sessions-rows tr', { hasText: '0A0B0C0D' });
    await added.waitFor();
    assert.deepEqual((await added.locator('td').allTextContents()).slice(0, 4), ['0A0B0C0D', '000013', '0', '0']);
    await shot('devices-desktop');

    await added.getByRole('button', { name: 'Delete session 0A0B0C0D' }).click();
    await page.waitForSelector('#confirm-dialog[open]');
    assert.match(await page.textContent('#confirm-text'), /0A0B0C0D/);
    await page.click('#confirm-no');
    assert.equal(await added.count(), 1, 'cancel keeps the session');
    await added.getByRole('button', { name: 'Delete session 0A0B0C0D' }).click();
    await page.click('#confirm-yes');
    await page.waitForSelector('#sessions-msg.ok');
    await waitFor(async () => (await added.count()) === 0, 5000, 'the session gone');
  });

  it('sends a downlink that the concentrator transmits', async () => {
    await go('downlink');
    await waitFor(async () => (await page.locator('#d-devaddr option').count()) >= 1
      && (await page.inputValue('#d-devaddr')) === ABP_DEVADDR, 5000, 'the session to choose');
    await page.fill('#d-payload', '0A0');
    await page.fill('#d-freq', '923200000');
    await page.click('#downlink-form button[type=submit]');
    assert.equal(await page.textContent('#d-payload-err'), 'Hex needs two digits per byte');
    assert.match(await page.textContent('#d-freq-err'), /MHz/);
    await page.fill('#d-payload', 'CAFE');
    await page.fill('#d-freq', '923.4');
    await page.selectOption('#d-sf', '9');
    await page.selectOption('#d-cr', '6');
    await page.click('#downlink-form button[type=submit]');
    await page.waitForSelector('#downlink-msg.ok');
    assert.equal(await page.textContent('#downlink-reply'), '{"output":{}}');
    await waitFor(() => fs.existsSync(gw.txLog) && fs.readFileSync(gw.txLog, 'utf8').trim(), 10000, 'a transmission');
    const tx = JSON.parse(fs.readFileSync(gw.txLog, 'utf8').trim().split('\n').pop());
    assert.equal(tx.freq_hz, 923400000);
    assert.equal(tx.rf_power, 14);
    assert.equal(tx.size, 15); // MHDR, FHDR (7), FPort, 2 bytes, MIC
    assert.equal(tx.payload.slice(0, 10), `60${ABP_DEVADDR}`);
    await shot('downlink-desktop');
  });

  it('checks configuration fields before sending and shows the gateway refusal at its member', async () => {
    await go('config');
    await waitFor(async () => (await page.inputValue('#c-gateway-id')) === 'AA555A0000000000', 10000, 'the form filled');
    assert.match(await page.inputValue('#config-json'), /"gateway_ID": "AA555A0000000000"/);

    // A field check: nothing is sent.
    await page.fill('#c-gateway-id', 'AA555A00');
    await page.click('#config-form button[type=submit]');
    assert.match(await page.textContent('#c-gateway-id-err'), /gateway_conf\.gateway_ID must be 16 hex digits/);
    assert.ok(await page.isHidden('#config-review'));
    await page.fill('#c-gateway-id', 'AA555A0000000001');
    assert.equal(await page.textContent('#c-gateway-id-err'), '');

    // The JSON beside the form follows it, and the review lists the change.
    assert.match(await page.inputValue('#config-json'), /"gateway_ID": "AA555A0000000001"/);
    await page.click('#config-form button[type=submit]');
    await page.waitForSelector('#config-review:not([hidden])');
    assert.match(await page.textContent('#config-diff'), /gateway_conf\.gateway_ID: "AA555A0000000000" → "AA555A0000000001"/);
    await shot('config-desktop');
    await page.click('#config-cancel');

    // A value only the gateway refuses, edited in the JSON document.
    const doc = JSON.parse(await page.inputValue('#config-json'));
    doc.SX1301_conf.radio_0.type = 'SX9999';
    await page.fill('#config-json', JSON.stringify(doc, null, 2));
    await page.click('#config-form button[type=submit]');
    await page.waitForSelector('#config-review:not([hidden])');
    assert.match(await page.textContent('#config-diff'), /SX1301_conf\.radio_0\.type: "SX1257" → "SX9999"/);
    const replied = page.waitForResponse((r) => r.url().endsWith('/rpc/v1') && /forwarder-config\/patch/.test(r.request().postData()));
    await page.click('#config-save');
    const reply = await (await replied).json();
    assert.ok(reply.error, 'the gateway refuses the radio type');
    await page.waitForSelector('#config-msg.error');
    assert.ok((await page.textContent('#config-msg')).includes(reply.error.message));
    await shot('config-refused-desktop');

    // A refusal that names a member of the form lands at that field.
    await page.route('**/rpc/v1', async (route) => {
      if (!/forwarder-config\/patch/.test(route.request().postData() || '')) return route.continue();
      await route.fulfill({ status: 400, contentType: 'application/json',
        body: JSON.stringify({ error: { code: 23001, message: 'gateway_conf.serv_port_up must be an integer from 1 to 65535' } }) });
    });
    try {
      doc.SX1301_conf.radio_0.type = 'SX1257';
      await page.fill('#config-json', JSON.stringify(doc, null, 2));
      await page.click('#config-form button[type=submit]');
      await page.click('#config-save');
      await page.waitForSelector('#config-msg.error');
      assert.equal(await page.textContent('#c-port-up-err'), 'gateway_conf.serv_port_up must be an integer from 1 to 65535');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'c-port-up');
      await page.fill('#c-port-up', '1701');
      assert.equal(await page.textContent('#c-port-up-err'), '', 'the refusal goes once the member is edited');
    } finally {
      await page.unroute('**/rpc/v1');
    }
    await page.click('#config-reload');
    await waitFor(async () => (await page.inputValue('#c-gateway-id')) === 'AA555A0000000000', 10000, 'the saved document again');
  });

  it('checks a new password before changing it, then drops the default-password banner', async () => {
    await go('admin');
    await page.fill('#pw-current', 'plumx');
    await page.fill('#pw-new', 'short');
    await page.fill('#pw-confirm', 'other');
    await page.click('#password-form button[type=submit]');
    assert.equal(await page.textContent('#pw-new-err'), 'At least 8 characters');
    assert.equal(await page.textContent('#pw-confirm-err'), 'The two new passwords differ');
    await page.fill('#pw-current', 'wrong-one');
    await page.fill('#pw-new', 'a-longer-secret');
    await page.fill('#pw-confirm', 'a-longer-secret');
    await page.click('#password-form button[type=submit]');
    await page.waitForSelector('#password-msg.error');
    assert.equal(await page.textContent('#password-msg'), 'The current password is wrong.');
    assert.ok(await page.isVisible('#banner-default-pw'));
    await page.fill('#pw-current', 'plumx');
    assert.equal(await page.textContent('#password-msg'), '', 'the message goes when the form changes');
    await page.click('#password-form button[type=submit]');
    await page.waitForSelector('#password-msg.ok');
    assert.ok(await page.isHidden('#banner-default-pw'));
    await shot('admin-desktop');
  });

  it('fits a phone screen without sideways scrolling, in every view', async () => {
    await page.setViewportSize(PHONE);
    for (const view of VIEWS) {
      await go(view);
      await page.waitForTimeout(0);
      const { scroll, width } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
      assert.ok(scroll <= width, `${view}: page is ${scroll} px wide at ${width} px`);
      await shot(`${view}-phone`);
    }
    await page.setViewportSize(DESKTOP);
    await page.emulateMedia({ colorScheme: 'dark' });
    await go('overview');
    await shot('overview-dark-desktop');
    await go('frames');
    await shot('frames-dark-desktop');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('says that the gateway restarted instead of showing an error code', async () => {
    await go('devices');
    await gw.stop();
    await gw.launch();
    await page.click('#sessions-refresh');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(await page.textContent('#login-msg'), 'the gateway restarted; log in again');
    await page.setViewportSize(PHONE);
    const { scroll, width } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
    assert.ok(scroll <= width, `log-in: page is ${scroll} px wide at ${width} px`);
    await shot('login-phone');
    await page.setViewportSize(DESKTOP);
    await page.fill('#login-username', 'admin');
    await page.fill('#login-password', 'a-longer-secret');
    await page.click('#login-form button[type=submit]');
    await page.waitForSelector('#view-overview:not([hidden])');
    assert.equal(await page.textContent('#login-msg'), '', 'the message goes once logged in again');
    await page.waitForSelector('#feed-badge.on');
  });

  it('raised no script error', () => {
    assert.deepEqual(scriptErrors, []);
  });
});
