// The live frame table: decoding, filters, paging, the frame's detail, the
// phone's columns and where focus goes when rows move.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, waitFor, dataUp, joinRequest, printed, zoneTime, ABP_DEVADDR, JOIN_APP_EUI, JOIN_DEV_EUI,
  ZONE, PHONE, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

// Five kinds of frame: LoRaWAN with a good CRC, a bad CRC, a join request, a
// door sensor's, and one without CRC.
const FIVE = [
  { payload: dataUp(ABP_DEVADDR, 42, '01', 'AABB'), freq_hz: 923200000, datarate: 0x10 },
  { payload: dataUp('11223344', 43, '02', 'CC'), status: 0x11, freq_hz: 923400000, datarate: 0x02 },
  { payload: joinRequest, freq_hz: 923200000, datarate: 0x40 },
  { payload: 'A1B2C3D4E5F6', freq_hz: 923800000, datarate: 0x08 },
  { payload: 'FF00', status: 0x01, freq_hz: 923600000 },
];

describe('live frames', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('decodes the LoRaWAN frames that the concentrator receives and marks their CRC state', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, rows, injectAll, shot }) => {
      assert.equal(await page.textContent('#view-frames th[data-time-name]'), `Time (${ZONE})`);
      assert.equal(await page.textContent('#view-frames th[data-id-name]'), 'DevAddr / EUI (MSB first)');
      await injectAll(FIVE);
      await waitFor(async () => (await rows().count()) === 5, 15000, 'five frames in the table');
      const good = rows().filter({ hasText: printed(ABP_DEVADDR) });
      assert.equal(await good.count(), 1);
      // Time, CRC, type, DevAddr, FCnt, FPort, MHz, modulation, SF/BW, CR, ...
      assert.deepEqual((await good.locator('td').allTextContents()).slice(1, 10), ['✓ ok', 'Unconfirmed up', printed(ABP_DEVADDR), '42', '1', '923.200', 'LoRa', 'SF10 125 kHz', '4/5']);
      // A bad CRC leaves no header byte to trust: the type is unknown and no
      // DevAddr or counter is read from it.
      const bad = rows().filter({ hasText: '✗ bad' });
      assert.equal(await bad.getAttribute('class'), 'crc-bad');
      assert.deepEqual((await bad.locator('td').allTextContents()).slice(1, 9), ['✗ bad', 'Unknown (bad CRC)', '', '', '', '923.400', 'LoRa', 'SF7 125 kHz']);
      const join = rows().filter({ hasText: 'Join request' });
      assert.match(await join.textContent(), new RegExp(`DevEUI ${printed(JOIN_DEV_EUI)}AppEUI ${printed(JOIN_APP_EUI)}`));
      // On a desktop each EUI stands on one line with its name.
      assert.deepEqual(await join.locator('td.eui > span').evaluateAll((spans) => spans.map((sp) => {
        const r = document.createRange();
        r.selectNodeContents(sp);
        return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;
      })), [1, 1]);
      const noCrc = rows().filter({ hasText: 'Not LoRaWAN' });
      assert.equal(await noCrc.getAttribute('class'), 'crc-none');
      assert.equal(await noCrc.locator('.crc').textContent(), 'none');
      // Six bytes at SF9: the gateway reads them as a door sensor's.
      const door = rows().filter({ hasText: 'Door sensor' });
      assert.equal(await door.count(), 1);
      assert.match(await door.locator('td.content').textContent(), /^door \d+ state \d+ [\d.]+ V v\d+$/);
      // Newest first.
      assert.equal(await rows().first().getAttribute('class'), 'crc-none');
      assert.equal(await page.textContent('#frames-count'), '5 frames');
      await shot('frames-desktop');
    });
  });

  it('filters the frames by CRC state, type, identifier and frequency, keeps the filters in the address, and shows all again', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, rows, injectAll }) => {
      await injectAll(FIVE);
      await waitFor(async () => (await rows().count()) === 5, 15000, 'five frames');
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
  });

  it('decodes frame headers as the gateway does (table of payloads)', async () => {
    await withConsole(suite, { login: false }, async ({ page }) => {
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
  });

  it('shows one frame in detail, opened by keyboard, with both byte orders, rounded readings, copies, and a report that scrolls by keyboard', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, context, gw, rows, shot }) => {
      await gw.inject(FIVE[1]);
      // -46.8 as the concentrator's float reads -46.79999923706055.
      await gw.inject({ payload: dataUp(ABP_DEVADDR, 44, '01', '00'), freq_hz: 923200000, rssi: -46.8, snr: 7.3 });
      await waitFor(async () => (await rows().count()) === 2, 10000, 'two frames');
      await rows().filter({ hasText: '✗ bad' }).locator('button.link').focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('#frame-detail[open]');
      const detail = await page.textContent('#frame-detail');
      assert.match(detail, /CRCbad \(status 0x11\)/);
      assert.match(detail, /Message typeUnknown \(bad CRC\) \(the CRC failed, so no header byte can be trusted\)/);
      assert.doesNotMatch(detail, /DevAddr/);
      assert.match(detail, /"status": 17/);
      assert.match(await page.textContent('#frame-detail-hex'), /^40 11 22 33 44 00 2B 00 02 CC 0A 0B 0C 0D$/);
      // The report is reached by Tab and scrolls with the arrow keys.
      await page.evaluate(() => { document.getElementById('frame-detail-json').style.maxHeight = '4em'; });
      let reached = false;
      for (let i = 0; i < 12 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => document.activeElement.id === 'frame-detail-json');
      }
      assert.ok(reached, 'the report takes focus');
      await page.keyboard.press('ArrowDown');
      await waitFor(() => page.evaluate(() => document.getElementById('frame-detail-json').scrollTop > 0), 5000, 'the report scrolled');
      await shot('frame-detail-desktop');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('frame-detail').open);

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
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: gw.base });
      await page.click('#frame-detail button[aria-label="Copy DevAddr"]');
      await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === printed(ABP_DEVADDR), 5000, 'the DevAddr copied');
      await page.click('#frame-detail button[aria-label="Copy payload"]');
      await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === report.payload, 5000, 'the payload copied');
    });
  });

  it('keeps one page of rows in the document, adds new frames without rebuilding it, and leaves it alone while hidden', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, gw, rows, frameCount, go }) => {
      const pageRows = await page.evaluate(async () => (await import('/ui/frames.js')).PAGE_ROWS);
      const more = 2 * pageRows + 10;
      for (let i = 0; i < more; i++) await gw.inject({ payload: dataUp('0A0B0C0D', 100 + i, '03', '00'), freq_hz: 923400000 });
      await waitFor(async () => (await frameCount()) === more, 15000, 'more frames than two pages');
      assert.equal(await rows().count(), pageRows);
      assert.equal(await page.textContent('#frames-page'), `rows 1-${pageRows}`);

      // A row in the document stays the same element when a frame comes.
      await page.evaluate(() => { document.querySelector('#frames-rows tr').kept = true; });
      await gw.inject({ payload: dataUp('0A0B0C0D', 200, '03', '00'), freq_hz: 923400000 });
      await waitFor(async () => (await rows().first().locator('td').nth(4).textContent()) === '200', 5000, 'the new frame on top');
      assert.equal(await page.evaluate(() => [...document.querySelectorAll('#frames-rows tr')].filter((tr) => tr.kept).length), 1);
      assert.equal(await rows().count(), pageRows);

      // Older rows hold the table still, as Pause does.
      const lastOfFirst = Number(await rows().last().locator('td').nth(4).textContent());
      await page.click('#frames-older');
      await waitFor(async () => (await page.textContent('#frames-page')) === `rows ${pageRows + 1}-${2 * pageRows}`, 5000, 'the second page');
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
  });

  for (const [name, size] of SIZES) {
    it(`keeps keyboard focus in the table when the focused row pages away (${name})`, async () => {
      await withConsole(suite, { size, view: 'frames' }, async ({ page, gw, rows, frameCount }) => {
        const pageRows = await page.evaluate(async () => (await import('/ui/frames.js')).PAGE_ROWS);
        for (let i = 0; i < pageRows; i++) await gw.inject({ payload: dataUp('0A0B0C0D', i, '03', '00'), freq_hz: 923400000 });
        await waitFor(async () => (await frameCount()) === pageRows, 15000, 'a full page');
        // The oldest row on the page, then one more frame: that row leaves.
        await rows().last().locator('button.link').focus();
        await gw.inject({ payload: dataUp('0A0B0C0D', 999, '03', '00'), freq_hz: 923400000 });
        await waitFor(async () => (await rows().first().locator('td').nth(4).textContent()) === '999', 5000, 'the new frame on top');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'frames-scroll', 'focus moved to the table');
        // A focused row that stays on the page keeps it.
        await rows().nth(3).locator('button.link').focus();
        const kept = await rows().nth(3).locator('td').nth(4).textContent();
        await gw.inject({ payload: dataUp('0A0B0C0D', 1000, '03', '00'), freq_hz: 923400000 });
        await waitFor(async () => (await rows().first().locator('td').nth(4).textContent()) === '1000', 5000, 'another frame on top');
        assert.equal(await page.evaluate(() => document.activeElement.closest('tr')?.cells[4].textContent), kept);
        // Every control of the table is a target of 24 px at least.
        const small = await page.$$eval('#view-frames button', (bs) => bs.filter((b) => b.offsetParent)
          .map((b) => [b.id || b.textContent, b.getBoundingClientRect().height]).filter(([, hgt]) => hgt < 24));
        assert.deepEqual(small, []);
      });
    });
  }

  it('fits a phone: time, type, device and signal on screen, heads broken between words, identifiers whole', async () => {
    await withConsole(suite, { size: PHONE, view: 'frames' }, async ({ page, rows, injectAll, noSidewaysScroll, shot }) => {
      await injectAll(FIVE);
      await waitFor(async () => (await rows().count()) === 5, 15000, 'five frames');
      await noSidewaysScroll('frames');
      for (const tr of await rows().all()) {
        for (const cls of ['time', 'type', 'dev', 'rssi', 'snr']) {
          const box = await tr.locator(`td.${cls}`).boundingBox();
          assert.ok(box && box.width > 0 && box.x >= 0 && box.x + box.width <= PHONE.width, `${cls} of a row at ${JSON.stringify(box)}`);
        }
      }
      assert.ok(await page.evaluate(() => {
        const box = document.querySelector('.table-scroll');
        return box.scrollWidth <= box.clientWidth;
      }), 'no sideways scrolling in the table');
      // Each word of a head, and each identifier, lies on one line: its
      // text's height is that of one line.
      const broken = await page.evaluate(() => {
        const out = [];
        const oneLine = (node, from, to, what) => {
          const r = document.createRange();
          r.setStart(node, from);
          r.setEnd(node, to);
          if (r.getClientRects().length > 1) out.push(what);
        };
        for (const th of document.querySelectorAll('#view-frames thead th')) {
          if (!th.offsetParent) continue;
          const walker = document.createTreeWalker(th, NodeFilter.SHOW_TEXT);
          for (let t = walker.nextNode(); t; t = walker.nextNode())
            for (const m of t.textContent.matchAll(/[^\s/]+\/?/g)) oneLine(t, m.index, m.index + m[0].length, `head word ${m[0]}`);
        }
        for (const td of document.querySelectorAll('#frames-rows td.dev')) {
          const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
          for (let t = walker.nextNode(); t; t = walker.nextNode())
            for (const m of t.textContent.matchAll(/[0-9A-F]{8,}/g)) oneLine(t, m.index, m.index + m[0].length, `identifier ${m[0]}`);
        }
        return out;
      });
      assert.deepEqual(broken, []);
      // No cell's content runs into the next.
      const over = await page.$$eval('#frames-rows td', (tds) => tds.filter((td) => td.offsetParent && td.scrollWidth > td.clientWidth + 1)
        .map((td) => td.textContent));
      assert.deepEqual(over, []);
      await shot('frames-phone');
    });
  });

  it('takes from the address only filter values the form offers', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page }) => {
      await page.goto(`${suite.gw.base}/ui#frames?freq=${encodeURIComponent('<b>1</b>')}&crc=worse&type=nope&dev=zz12`);
      await waitFor(async () => new URL(page.url()).hash === '#frames', 5000, 'the address without the values dropped');
      assert.deepEqual(await page.$$eval('#f-freq option', (os) => os.map((o) => o.value)), ['']);
      for (const sel of ['#f-freq', '#f-crc', '#f-type', '#f-devaddr']) assert.equal(await page.inputValue(sel), '', sel);
      // Values the form offers stand.
      await page.goto(`${suite.gw.base}/ui#frames?freq=923.200&crc=bad&dev=0102`);
      await waitFor(async () => (await page.inputValue('#f-freq')) === '923.200', 5000, 'the frequency taken');
      assert.equal(await page.inputValue('#f-crc'), 'bad');
      assert.equal(await page.inputValue('#f-devaddr'), '0102');
      assert.equal(new URL(page.url()).hash, '#frames?crc=bad&dev=0102&freq=923.200');
    });
  });
});
