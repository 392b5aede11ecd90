// The downlink form: checks against the configured region and gain table,
// the gateway's answer in a sentence, and the transmission itself.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startSuite, withConsole, waitFor, ABP_DEVADDR, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

// Answers the next "lora/send" as the gateway would refuse it.
const refuseSend = (page, message) => page.route('**/rpc/v1', (route) => {
  if (!/lora\/send/.test(route.request().postData() || '')) return route.continue();
  return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: { code: 22000, message } }) });
});

async function ready(page) {
  await waitFor(async () => (await page.inputValue('#d-devaddr')) === ABP_DEVADDR, 10000, 'the session to choose');
  await page.fill('#d-payload', 'CAFE');
}

describe('downlink', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('sends a downlink that the concentrator transmits, and says it was queued', async () => {
    await withConsole(suite, { view: 'downlink' }, async ({ page, gw, shot }) => {
      await ready(page);
      await page.fill('#d-payload', '0A0');
      await page.click('#downlink-form button[type=submit]');
      assert.equal(await page.textContent('#d-payload-err'), 'Hex needs two digits per byte');
      await page.fill('#d-payload', 'CAFE');
      await page.fill('#d-freq', '923.4');
      await page.selectOption('#d-sf', '9');
      await page.selectOption('#d-cr', '6');
      await page.click('#downlink-form button[type=submit]');
      await page.waitForSelector('#downlink-msg.ok');
      assert.equal(await page.textContent('#downlink-msg'), 'Queued for transmission to 01020304.');
      assert.equal(await page.locator('#view-downlink pre').count(), 0, 'no raw reply');
      await waitFor(() => fs.existsSync(gw.txLog) && fs.readFileSync(gw.txLog, 'utf8').trim(), 10000, 'a transmission');
      const tx = JSON.parse(fs.readFileSync(gw.txLog, 'utf8').trim().split('\n').pop());
      assert.equal(tx.freq_hz, 923400000);
      assert.equal(tx.rf_power, 14);
      assert.equal(tx.size, 15); // MHDR, FHDR (7), FPort, 2 bytes, MIC
      assert.equal(tx.payload.slice(0, 10), `60${ABP_DEVADDR}`);
      await shot('downlink-desktop');
    });
  });

  for (const [name, size] of SIZES) {
    it(`checks frequency and power against the region's band and the gain table before sending (${name})`, async () => {
      await withConsole(suite, { size, view: 'downlink' }, async ({ page }) => {
        await ready(page);
        let asked = 0;
        page.on('request', (r) => { if (/lora\/send/.test(r.postData() || '')) asked++; });
        const cases = [
          // freq, power, frequency error, power error
          ['868.1', '14', 'A frequency in MHz within the AS_923_925 band, from 915 to 928', ''],
          ['923.2', '100', '', "At most 14 dBm, the gain table's highest entry"],
          ['abc', '1.5', 'A frequency in MHz within the AS_923_925 band, from 915 to 928', 'A whole number of dBm from -128 to 14'],
        ];
        for (const [freq, power, freqErr, powerErr] of cases) {
          await page.fill('#d-freq', freq);
          await page.fill('#d-power', power);
          await page.click('#downlink-form button[type=submit]');
          assert.equal(await page.textContent('#d-freq-err'), freqErr, `${freq} MHz`);
          assert.equal(await page.textContent('#d-power-err'), powerErr, `${power} dBm`);
        }
        assert.equal(asked, 0, 'nothing is sent while a field is wrong');
        // The session's choice shows the whole identifier and NetID.
        const cut = await page.$eval('#d-devaddr', (sel) => {
          const probe = document.createElement('span');
          probe.style.cssText = `font: ${getComputedStyle(sel).font}; position: absolute; white-space: pre`;
          probe.textContent = sel.selectedOptions[0].textContent;
          document.body.append(probe);
          const w = probe.getBoundingClientRect().width;
          probe.remove();
          return w > sel.clientWidth - 24;
        });
        assert.equal(cut, false, 'the chosen session is not cut off');
      });
    });

    it(`shows the gateway's refusal with its reason once, and a lost answer as not confirmed (${name})`, async () => {
      await withConsole(suite, { size, view: 'downlink' }, async ({ page }) => {
        await ready(page);
        const cases = [
          ['Power 20 dBm is above the gain table\'s highest entry (14 dBm)',
            'The gateway refused the downlink: Power 20 dBm is above the gain table\'s highest entry (14 dBm).'],
          ['No session for DevAddr 04030201',
            'The gateway refused the downlink: No session for DevAddr 01020304. The list of sessions was read again.'],
        ];
        for (const [message, shown] of cases) {
          await refuseSend(page, message);
          await page.click('#downlink-form button[type=submit]');
          await page.waitForSelector('#downlink-msg.error');
          await waitFor(async () => (await page.textContent('#downlink-msg')) === shown, 5000, shown);
          await page.unroute('**/rpc/v1');
          await page.fill('#d-payload', 'CAFE'); // an edit clears the message
          assert.equal(await page.textContent('#downlink-msg'), '');
        }
        await page.route('**/rpc/v1', (route) => (/lora\/send/.test(route.request().postData() || '') ? route.abort() : route.continue()));
        await page.click('#downlink-form button[type=submit]');
        await page.waitForSelector('#downlink-msg.error');
        assert.equal(await page.textContent('#downlink-msg'), 'The downlink was not confirmed: the gateway cannot be reached.');
        await page.unroute('**/rpc/v1');
      });
    });
  }

  it('names the DevAddr of a refusal in the order chosen, and offers no session that went', async () => {
    await withConsole(suite, { view: 'downlink' }, async ({ page, api, go, setting }) => {
      const mine = '0D0C0B0A'; // frame order; devices print 0A0B0C0D
      const option = () => page.locator(`#d-devaddr option[value="${mine}"]`);
      for (const [order, shownAddr] of [['msb', '0A0B0C0D'], ['frame', mine]]) {
        await setting('#set-order', order);
        const added = await api('lora-session/add', { region: 'AS_923_925', devAddr: mine, netId: '000013',
          nwkSKey: '000102030405060708090A0B0C0D0E0F', appSKey: '0F0E0D0C0B0A09080706050403020100' });
        assert.deepEqual(added.output, {});
        // The view reads the sessions whenever it opens.
        await go('overview');
        await go('downlink');
        await waitFor(async () => (await option().count()) === 1, 5000, 'the new session offered');
        assert.ok((await option().textContent()).startsWith(`${shownAddr} `));
        await page.selectOption('#d-devaddr', mine);
        await page.fill('#d-payload', 'CAFE');
        // Deleted elsewhere while the form stood open.
        await api('lora-session/delete', { devAddr: mine });
        await page.click('#downlink-form button[type=submit]');
        await waitFor(async () => /read again/.test(await page.textContent('#downlink-msg')), 10000, 'the refusal');
        assert.equal(await page.textContent('#downlink-msg'),
          `The gateway refused the downlink: No session for DevAddr ${shownAddr}. The list of sessions was read again.`);
        assert.equal(await option().count(), 0, 'the session gone from the choices');
        assert.equal(await page.inputValue('#d-devaddr'), '', 'no other session chosen in its place');
      }
    });
  });
});
