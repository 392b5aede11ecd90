// Devices: the sessions, the form that adds one, the OTAA devices, and
// identifiers in the byte order the operator chose.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, waitFor, printed, ABP_DEVADDR, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

describe('devices', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('checks a session before adding it, adds it, and deletes it after asking', async () => {
    await withConsole(suite, { view: 'devices' }, async ({ page, shot }) => {
      let asked = 0;
      const count = (r) => { if (/lora-session\/add/.test(r.postData() || '')) asked++; };
      page.on('request', count);
      await page.fill('#s-devaddr', '0A0B0C');
      await page.fill('#s-netid', '000013');
      await page.fill('#s-nwkskey', '000102030405060708090A0B0C0D0E0F');
      await page.fill('#s-appskey', 'nothex');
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
  });

  it('keeps the keyboard focus on the same control of the same session across refreshes', async () => {
    await withConsole(suite, { view: 'devices' }, async ({ page, api }) => {
      const link = `#sessions-rows tr[data-devaddr="${ABP_DEVADDR}"] a[data-kind="downlink"]`;
      await page.waitForSelector(link);
      await page.focus(link);
      const focused = () => page.evaluate(() => {
        const el = document.activeElement;
        return `${el.closest('tr') ? el.closest('tr').dataset.devaddr : ''} ${el.textContent}`;
      });
      const refreshed = async (before) => {
        await waitFor(async () => (await page.textContent('#sessions-time')) !== before, 15000, 'a refresh');
        return page.textContent('#sessions-time');
      };
      let time = await page.textContent('#sessions-time');
      // A refresh that brings a new session redraws the table around the focus.
      const added = await api('lora-session/add', { region: 'AS_923_925', devAddr: '0E0D0C0B', netId: '000013',
        nwkSKey: '000102030405060708090A0B0C0D0E0F', appSKey: '0F0E0D0C0B0A09080706050403020100' });
      assert.deepEqual(added.output, {});
      time = await refreshed(time);
      await page.waitForSelector('#sessions-rows tr[data-devaddr="0E0D0C0B"]');
      assert.equal(await focused(), `${ABP_DEVADDR} Downlink`);
      await api('lora-session/delete', { devAddr: '0E0D0C0B' });
      await refreshed(time);
      await page.waitForSelector('#sessions-rows tr[data-devaddr="0E0D0C0B"]', { state: 'detached' });
      assert.equal(await focused(), `${ABP_DEVADDR} Downlink`);
      // The keyboard goes on from there.
      await page.keyboard.press('Tab');
      assert.equal(await focused(), `${ABP_DEVADDR} Delete`);
    });
  });

  it('shows and takes identifiers in the byte order the operator chooses, names it, and remembers it', async () => {
    await withConsole(suite, { view: 'devices' }, async ({ page, setting }) => {
      await setting('#set-order', 'frame');
      assert.equal(await page.textContent('label[for="s-devaddr"]'), 'DevAddr (frame order)');
      assert.equal(await page.textContent('#view-devices strong[data-id-order]'), 'as in the configuration file (frame order)');
      await waitFor(async () => (await page.textContent('#otaa-rows')).includes('0004A30B001C0530'), 10000, 'the OTAA device');
      assert.match(await page.textContent('#otaa-rows'), /0004A30B001C053070B3D57ED000000126011F01000013not joined/);
      await waitFor(async () => new RegExp(ABP_DEVADDR).test(await page.textContent('#sessions-rows')), 10000, 'the session in frame order');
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
  });

  for (const [name, size] of SIZES) {
    it(`shows each session's counters and actions on screen without sideways scrolling (${name})`, async () => {
      await withConsole(suite, { size, view: 'devices' }, async ({ page, noSidewaysScroll, shot }) => {
        const row = page.locator('#sessions-rows tr', { hasText: printed(ABP_DEVADDR) });
        await row.waitFor();
        await noSidewaysScroll('devices');
        for (const wrap of await page.locator('#view-devices .table-wrap').all())
          assert.ok(await wrap.evaluate((el) => el.scrollWidth <= el.clientWidth), 'no table scrolls sideways');
        for (const cell of await row.locator('td').all()) {
          const box = await cell.boundingBox();
          assert.ok(box.x >= 0 && box.x + box.width <= size.width, `a cell at ${JSON.stringify(box)}`);
        }
        for (const name of ['Downlink', `Delete session ${printed(ABP_DEVADDR)}`]) {
          const box = await row.getByRole(name === 'Downlink' ? 'link' : 'button', { name }).boundingBox();
          assert.ok(box.height >= 24 && box.x + box.width <= size.width, `${name} at ${JSON.stringify(box)}`);
        }
        // On a phone each value is headed by its name.
        if (size.width < 700) {
          const heads = await row.locator('td').evaluateAll((tds) => tds.map((td) => getComputedStyle(td, '::before').content));
          assert.deepEqual(heads.slice(0, 4), ['"DevAddr (MSB first)"', '"NetID (MSB first)"', '"FCntUp"', '"FCntDn"']);
        }
        await shot(`devices-${name}`);
      });
    });
  }
});
