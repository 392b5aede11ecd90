// The header: the Display settings (time zone and byte order) and how they
// open and close, the header's height on a phone, and control contrast.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, waitFor, dataUp, contrast, ABP_DEVADDR, PHONE, SIZES, ZONE, FILE_TIMEOUT_MS } from './lib.mjs';

describe('display settings and header', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('writes times in local time with its zone, the date where it is not today, or in UTC when asked', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, gw, rows, setting, go }) => {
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
      // The setting, as the operator makes it, renames the column and rewrites the rows.
      await gw.inject({ payload: dataUp(ABP_DEVADDR, 1, '01', '00'), freq_hz: 923200000 });
      await waitFor(async () => (await rows().count()) === 1, 10000, 'a frame');
      await rows().first().click();
      const ts = JSON.parse(await page.textContent('#frame-detail-json')).timestamp;
      await page.keyboard.press('Escape');
      await setting('#set-zone', 'utc');
      assert.equal(await page.textContent('#view-frames th[data-time-name]'), 'Time (UTC)');
      await waitFor(async () => (await rows().first().locator('td').first().textContent()) === new Date(ts).toISOString().slice(11, 19), 5000, 'the time in UTC');
      await go('devices');
      await waitFor(async () => / \(UTC\)$/.test(await page.textContent('#sessions-time')), 10000, 'the refresh time in UTC');
      await setting('#set-zone', 'local');
      assert.equal(await page.textContent('#view-devices strong[data-id-order]'), 'as devices print them (MSB first)');
      await waitFor(async () => new RegExp(`^refreshed \\d\\d:\\d\\d:\\d\\d \\(${ZONE}\\)$`).test(await page.textContent('#sessions-time')), 10000, 'the refresh time in the zone');
    });
  });

  for (const [name, size] of SIZES) {
    it(`opens the Display panel on screen and closes it by Escape, a choice or a click elsewhere (${name})`, async () => {
      await withConsole(suite, { size, view: 'devices' }, async ({ page, setting, shot }) => {
        const open = () => page.evaluate(() => document.querySelector('.settings').open);
        await page.click('.settings summary');
        assert.ok(await open());
        const panel = await page.locator('.settings-panel').boundingBox();
        assert.ok(panel.x >= 0 && panel.x + panel.width <= size.width, `panel at ${JSON.stringify(panel)}`);
        // The views stay reachable: the panel covers no link of the navigation.
        for (const a of await page.locator('#nav a').all()) {
          const box = await a.boundingBox();
          const inside = box.y < panel.y + panel.height && box.y + box.height > panel.y && box.x < panel.x + panel.width && box.x + box.width > panel.x;
          assert.ok(!inside, `${await a.textContent()} is covered`);
        }
        await shot(`settings-${name}`);
        await page.focus('#set-zone');
        await page.keyboard.press('Escape');
        await waitFor(async () => !(await open()), 5000, 'closed by Escape');
        assert.equal(await page.evaluate(() => document.activeElement.tagName), 'SUMMARY');
        await page.click('.settings summary');
        await page.click('#devices-h');
        await waitFor(async () => !(await open()), 5000, 'closed by a click elsewhere');
        await setting('#set-order', 'frame'); // closes by the choice
        assert.equal(await page.textContent('label[for="s-devaddr"]'), 'DevAddr (frame order)');
      });
    });
  }

  it('leaves most of a phone screen to the view', async () => {
    await withConsole(suite, { size: PHONE, view: 'devices' }, async ({ page }) => {
      const top = await page.evaluate(() => document.getElementById('devices-h').getBoundingClientRect().top);
      // Header, navigation and the default-password banner together.
      assert.ok(top <= PHONE.height / 4, `the view starts at ${top} px`);
    });
  });

  it('draws fields and controls with a contrast of at least 3:1, light and dark', async () => {
    for (const colorScheme of ['light', 'dark']) {
      await withConsole(suite, { view: 'frames', colorScheme }, async ({ page }) => {
        const colours = await page.evaluate(() => ['#f-devaddr', '#f-crc', '.settings summary', '#frames-clear'].map((sel) => {
          const el = document.querySelector(sel);
          let bg = 'rgba(0, 0, 0, 0)';
          for (let p = el; p && /rgba\(.*, 0\)|transparent/.test(bg); p = p.parentElement) bg = getComputedStyle(p).backgroundColor;
          return [sel, getComputedStyle(el).borderTopColor, bg];
        }));
        for (const [sel, border, bg] of colours)
          assert.ok(contrast(border, bg) >= 3, `${colorScheme}: ${sel} border ${border} on ${bg} is ${contrast(border, bg).toFixed(2)}:1`);
      });
    }
  });
});
