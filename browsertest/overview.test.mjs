// The overview: traffic figures, the signal chart, and figures that say so
// when the feed lost frames.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, waitFor, dataUp, joinRequest, ABP_DEVADDR, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

describe('overview', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('draws the signal chart and the counts', async () => {
    await withConsole(suite, {}, async ({ page, gw, shot }) => {
      await gw.inject({ payload: dataUp(ABP_DEVADDR, 42, '01', 'AABB'), freq_hz: 923200000, datarate: 0x10 });
      await gw.inject({ payload: dataUp('11223344', 43, '02', 'CC'), status: 0x11, freq_hz: 923400000, datarate: 0x02 });
      await gw.inject({ payload: joinRequest, freq_hz: 923200000, datarate: 0x40 });
      await gw.inject({ payload: 'A1B2C3D4E5F6', freq_hz: 923800000, datarate: 0x08 });
      await gw.inject({ payload: 'FF00', status: 0x01, freq_hz: 923600000 });
      await gw.inject({ payload: dataUp(ABP_DEVADDR, 44, '01', '00'), freq_hz: 923200000, rssi: -46.8, snr: 7.3 });
      await waitFor(async () => (await page.textContent('#ov-total')) === '6', 10000, 'six frames counted');
      await waitFor(async () => Number(await page.getAttribute('#chart-rssi', 'data-points')) >= 6, 5000, 'the RSSI chart');
      assert.equal(await page.locator('#chart-rssi path.dots.ok').count(), 1);
      assert.equal(await page.locator('#chart-rssi path.dots.bad').count(), 1);
      const box = await page.locator('#chart-snr').boundingBox();
      assert.ok(box.width > 200 && box.height > 100);
      assert.match(await page.textContent('#ov-bad'), /^16\.7 % \(1\)$/);
      assert.match(await page.textContent('#ov-freq'), /923\.200 MHz\s*3/);
      assert.match(await page.textContent('#ov-sf'), /SF7\s*1.*SF9\s*1.*SF10\s*3.*SF12\s*1/s);
      assert.ok(await page.isHidden('#ov-gap'), 'nothing was lost');
      await shot('overview-desktop');
    });
  });

  it('keeps the rate and signal windows to the span the overview shows', async () => {
    await withConsole(suite, {}, async ({ page }) => {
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
  });

  it('draws the count and the bars from the same frames at every moment', async () => {
    await withConsole(suite, {}, async ({ page, gw }) => {
      const freqs = [923200000, 923400000, 923600000];
      const rates = [0x02, 0x04, 0x08, 0x10];
      let sent = 0;
      let flowing = true;
      // Frames keep coming while the figures are read.
      const flow = (async () => {
        while (flowing) {
          await gw.inject({ payload: dataUp(ABP_DEVADDR, sent, '01', '00'), freq_hz: freqs[sent % 3], datarate: rates[sent % 4] });
          sent++;
          await new Promise((r) => setTimeout(r, 20)); // about 50 frames a second
        }
      })();
      try {
        let last = '0';
        for (let moment = 0; moment < 5; moment++) {
          await page.waitForFunction((before) => document.getElementById('ov-total').textContent !== before, last, { timeout: 15000 });
          const seen = await page.evaluate(() => {
            const sum = (id) => [...document.querySelectorAll(`#${id} .bar-value`)].reduce((n, el) => n + Number(el.textContent), 0);
            return { total: document.getElementById('ov-total').textContent, freq: sum('ov-freq'), sf: sum('ov-sf') };
          });
          assert.deepEqual(seen, { total: seen.total, freq: Number(seen.total), sf: Number(seen.total) }, `moment ${moment + 1}`);
          last = seen.total;
        }
      } finally {
        flowing = false;
        await flow;
      }
    });
  });

  for (const [name, size] of SIZES) {
    it(`says its figures are incomplete once the feed lost frames (${name})`, async () => {
      await withConsole(suite, { size }, async ({ page, gw, dropFeed, shot }) => {
        await gw.inject({ payload: dataUp(ABP_DEVADDR, 1, '01', '00'), freq_hz: 923200000 });
        await waitFor(async () => (await page.textContent('#ov-total')) === '1', 10000, 'the first frame counted');
        assert.equal(await page.textContent('#ov-rate'), '1');
        await dropFeed();
        await page.waitForSelector('#feed-badge.off');
        // Sent while the feed is down: the console never sees it.
        await gw.inject({ payload: dataUp(ABP_DEVADDR, 2, '01', '00'), freq_hz: 923200000 });
        await waitFor(async () => /^at least 1$/.test(await page.textContent('#ov-total')), 5000, 'the total marked while the feed is down');
        await page.waitForSelector('#feed-badge.on', { timeout: 20000 });
        await gw.inject({ payload: dataUp(ABP_DEVADDR, 3, '01', '00'), freq_hz: 923200000 });
        await waitFor(async () => (await page.textContent('#ov-total')) === 'at least 2', 10000, 'the frame after the gap counted');
        assert.equal(await page.textContent('#ov-rate'), 'at least 2', 'the last minute holds the gap');
        assert.equal(await page.textContent('#ov-bad'), '0.0 % (at least 0)');
        assert.match(await page.textContent('#ov-gap'),
          /^These figures are incomplete since \d\d:\d\d:\d\d: frames were lost while the live feed was down \(last from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d\)\.$/);
        assert.ok(await page.isVisible('#ov-gap'));
        await shot(`overview-gap-${name}`);
      });
    });
  }
});
