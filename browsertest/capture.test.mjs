// What the live table holds as a capture: Pause freezes what it shows, a
// save writes exactly that, a reload keeps it, and gaps in the feed are
// marked where frames are missing.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startSuite, withConsole, waitFor, dataUp, joinRequest, ABP_DEVADDR, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

// The FCnt of an uplink made by dataUp.
const fCntOf = (payload) => parseInt(payload.slice(12, 14), 16) | (parseInt(payload.slice(14, 16), 16) << 8);
const up = (fCnt, extra = {}) => ({ payload: dataUp(ABP_DEVADDR, fCnt, '01', '00'), freq_hz: 923200000, ...extra });

// The FCnt of every row the table can page through, page by page.
async function tableFCnts(page) {
  const out = [];
  while (await page.isEnabled('#frames-newer')) await page.click('#frames-newer');
  for (;;) {
    const text = await page.textContent('#frames-page');
    out.push(...(await page.$$eval('#frames-rows tr:not(.gap)', (trs) => trs.map((tr) => Number(tr.cells[4].textContent)))));
    if (!(await page.isEnabled('#frames-older'))) return out;
    await page.click('#frames-older');
    await waitFor(async () => (await page.textContent('#frames-page')) !== text, 5000, 'the next page');
  }
}

async function saved(page, button) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
  return fs.readFileSync(await file.path(), 'utf8');
}

describe('capture', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('saves the frames shown as CSV and JSON', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, gw, rows }) => {
      await gw.inject({ payload: dataUp('11223344', 43, '02', 'CC'), status: 0x11, freq_hz: 923400000, datarate: 0x02 });
      await gw.inject({ payload: joinRequest, freq_hz: 923200000, datarate: 0x40 });
      await page.selectOption('#f-crc', 'bad');
      await waitFor(async () => (await rows().count()) === 1, 10000, 'the bad frame');
      const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#frames-csv')]);
      assert.match(csv.suggestedFilename(), /^frames-\d{8}T\d{6}\.csv$/);
      const lines = fs.readFileSync(await csv.path(), 'utf8').trim().split('\r\n');
      assert.equal(lines.length, 2);
      assert.equal(lines[0], 'time,crc,type,id (MSB first),fcnt,fport,freq_mhz,modulation,datarate,coderate,rssi,snr,size,payload,content');
      assert.match(lines[1], /,bad,Unknown \(bad CRC\),,,,923\.400,LoRa,SF7 125 kHz,4\/5,-?\d+\.\d,-?\d+\.\d,14,4011223344002B0002CC0A0B0C0D,$/);
      await page.selectOption('#f-crc', '');
      await waitFor(async () => (await rows().count()) === 2, 5000, 'both frames');
      const reports = JSON.parse(await saved(page, '#frames-json'));
      assert.deepEqual(reports.map((r) => r.payload), [joinRequest, '4011223344002B0002CC0A0B0C0D']);
      assert.equal(typeof reports[0].rssi, 'number');
    });
  });

  it('gives a gap the gateway\'s times of the frames either side, and says while the table runs behind the gateway', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, gw, dropFeed, frameCount, gaps }) => {
      // Every text the lag note shows, as it shows it.
      await page.evaluate(() => {
        const note = document.getElementById('frames-lag');
        window.lagSeen = [];
        new MutationObserver(() => { if (!note.hidden) window.lagSeen.push(note.textContent); })
          .observe(note, { attributes: true, childList: true, characterData: true, subtree: true });
      });
      await gw.inject(up(1));
      await waitFor(async () => (await frameCount()) === 1, 10000, 'the first frame');
      // A flood while the page's main thread is held: the frames wait and
      // reach the table seconds after the gateway took them.
      const held = page.evaluate(() => { const end = Date.now() + 8000; while (Date.now() < end); });
      for (let i = 0; i < 30; i++) await gw.inject(up(10 + i));
      await held;
      await waitFor(async () => (await frameCount()) === 31, 15000, 'the flood in the table');
      await waitFor(() => page.evaluate(() => window.lagSeen.length > 0), 5000, 'the lag note');
      const seen = await page.evaluate(() => window.lagSeen);
      assert.match(seen[0], /^The table is catching up, [3-8] s behind the gateway\.$/);
      await page.waitForSelector('#frames-lag', { state: 'hidden' });
      // The feed dropped: the gap runs from the last frame before it.
      await dropFeed();
      await page.waitForSelector('#feed-badge.off');
      await gw.inject(up(100)); // lost
      await page.waitForSelector('#feed-badge.on', { timeout: 20000 });
      const rowsNow = () => page.$$eval('#frames-rows tr', (trs) => trs.map((tr) => (tr.classList.contains('gap')
        ? { gap: tr.textContent } : { fCnt: Number(tr.cells[4].textContent), time: tr.cells[0].textContent })));
      await waitFor(async () => (await gaps().count()) === 1, 5000, 'the open gap');
      let table = await rowsNow();
      assert.deepEqual(table[0], { gap: `Frames missing after ${table[1].time} (the live feed was down).` });
      assert.equal(table[1].fCnt, 39);
      await gw.inject(up(101));
      await waitFor(async () => (await frameCount()) === 32 && /^Frames missing from/.test(await gaps().textContent()), 10000, 'the gap closed');
      table = await rowsNow();
      assert.deepEqual(table.slice(0, 3).map((r) => r.fCnt ?? 'gap'), [101, 'gap', 39]);
      assert.equal(table[1].gap, `Frames missing from ${table[2].time} to ${table[0].time} (the live feed was down).`);
      // The times are the gateway's: those of the frames' detail.
      await page.locator('#frames-rows tr:not(.gap) button.link').nth(1).click();
      assert.ok((await page.textContent('#frame-detail-fields')).includes(`${table[2].time}.`), 'the time of the frame below the gap');
    });
  });

  it('keeps every row of a full table when paused, also those the store has let go since', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, gw, go, frameCount }) => {
      // A full table, as a reload of the tab brings it back.
      await page.evaluate(() => {
        const at = Date.now();
        const list = [];
        for (let i = 1000; i >= 1; i--) {
          const payload = `40${'04030201'}00${(i & 0xff).toString(16).padStart(2, '0')}${(i >> 8).toString(16).padStart(2, '0')}01000A0B0C0D`.toUpperCase();
          list.push({ report: { status: 0x10, modulation: 0x10, datarate: 0x10, bandwidth: 0x03, coderate: 0x01, freq: 923200000, rssi: -50, snr: 5,
            size: payload.length / 2, payload, timestamp: new Date(at - 1000 + i).toISOString() }, at });
        }
        // In place of what the page itself keeps as it goes.
        window.addEventListener('pagehide', (ev) => {
          ev.stopImmediatePropagation();
          sessionStorage.setItem('velmarond.heldFrames', JSON.stringify({ paused: false, since: at, list }));
        }, { capture: true });
      });
      await page.reload();
      await page.waitForSelector('#view-frames:not([hidden])');
      await waitFor(async () => (await frameCount()) === 1000, 10000, 'the full table drawn');
      await page.waitForSelector('#feed-badge.on');
      // 21 frames come while the table is not drawn; the store lets its 21
      // oldest go. Pause at once on coming back, before the rows are drawn.
      await go('overview');
      for (let i = 0; i < 21; i++) await gw.inject(up(2000 + i));
      await waitFor(async () => (await page.textContent('#ov-total')) === '21', 10000, 'the 21 frames taken');
      await page.evaluate(() => {
        window.addEventListener('hashchange', () => document.getElementById('frames-pause').click(), { once: true });
        document.querySelector('#nav a[href="#frames"]').click();
      });
      await page.waitForSelector('#view-frames:not([hidden])');
      assert.equal(await page.getAttribute('#frames-pause', 'aria-pressed'), 'true');
      assert.equal(await page.textContent('#frames-count'), '1000 frames - paused, 21 new frames waiting');
      const fCnts = await tableFCnts(page);
      assert.equal(fCnts.length, 1000);
      assert.deepEqual([fCnts[0], fCnts[999]], [1000, 1]);
    });
  });

  for (const [name, size] of SIZES) {
    it(`pauses on exactly the rows shown, and saves exactly what the table holds, in its order (${name})`, async () => {
      await withConsole(suite, { size, view: 'frames' }, async ({ page, gw, frameCount }) => {
        // Frames keep coming while the operator pauses, so that some always
        // arrive between two redraws of the table.
        let n = 0;
        const stream = setInterval(() => { gw.inject(up(n++)).catch(() => {}); }, 20);
        try {
          await waitFor(async () => (await frameCount()) >= 40, 15000, 'frames streaming');
          await page.click('#frames-pause');
        } finally {
          clearInterval(stream);
        }
        await waitFor(async () => /new frames? waiting$/.test(await page.textContent('#frames-count')), 5000, 'the pause');
        const held = await frameCount();
        const table = await tableFCnts(page);
        assert.equal(table.length, held, 'the count is that of the rows');
        const json = JSON.parse(await saved(page, '#frames-json'));
        assert.deepEqual(json.map((r) => fCntOf(r.payload)), table, 'JSON: the rows, in their order');
        const csv = (await saved(page, '#frames-csv')).trim().split('\r\n').slice(1);
        assert.deepEqual(csv.map((line) => Number(line.split(',')[4])), table, 'CSV: the rows, in their order');
        // All sent arrived: those not shown wait for Resume.
        await waitFor(async () => new RegExp(`- paused, ${n - held} new frames? waiting$`).test(await page.textContent('#frames-count')), 10000, 'every frame counted');
        await page.click('#frames-pause');
        await waitFor(async () => (await frameCount()) === n, 5000, 'the waiting frames shown');
      });
    });

    it(`keeps the frames held, paused or not, across a reload of the tab (${name})`, async () => {
      await withConsole(suite, { size, view: 'frames' }, async ({ page, gw, frameCount, gaps }) => {
        for (let i = 0; i < 3; i++) await gw.inject(up(500 + i));
        await waitFor(async () => (await frameCount()) === 3, 10000, 'three frames');
        await page.click('#frames-pause');
        await gw.inject(up(503));
        await waitFor(async () => /1 new frame waiting$/.test(await page.textContent('#frames-count')), 10000, 'one frame waiting');
        const before = await tableFCnts(page);
        await page.reload();
        await page.waitForSelector('#view-frames:not([hidden])');
        // Still paused, with the rows it held; what waited is not kept.
        assert.equal(await page.getAttribute('#frames-pause', 'aria-pressed'), 'true');
        assert.deepEqual(await tableFCnts(page), before);
        await page.waitForSelector('#feed-badge.on');
        await page.click('#frames-pause');
        await gw.inject(up(504));
        await waitFor(async () => (await frameCount()) === 4, 10000, 'the next frame');
        // Between the capture and the new frame: where frames went missing.
        const order = await page.$$eval('#frames-rows tr', (trs) => trs.map((tr) => (tr.classList.contains('gap') ? tr.textContent : Number(tr.cells[4].textContent))));
        assert.deepEqual(order.filter((x) => typeof x === 'number'), [504, 502, 501, 500]);
        assert.equal(typeof order[1], 'string');
        assert.match(order[1], /^Frames missing from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d \(the page was reloaded\)\.$/);
        assert.equal(await gaps().count(), 1);
        // Unpaused, a reload keeps them too.
        await page.reload();
        await page.waitForSelector('#view-frames:not([hidden])');
        await waitFor(async () => (await frameCount()) === 4, 5000, 'the frames back');
        assert.equal(await page.getAttribute('#frames-pause', 'aria-pressed'), 'false');
      });
    });

    it(`marks where the feed lost frames, in every selection, and tells the count in words (${name})`, async () => {
      await withConsole(suite, { size, view: 'frames' }, async ({ page, gw, dropFeed, frameCount, gaps, shot }) => {
        await gw.inject(up(1));
        await waitFor(async () => (await page.textContent('#frames-count')) === '1 frame', 10000, 'one frame');
        await dropFeed();
        await page.waitForSelector('#feed-badge.off');
        await gw.inject(up(2)); // lost: the feed is down
        await page.waitForSelector('#feed-badge.on', { timeout: 20000 });
        await gw.inject(up(3, { status: 0x11 }));
        await waitFor(async () => (await frameCount()) === 2, 10000, 'the frame after the gap');
        await waitFor(async () => (await gaps().count()) === 1, 5000, 'the gap row');
        assert.equal(await page.textContent('#frames-count'), '2 frames');
        assert.match(await gaps().textContent(), /^Frames missing from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d \(the live feed was down\)\.$/);
        const order = await page.$$eval('#frames-rows tr', (trs) => trs.map((tr) => (tr.classList.contains('gap') ? 'gap' : tr.className)));
        assert.deepEqual(order, ['crc-bad', 'gap', 'crc-ok']);
        // A filter keeps the gap where it was.
        await page.selectOption('#f-crc', 'ok');
        await waitFor(async () => (await page.textContent('#frames-count')) === '1 of 2 frames shown', 5000, 'the filter');
        assert.equal(await gaps().count(), 1);
        await page.click('#frames-pause');
        assert.equal(await page.textContent('#frames-count'), '1 of 2 frames shown - paused, 0 new frames waiting');
        await shot(`frames-gap-${name}`);
      });
    });
  }
});
