// The web console in Debian's chromium against the real gateway with the
// simulated concentrator: what an operator sees and does, at desktop and
// phone width. Screenshots of every view land in the build folder. The
// browser runs in a zone of its own (not the machine's) so that local time is
// told apart from UTC.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startGateway, startBrowser, waitFor, SCREENSHOTS, ABP_DEVADDR } from './gateway.mjs';

const ZONE = 'Asia/Tokyo';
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
const RESTARTED = 'The gateway has restarted, and a restart ends every login. Log in again to return to Live frames.';

// "14:03:22" in the test's zone, worked out here rather than by the page.
const zoneTime = (iso) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(iso));

// WCAG contrast of two computed colours ("rgb(r, g, b)").
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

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
  const frameCount = async () => Number((/(\d+) frames/.exec(await page.textContent('#frames-count')) || [])[1]);
  const setting = async (id, value) => {
    await page.click('.settings summary');
    await page.selectOption(id, value);
    await page.click('.settings summary');
  };
  const logIn = async (password) => {
    await page.fill('#login-username', 'admin');
    await page.fill('#login-password', password);
    await page.click('#login-form button[type=submit]');
  };

  before(async () => {
    gw = await startGateway();
    browser = await startBrowser({ timezoneId: ZONE });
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

  it('shows the log-in form alone, refuses a wrong password beside it, is busy while the gateway answers, then opens on the overview', async () => {
    await page.goto(`${gw.base}/ui`);
    await page.waitForSelector('#view-login:not([hidden])');
    for (const sel of ['#nav', '#feed-badge', '#logout', '.settings', '#banner-feed', '#banner-default-pw', '#view-overview'])
      assert.equal(await page.isVisible(sel), false, `${sel} is hidden before the log-in`);
    await shot('login-desktop');
    await logIn('wrong');
    await page.waitForSelector('#login-msg.error');
    assert.equal(await page.textContent('#login-msg'), 'Wrong user name or password');

    // The gateway's answer held back: the button says it waits.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/rpc/v1', async (route) => {
      if (/login\/password/.test(route.request().postData() || '')) await held;
      await route.continue();
    });
    try {
      await logIn('plumx');
      await page.waitForSelector('#login-submit[aria-busy="true"]:disabled');
      assert.equal(await page.textContent('#login-submit'), 'Logging in…');
      release();
      await page.waitForSelector('#view-overview:not([hidden])');
    } finally {
      release();
      await page.unroute('**/rpc/v1');
    }
    assert.equal(await page.textContent('#login-submit'), 'Log in');
    assert.equal(await page.isEnabled('#login-submit'), true);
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
    assert.equal(await page.textContent('#view-frames th[data-time-name]'), `Time (${ZONE})`);
    assert.equal(await page.textContent('#view-frames th[data-id-name]'), 'DevAddr / EUI (MSB first)');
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

    // A bad CRC leaves no header byte to trust: the type is unknown and no
    // DevAddr or counter is read from it.
    const bad = rows().filter({ hasText: '✗ bad' });
    assert.equal(await bad.getAttribute('class'), 'crc-bad');
    assert.deepEqual((await bad.locator('td').allTextContents()).slice(1, 9), ['✗ bad', 'Unknown (bad CRC)', '', '', '', '923.400', 'LoRa', 'SF7 125 kHz']);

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

  it('filters the frames by CRC state, type, identifier and frequency, keeps the filters in the address, and shows all again', async () => {
    await page.selectOption('#f-crc', 'bad');
    await waitFor(async () => (await rows().count()) === 1, 5000, 'one bad frame shown');
    assert.match(await rows().first().textContent(), /Unknown \(bad CRC\)/);
    assert.equal(await page.textContent('#frames-count'), '1 of 5 frames shown');
    assert.equal(new URL(page.url()).hash, '#frames?crc=bad');
    await page.selectOption('#f-crc', '');
    await page.selectOption('#f-type', 'JOIN_REQUEST');
    await waitFor(async () => (await rows().count()) === 1, 5000, 'the join request alone');
    await page.selectOption('#f-type', '');
    await page.fill('#f-devaddr', printed(ABP_DEVADDR).toLowerCase());
    await waitFor(async () => (await rows().count()) === 1, 5000, 'the frames of one DevAddr');
    // The DevEUI of the join request, typed in part.
    await page.fill('#f-devaddr', printed(JOIN_DEV_EUI).slice(0, 6));
    await waitFor(async () => (await rows().count()) === 1 && /Join request/.test(await rows().first().textContent()), 5000, 'the join request by its DevEUI');
    await page.fill('#f-devaddr', '');
    await page.selectOption('#f-freq', '923.200');
    await waitFor(async () => (await rows().count()) === 2, 5000, 'the frames on 923.2 MHz');
    assert.equal(new URL(page.url()).hash, '#frames?freq=923.200');
    await page.selectOption('#f-freq', '');
    await waitFor(async () => (await rows().count()) === 5, 5000, 'all frames again');
    assert.equal(new URL(page.url()).hash, '#frames');
  });

  it('pauses and resumes the table, and shows one frame in detail', async () => {
    await page.click('#frames-pause');
    // -46.8 as the concentrator's float reads -46.79999923706055.
    await gw.inject({ payload: dataUp(ABP_DEVADDR, 44, '01', '00'), freq_hz: 923200000, rssi: -46.8, snr: 7.3 });
    await waitFor(async () => /1 new frames waiting/.test(await page.textContent('#frames-count')), 10000, 'a waiting frame');
    assert.equal(await rows().count(), 5);
    await page.click('#frames-pause');
    await waitFor(async () => (await rows().count()) === 6, 5000, 'the waiting frame shown');

    // By keyboard: the time of a frame is the button that opens it.
    await rows().filter({ hasText: '✗ bad' }).locator('button.link').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#frame-detail[open]');
    const detail = await page.textContent('#frame-detail');
    assert.match(detail, /CRCbad \(status 0x11\)/);
    assert.match(detail, /Message typeUnknown \(bad CRC\) \(the CRC failed, so no header byte can be trusted\)/);
    assert.doesNotMatch(detail, /DevAddr/);
    assert.match(detail, /"status": 17/);
    assert.match(await page.textContent('#frame-detail-hex'), /^40 11 22 33 44 00 2B 00 02 CC 0A 0B 0C 0D$/);
    await shot('frame-detail-desktop');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('frame-detail').open);

    // The newest frame: both byte orders, rounded readings, local time, and
    // copies of its identifier and payload.
    await rows().first().click();
    await page.waitForSelector('#frame-detail[open]');
    const fields = await page.textContent('#frame-detail-fields');
    assert.match(fields, new RegExp(`DevAddr${printed(ABP_DEVADDR)} \\(MSB first\\); ${ABP_DEVADDR} \\(frame order\\) Copy`));
    const json = await page.textContent('#frame-detail-json');
    assert.match(json, /"rssi": -46\.8(,|\n)/);
    assert.match(json, /"snr": 7\.3(,|\n)/);
    assert.doesNotMatch(json, /-?\d+\.\d{5,}(,|\n)/, 'no float noise');
    assert.match(fields, /RSSI-46\.8 dBm/);
    const report = JSON.parse(json);
    assert.equal(await rows().first().locator('td').first().textContent(), zoneTime(report.timestamp));
    assert.match(fields, new RegExp(`Time\\d{4}-\\d\\d-\\d\\d ${zoneTime(report.timestamp)}\\.\\d{3} ${ZONE}`));
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: gw.base });
    await page.click('#frame-detail button[aria-label="Copy DevAddr"]');
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === printed(ABP_DEVADDR), 5000, 'the DevAddr copied');
    await page.click('#frame-detail button[aria-label="Copy payload"]');
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === report.payload, 5000, 'the payload copied');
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
      [joinRequest, { type: 'JOIN_REQUEST', appEui: JOIN_APP_EUI, devEui: JOIN_DEV_EUI, devNonce: '3412', mic: 'A1B2C3D4' }],
      [joinRequest.slice(0, -2), { type: 'JOIN_REQUEST', problem: 'join request of 22 bytes, not 23' }],
      ['20' + '00'.repeat(16), { type: 'JOIN_ACCEPT' }],
      // FCtrl announces two FOpts bytes; FPort 7 follows them.
      ['80' + '01020304' + '02' + '0500' + 'AABB' + '07' + 'EE' + '0A0B0C0D', { type: 'CONFIRMED_DATA_UP', devAddr: '01020304', fCnt: 5, fOpts: 'AABB', fPort: 7, frmPayload: 'EE' }],
      // Header and MIC only: no FPort.
      ['60' + '01020304' + '00' + '0100' + '0A0B0C0D', { type: 'UNCONFIRMED_DATA_DOWN', devAddr: '01020304', fCnt: 1, fPort: undefined, mic: '0A0B0C0D' }],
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

  it('keeps the rate and signal windows to the span the overview shows', async () => {
    // A frame a second for 1000 s; the rate counts the last minute and the
    // chart the last 10 minutes.
    const kept = await page.evaluate(async () => {
      const { FrameStore } = await import('/ui/store.js');
      const realNow = Date.now;
      const st = new FrameStore();
      try {
        for (let i = 0; i < 1000; i++) {
          Date.now = () => i * 1000;
          st.add({ status: 0x10, payload: '', rssi: -50, snr: 5 });
        }
      } finally {
        Date.now = realNow;
      }
      return { arrivals: st.arrivals.length, points: st.points.length, oldest: st.points[0].t, frames: st.frames.length };
    });
    assert.deepEqual(kept, { arrivals: 60, points: 601, oldest: 399000, frames: 1000 });
  });

  it('writes times in local time with its zone, the date where it is not today, or in UTC when asked', async () => {
    const cases = [
      // when, now, local (UTC+9), UTC
      ['2026-03-02T08:00:05Z', '2026-03-02T09:00:00Z', '17:00:05', '08:00:05'],
      // Still the 1st in UTC, already the 2nd in the zone.
      ['2026-03-01T23:30:00Z', '2026-03-02T08:00:00Z', '08:30:00', '2026-03-01 23:30:00'],
      ['2026-03-01T10:00:00Z', '2026-03-02T10:00:00Z', '2026-03-01 19:00:00', '2026-03-01 10:00:00'],
      ['not a time', '2026-03-02T10:00:00Z', 'not a time', 'not a time'],
    ];
    const got = await page.evaluate(async (cases) => {
      const prefs = await import('/ui/prefs.js');
      const out = [];
      for (const zone of ['local', 'utc']) {
        prefs.setZone(zone);
        out.push(cases.map(([when, now]) => prefs.formatTime(when, Date.parse(now))));
      }
      prefs.setZone('local');
      return out;
    }, cases);
    assert.deepEqual(got, [cases.map((c) => c[2]), cases.map((c) => c[3])]);

    // The setting, as the operator makes it, renames the column and rewrites
    // the rows.
    await go('frames');
    const ts = JSON.parse(await page.evaluate(() => {
      document.querySelector('#frames-rows tr').click();
      return document.getElementById('frame-detail-json').textContent;
    })).timestamp;
    await page.keyboard.press('Escape');
    await setting('#set-zone', 'utc');
    assert.equal(await page.textContent('#view-frames th[data-time-name]'), 'Time (UTC)');
    await waitFor(async () => (await rows().first().locator('td').first().textContent()) === new Date(ts).toISOString().slice(11, 19), 5000, 'the time in UTC');
    await go('devices');
    await waitFor(async () => / \(UTC\)$/.test(await page.textContent('#sessions-time')), 10000, 'the refresh time in UTC');
    await setting('#set-zone', 'local');
    await waitFor(async () => new RegExp(`^refreshed \\d\\d:\\d\\d:\\d\\d \\(${ZONE}\\)$`).test(await page.textContent('#sessions-time')), 10000, 'the refresh time in the zone');
  });

  it('shows and takes identifiers in the byte order the operator chooses, names it, and remembers it', async () => {
    await go('frames');
    await setting('#set-order', 'frame');
    assert.equal(await page.textContent('#view-frames th[data-id-name]'), 'DevAddr / EUI (frame order)');
    assert.equal(await page.textContent('label[for="f-devaddr"]'), 'DevAddr or EUI (frame order)');
    assert.match(await page.textContent('.settings summary'), /frame order/);
    await waitFor(async () => (await rows().filter({ hasText: ABP_DEVADDR }).count()) === 2, 5000, 'the DevAddr in frame order');
    assert.match(await rows().filter({ hasText: 'Join request' }).textContent(), new RegExp(`DevEUI ${JOIN_DEV_EUI}AppEUI ${JOIN_APP_EUI}`));
    // The filter is typed as the table shows.
    await page.fill('#f-devaddr', ABP_DEVADDR);
    await waitFor(async () => (await rows().count()) === 2, 5000, 'the frames of the DevAddr typed in frame order');
    await page.fill('#f-devaddr', '');

    // The configuration's identifiers read as the file writes them.
    await go('devices');
    assert.equal(await page.textContent('label[for="s-devaddr"]'), 'DevAddr (frame order)');
    assert.equal(await page.textContent('#view-devices strong[data-id-order]'), 'as in the configuration file (frame order)');
    await waitFor(async () => (await page.textContent('#otaa-rows')).includes('0004A30B001C0530'), 10000, 'the OTAA device');
    assert.match(await page.textContent('#otaa-rows'), /0004A30B001C053070B3D57ED000000126011F01000013not joined/);
    assert.match(await page.textContent('#sessions-rows'), new RegExp(ABP_DEVADDR));

    // Remembered across a reload, which also returns to the same view.
    await page.reload();
    await page.waitForSelector('#view-devices:not([hidden])');
    assert.equal(await page.textContent('label[for="s-devaddr"]'), 'DevAddr (frame order)');
    assert.equal(await page.inputValue('#set-order'), 'frame');

    // Typed in frame order, sent as typed.
    await page.fill('#s-devaddr', '0d0c0b0a');
    await page.fill('#s-netid', '130000');
    await page.fill('#s-nwkskey', '000102030405060708090A0B0C0D0E0F');
    await page.fill('#s-appskey', '0F0E0D0C0B0A09080706050403020100');
    const sent = page.waitForRequest((r) => r.url().endsWith('/rpc/v1') && /lora-session\/add/.test(r.postData() || ''));
    await page.click('#session-form button[type=submit]');
    const input = JSON.parse((await sent).postData()).input;
    assert.equal(input.devAddr, '0D0C0B0A');
    assert.equal(input.netId, '130000');
    const added = page.locator('#sessions-rows tr', { hasText: '0D0C0B0A' });
    await added.waitFor();
    await added.getByRole('button', { name: 'Delete session 0D0C0B0A' }).click();
    await page.click('#confirm-yes');
    await waitFor(async () => (await added.count()) === 0, 5000, 'the session gone');

    await setting('#set-order', 'msb');
    assert.equal(await page.textContent('label[for="s-devaddr"]'), 'DevAddr (MSB first)');
    await waitFor(async () => (await page.textContent('#otaa-rows')).includes(printed('0004A30B001C0530')), 5000, 'the DevEUI as devices print it');
  });

  it('keeps one page of rows in the document, adds new frames without rebuilding it, and leaves it alone while hidden', async () => {
    await go('frames');
    const pageRows = await page.evaluate(async () => (await import('/ui/frames.js')).PAGE_ROWS);
    const before = await frameCount();
    const more = 2 * pageRows + 10;
    for (let i = 0; i < more; i++) await gw.inject({ payload: dataUp('0A0B0C0D', 100 + i, '03', '00'), freq_hz: 923400000 });
    await waitFor(async () => (await frameCount()) === before + more, 15000, 'more frames than two pages');
    assert.equal(await rows().count(), pageRows);
    assert.equal(await page.textContent('#frames-page'), `rows 1-${pageRows}`);

    // A row in the document stays the same element when a frame comes.
    await page.evaluate(() => { document.querySelector('#frames-rows tr').kept = true; });
    await gw.inject({ payload: dataUp('0A0B0C0D', 200, '03', '00'), freq_hz: 923400000 });
    await waitFor(async () => /^\d\d:\d\d:\d\d$/.test(await rows().first().locator('td').first().textContent())
      && (await rows().first().locator('td').nth(4).textContent()) === '200', 5000, 'the new frame on top');
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('#frames-rows tr')].filter((tr) => tr.kept).length), 1);
    assert.equal(await rows().count(), pageRows);

    // Older rows hold the table still, as Pause does.
    const lastOfFirst = Number(await rows().last().locator('td').nth(4).textContent());
    await page.click('#frames-older');
    await waitFor(async () => (await page.textContent('#frames-page')) === `rows ${pageRows + 1}-${2 * pageRows}`, 5000, 'the second page');
    assert.equal(await rows().count(), pageRows);
    assert.equal(Number(await rows().first().locator('td').nth(4).textContent()), lastOfFirst - 1);
    assert.equal(await page.getAttribute('#frames-pause', 'aria-pressed'), 'true');
    await page.click('#frames-newer');
    await waitFor(async () => (await page.textContent('#frames-page')) === `rows 1-${pageRows}`, 5000, 'the first page');
    await page.click('#frames-pause');

    // Hidden, the table is not touched; shown again, it catches up.
    await go('overview');
    await page.evaluate(() => {
      window.tableChanges = 0;
      new MutationObserver((m) => { window.tableChanges += m.length; }).observe(document.getElementById('frames-rows'), { childList: true, subtree: true, characterData: true });
    });
    const total = Number(await page.textContent('#ov-total'));
    await gw.inject({ payload: dataUp('0A0B0C0D', 201, '03', '00'), freq_hz: 923400000 });
    await waitFor(async () => Number(await page.textContent('#ov-total')) === total + 1, 10000, 'the frame counted');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.evaluate(() => window.tableChanges), 0);
    await go('frames');
    await waitFor(async () => (await rows().first().locator('td').nth(4).textContent()) === '201', 5000, 'the frame in the table');
  });

  it('saves the frames shown as CSV and JSON', async () => {
    await go('frames');
    // The reload above emptied the table; one frame with a bad CRC and a join
    // request among the others.
    await gw.inject({ payload: dataUp('11223344', 43, '02', 'CC'), status: 0x11, freq_hz: 923400000, datarate: 0x02 });
    await gw.inject({ payload: joinRequest, freq_hz: 923200000, datarate: 0x40 });
    await page.selectOption('#f-crc', 'bad');
    await waitFor(async () => (await rows().count()) === 1, 5000, 'the bad frame');
    const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#frames-csv')]);
    assert.match(csv.suggestedFilename(), /^frames-\d{8}T\d{6}\.csv$/);
    const lines = fs.readFileSync(await csv.path(), 'utf8').trim().split('\r\n');
    assert.equal(lines.length, 2);
    assert.equal(lines[0], 'time,crc,type,id (MSB first),fcnt,fport,freq_mhz,modulation,datarate,coderate,rssi,snr,size,payload,content');
    assert.match(lines[1], /,bad,Unknown \(bad CRC\),,,,923\.400,LoRa,SF7 125 kHz,4\/5,-?\d+\.\d,-?\d+\.\d,14,4011223344002B0002CC0A0B0C0D,$/);

    await page.selectOption('#f-crc', '');
    await waitFor(async () => (await rows().count()) > 1, 5000, 'all frames');
    const [json] = await Promise.all([page.waitForEvent('download'), page.click('#frames-json')]);
    const reports = JSON.parse(fs.readFileSync(await json.path(), 'utf8'));
    assert.equal(reports.length, await frameCount());
    assert.ok(reports.every((r) => typeof r.payload === 'string' && typeof r.timestamp === 'string'));
    assert.equal(reports.filter((r) => r.payload === joinRequest.toUpperCase()).length, 1);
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
    const before = await page.evaluate(() => sessionStorage.getItem('auth'));
    await page.click('#password-form button[type=submit]');
    await page.waitForSelector('#password-msg.ok');
    assert.ok(await page.isHidden('#banner-default-pw'));
    // The change ended the console's own login; it logged in again with the
    // new password, and its calls go on working.
    const after = await page.evaluate(() => sessionStorage.getItem('auth'));
    assert.notEqual(after, before);
    const errorCodeWith = (auth) => page.evaluate(async (token) => {
      const res = await fetch('/rpc/v1', { method: 'POST', body: JSON.stringify({ path: 'lora-session/list', auth: token }) });
      return (await res.json()).error?.code ?? null;
    }, auth);
    assert.equal(await errorCodeWith(before), 27002);
    assert.equal(await errorCodeWith(after), null);
    assert.ok(await page.isVisible('#password-form'));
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
    // Each frame: time, type, device, RSSI and SNR on screen, the table no
    // wider than its box.
    await go('frames');
    for (const tr of await rows().all()) {
      for (const cls of ['time', 'type', 'dev', 'rssi', 'snr']) {
        const box = await tr.locator(`td.${cls}`).boundingBox();
        assert.ok(box && box.width > 0 && box.x >= 0 && box.x + box.width <= PHONE.width, `${cls} of a row at ${JSON.stringify(box)}`);
      }
    }
    await page.selectOption('#f-type', 'JOIN_REQUEST');
    await waitFor(async () => (await rows().count()) >= 1, 5000, 'the join request');
    const joinDev = await rows().locator('td.dev').boundingBox();
    assert.ok(joinDev.x + joinDev.width <= PHONE.width, 'the two EUIs fit');
    await page.selectOption('#f-type', '');
    assert.ok(await page.evaluate(() => {
      const box = document.querySelector('.table-scroll');
      return box.scrollWidth <= box.clientWidth;
    }), 'no sideways scrolling in the table');
    await page.setViewportSize(DESKTOP);

    // Desktop: the column heads stay at the top of the table's box while it
    // scrolls, and Pause and the filters stay on screen.
    await page.evaluate(() => {
      const box = document.querySelector('.table-scroll');
      box.scrollTop = box.scrollHeight;
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const head = await page.locator('#view-frames thead th').first().boundingBox();
    const box = await page.locator('.table-scroll').boundingBox();
    assert.ok(Math.abs(head.y - box.y) <= 2, `heads at ${head.y}, table box at ${box.y}`);
    assert.ok(await page.evaluate(() => document.querySelector('.table-scroll').scrollTop > 0), 'the table scrolled');
    for (const sel of ['#frames-pause', '#f-crc', '#f-devaddr']) {
      const b = await page.locator(sel).boundingBox();
      assert.ok(b.y >= 0 && b.y + b.height <= DESKTOP.height, `${sel} on screen`);
    }

    await page.emulateMedia({ colorScheme: 'dark' });
    await go('overview');
    await shot('overview-dark-desktop');
    await go('frames');
    await shot('frames-dark-desktop');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('draws fields and controls with a contrast of at least 3:1, light and dark', async () => {
    await go('frames');
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const colours = await page.evaluate(() => ['#f-devaddr', '#f-crc', '.settings summary', '#frames-clear'].map((sel) => {
        const el = document.querySelector(sel);
        let bg = 'rgba(0, 0, 0, 0)';
        for (let p = el; p && /rgba\(.*, 0\)|transparent/.test(bg); p = p.parentElement) bg = getComputedStyle(p).backgroundColor;
        return [sel, getComputedStyle(el).borderTopColor, bg];
      }));
      for (const [sel, border, bg] of colours)
        assert.ok(contrast(border, bg) >= 3, `${scheme}: ${sel} border ${border} on ${bg} is ${contrast(border, bg).toFixed(2)}:1`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('says the feed is down, then after a restart says why the log-in is asked for and returns to the same view and filters', async () => {
    await go('frames');
    await page.selectOption('#f-crc', 'ok');
    assert.equal(new URL(page.url()).hash, '#frames?crc=ok');
    // Through the navigation and back, the filters stay.
    await go('overview');
    await go('frames');
    assert.equal(new URL(page.url()).hash, '#frames?crc=ok');
    assert.equal(await page.inputValue('#f-crc'), 'ok');
    await gw.stop();
    await page.waitForSelector('#banner-feed:not([hidden])');
    assert.match(await page.textContent('#banner-feed'), /live feed from the gateway has stopped.*Reconnecting/s);
    await shot('feed-down-desktop');
    await gw.launch();
    await page.waitForSelector('#view-login:not([hidden])', { timeout: 20000 });
    assert.equal(await page.textContent('#login-msg'), RESTARTED);
    assert.equal(await page.isVisible('#banner-feed'), false);
    assert.equal(await page.isVisible('#nav'), false);
    await page.setViewportSize(PHONE);
    const { scroll, width } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
    assert.ok(scroll <= width, `log-in: page is ${scroll} px wide at ${width} px`);
    await shot('login-phone');
    await page.setViewportSize(DESKTOP);
    await logIn('a-longer-secret');
    await page.waitForSelector('#view-frames:not([hidden])');
    assert.equal(new URL(page.url()).hash, '#frames?crc=ok');
    assert.equal(await page.inputValue('#f-crc'), 'ok');
    assert.equal(await page.getAttribute('#nav a[href="#frames"]', 'aria-current'), 'page');
    assert.equal(await page.textContent('#login-msg'), '', 'the message goes once logged in again');
    await page.waitForSelector('#feed-badge.on');
    const held = await frameCount();
    await gw.inject({ payload: dataUp(ABP_DEVADDR, 300, '01', '00'), freq_hz: 923200000 });
    await gw.inject({ payload: dataUp(ABP_DEVADDR, 301, '01', '00'), freq_hz: 923200000, status: 0x11 });
    await waitFor(async () => (await frameCount()) === Math.min(1000, held + 2), 10000, 'two frames after the restart');
    assert.equal(await rows().first().locator('td').nth(4).textContent(), '300', 'the filter holds');
  });

  it('leaves nothing of the console on the page after logging out', async () => {
    await page.click('#logout');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(await page.textContent('#login-msg'), 'Logged out.');
    for (const sel of ['#nav', '#feed-badge', '#logout', '.settings', '#view-frames', '#banner-default-pw', '#banner-feed'])
      assert.equal(await page.isVisible(sel), false, `${sel} is hidden after logging out`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('nav')).display), 'none');
    assert.equal(await page.locator('#nav a[aria-current]').count(), 0);
  });

  it('works at localhost as well as at 127.0.0.1', async () => {
    const other = await browser.context.newPage();
    try {
      await other.goto(`http://localhost:${gw.port}/ui#devices`);
      await other.fill('#login-username', 'admin');
      await other.fill('#login-password', 'a-longer-secret');
      await other.click('#login-form button[type=submit]');
      await other.waitForSelector('#view-devices:not([hidden])');
      await other.waitForSelector('#feed-badge.on');
      await waitFor(async () => (await other.textContent('#sessions-rows')).includes(printed(ABP_DEVADDR)), 10000, 'the sessions');
    } finally {
      await other.close();
    }
  });

  it('raised no script error', () => {
    assert.deepEqual(scriptErrors, []);
  });
});
