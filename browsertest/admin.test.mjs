// Administration: the account's password. The file's gateway is its own, as
// the test changes the password.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, FILE_TIMEOUT_MS } from './lib.mjs';

describe('administration', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('checks a new password before changing it, then drops the default-password banner', async () => {
    await withConsole(suite, { view: 'admin' }, async ({ page, shot }) => {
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
    // The next log-in takes the new password only.
    await withConsole(suite, { view: 'admin', login: false }, async ({ page, logIn }) => {
      await logIn('plumx');
      await page.waitForSelector('#login-msg.error');
      await logIn('a-longer-secret');
      await page.waitForSelector('#view-admin:not([hidden])');
      assert.ok(await page.isHidden('#banner-default-pw'));
    });
  });
});
