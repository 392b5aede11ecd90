// Every view at desktop and phone width, light and dark: no accessibility
// violation that axe finds, and no sideways scrolling. Screenshots of each
// land in the build folder.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, waitFor, dataUp, joinRequest, ABP_DEVADDR, SIZES, VIEWS, FILE_TIMEOUT_MS } from './lib.mjs';

describe('every view', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  for (const [name, size] of SIZES) {
    for (const colorScheme of ['light', 'dark']) {
      it(`passes axe and fits the width (${name}, ${colorScheme})`, async () => {
        await withConsole(suite, { size, colorScheme }, async ({ page, gw, go, axe, noSidewaysScroll, dropFeed, shot }) => {
          await gw.inject({ payload: dataUp(ABP_DEVADDR, 1, '01', 'AABB'), freq_hz: 923200000 });
          await dropFeed(); // a gap row and the overview's note among what is checked
          await page.waitForSelector('#feed-badge.on', { timeout: 20000 });
          await gw.inject({ payload: joinRequest, freq_hz: 923200000, datarate: 0x40 });
          await waitFor(async () => /at least/.test(await page.textContent('#ov-total')), 10000, 'the frames counted');
          for (const view of VIEWS) {
            await go(view);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            await noSidewaysScroll(view);
            assert.deepEqual(await axe(), [], `${view}: axe's violations`);
            await shot(`${view}-${name}${colorScheme === 'dark' ? '-dark' : ''}`);
          }
          // The frame's detail, open.
          await go('frames');
          await page.locator('#frames-rows tr:not(.gap) button.link').first().click();
          await page.waitForSelector('#frame-detail[open]');
          assert.deepEqual(await axe(), [], "the frame's detail: axe's violations");
        });
      });
    }
  }
});
