// The configuration view: field checks in the form's words, the review of
// changes, and the gateway's refusals shown at the field they concern.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, waitFor, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

// Answers the next patch as the gateway refuses a member.
const refusePatch = (page, message) => page.route('**/rpc/v1', (route) => {
  if (!/forwarder-config\/patch/.test(route.request().postData() || '')) return route.continue();
  return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: { code: 23001, message } }) });
});

async function filled(page) {
  await waitFor(async () => (await page.inputValue('#c-gateway-id')) === 'AA555A0000000000', 10000, 'the form filled');
}

describe('configuration', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('reviews a change, and shows a refusal of a member without a field in the document', async () => {
    await withConsole(suite, { view: 'config' }, async ({ page, shot }) => {
      await filled(page);
      await page.fill('#c-gateway-id', 'AA555A0000000001');
      // The JSON beside the form follows it, and the review lists the change.
      assert.match(await page.inputValue('#config-json'), /"gateway_ID": "AA555A0000000001"/);
      await page.click('#config-form button[type=submit]');
      await page.waitForSelector('#config-review:not([hidden])');
      assert.match(await page.textContent('#config-diff'), /gateway_conf\.gateway_ID: "AA555A0000000000" → "AA555A0000000001"/);
      await shot('config-desktop');
      await page.click('#config-cancel');
      // A value only the gateway refuses, edited in the JSON document.
      const doc = JSON.parse(await page.inputValue('#config-json'));
      doc.gateway_conf.gateway_ID = 'AA555A0000000000';
      doc.SX1301_conf.radio_0.type = 'SX9999';
      await page.fill('#config-json', JSON.stringify(doc, null, 2));
      await page.click('#config-form button[type=submit]');
      await page.waitForSelector('#config-review:not([hidden])');
      const replied = page.waitForResponse((r) => r.url().endsWith('/rpc/v1') && /forwarder-config\/patch/.test(r.request().postData()));
      await page.click('#config-save');
      const reply = await (await replied).json();
      assert.ok(reply.error, 'the gateway refuses the radio type');
      await page.waitForSelector('#config-msg.error');
      assert.ok((await page.textContent('#config-msg')).includes(reply.error.message));
      assert.equal(await page.textContent('#config-json-err'), reply.error.message);
      await shot('config-refused-desktop');
    });
  });

  it('speaks of a radio restart only for a change of the radio\'s section, and says whether a save restarted it, as the gateway answered', async () => {
    await withConsole(suite, { view: 'config' }, async ({ page }) => {
      await filled(page);
      const saveAs = async (selector, value) => {
        if (selector === '#c-http-method') await page.selectOption(selector, value);
        else await page.fill(selector, value);
        await page.click('#config-form button[type=submit]');
        await page.waitForSelector('#config-review:not([hidden])');
        const review = await page.$eval('#config-review', (el) => ({
          warns: [...el.querySelectorAll('p.warn-text')].filter((p) => p.offsetParent).map((p) => p.textContent),
          button: el.querySelector('#config-save').textContent,
        }));
        const replied = page.waitForResponse((r) => r.url().endsWith('/rpc/v1') && /forwarder-config\/patch/.test(r.request().postData()));
        await page.click('#config-save');
        const reply = await (await replied).json();
        await page.waitForSelector('#config-msg.ok');
        return { reply, review, said: await page.textContent('#config-msg') };
      };
      const QUIET = { warns: [], button: 'Save' };
      const RESTART = { warns: ['The radio restarts when you save: no frames are received for a few seconds.'], button: 'Save and restart the radio' };
      // An upload address alone: no word of a restart, and none happens.
      let { reply, review, said } = await saveAs('#c-http-url', 'http://127.0.0.1:9/up');
      assert.deepEqual(review, QUIET);
      assert.equal(reply.output.radioRestarted, false);
      assert.equal(said, 'Saved. The radio kept running: only its own settings restart it.');
      await saveAs('#c-http-url', '');
      const method = await page.inputValue('#c-http-method');
      const other = method === 'POST' ? 'PUT' : 'POST';
      ({ reply, review, said } = await saveAs('#c-http-method', other));
      assert.deepEqual(review, QUIET);
      assert.equal(reply.output.radioRestarted, false);
      assert.equal(said, 'Saved. The radio kept running: only its own settings restart it.');
      const freq = Number(await page.inputValue('#c-r0-freq'));
      ({ reply, review, said } = await saveAs('#c-r0-freq', String(freq + 100000)));
      assert.deepEqual(review, RESTART);
      assert.equal(reply.output.radioRestarted, true);
      assert.equal(said, 'Saved. The radio restarted with the new configuration.');
      // Back as the file was, for the tests that follow.
      await saveAs('#c-r0-freq', String(freq));
      await saveAs('#c-http-method', method);
    });
  });

  for (const [name, size] of SIZES) {
    it(`names each field by its label with what it takes, before sending (${name})`, async () => {
      await withConsole(suite, { size, view: 'config' }, async ({ page }) => {
        await filled(page);
        let asked = 0;
        page.on('request', (r) => { if (/forwarder-config\/patch/.test(r.postData() || '')) asked++; });
        const cases = [
          ['#c-gateway-id', 'AA555A00', 'Gateway ID must be 16 hex digits (0-9, A-F)'],
          ['#c-port-up', '70000', 'Last UDP port (serv_port_up) must be a whole number from 1 to 65535, at most 15 above the first UDP port (16 forwards at most)'],
          ['#c-http-url', 'ftp://x', 'HTTP forward URL must be empty, or a URL with http:// or https:// and a host, such as http://192.0.2.1:8080/up'],
          ['#c-r0-freq', '923', 'Radio 0 centre frequency (Hz) must be a whole number of Hz from 779000000 to 1020000000 for an SX1257'],
        ];
        for (const [sel, value, text] of cases) {
          const good = await page.inputValue(sel);
          await page.fill(sel, value);
          await page.click('#config-form button[type=submit]');
          assert.equal(await page.textContent(`${sel}-err`), text);
          assert.ok(await page.isHidden('#config-review'));
          await page.fill(sel, good);
          assert.equal(await page.textContent(`${sel}-err`), '', 'the message goes once the field is right');
        }
        // A rule that ties two fields: at most 16 UDP ports.
        const down = Number(await page.inputValue('#c-port-down'));
        await page.fill('#c-port-up', String(down + 16));
        await page.click('#config-form button[type=submit]');
        assert.match(await page.textContent('#c-port-up-err'), /^Last UDP port \(serv_port_up\) must be/);
        await page.fill('#c-port-up', String(down + 15));
        assert.equal(await page.textContent('#c-port-up-err'), '');
        assert.equal(asked, 0);
      });
    });

    it(`shows the gateway's refusal at its field in the form's words, its own message beside it (${name})`, async () => {
      await withConsole(suite, { size, view: 'config' }, async ({ page }) => {
        await filled(page);
        const cases = [
          // gateway's message, field, shown
          ['gateway_conf.serv_port_down must be at most serv_port_up', '#c-port-down',
            'First UDP port (serv_port_down) must be at most the last UDP port (serv_port_up)'],
          ['SX1301_conf.radio_1.freq must be between 862000000 and 1020000000 (Hz) for an SX1257', '#c-r1-freq',
            'Radio 1 centre frequency (Hz) must be between 862000000 and 1020000000 (Hz) for an SX1257'],
          ['gateway_conf.http_url must be an http or https URL with a host', '#c-http-url',
            'HTTP forward URL must be an http or https URL with a host'],
        ];
        for (const [message, sel, shown] of cases) {
          await refusePatch(page, message);
          try {
            await page.fill('#c-gateway-id', 'AA555A0000000002');
            await page.click('#config-form button[type=submit]');
            await page.click('#config-save');
            await page.waitForSelector('#config-msg.error');
            assert.equal(await page.textContent(`${sel}-err`), shown);
            assert.equal(await page.textContent('#config-msg'), `The gateway refused the configuration: ${shown}.`);
            assert.equal(await page.evaluate(() => document.activeElement.id), sel.slice(1));
            const said = page.locator(`${sel} ~ details.gateway-said`);
            await said.locator('summary').click();
            assert.equal(await said.locator('code').textContent(), message);
            // Edited (a digit typed and taken back): the refusal goes.
            await page.focus(sel);
            await page.keyboard.press('End');
            await page.keyboard.type('1');
            await page.keyboard.press('Backspace');
            assert.equal(await page.textContent(`${sel}-err`), '');
            assert.equal(await said.count(), 0);
          } finally {
            await page.unroute('**/rpc/v1');
          }
        }
        await page.click('#config-reload');
        await filled(page);
      });
    });
  }
});
