// Logging in and out of the console, at the gateway's address and at
// localhost, and the return after a gateway restart.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withConsole, waitFor, dataUp, ABP_DEVADDR, DESKTOP, PHONE, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

const RESTARTED = 'The gateway has restarted, and a restart ends every login. Log in again to return to Live frames.';

describe('log-in', { timeout: FILE_TIMEOUT_MS }, () => {
  let suite;
  before(async () => { suite = await startSuite(); });
  after(async () => { if (suite) await suite.close(); });

  it('shows the log-in form alone, refuses a wrong password beside it, is busy while the gateway answers, then opens on the overview', async () => {
    await withConsole(suite, { login: false }, async ({ page, logIn, shot, gw }) => {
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
  });

  for (const [name, size] of SIZES) {
    it(`leaves nothing of the console on the page after logging out (${name})`, async () => {
      await withConsole(suite, { size, view: 'frames' }, async ({ page }) => {
        await page.click('#logout');
        await page.waitForSelector('#view-login:not([hidden])');
        assert.equal(await page.textContent('#login-msg'), 'Logged out.');
        for (const sel of ['#nav', '#feed-badge', '#logout', '.settings', '#view-frames', '#banner-default-pw', '#banner-feed'])
          assert.equal(await page.isVisible(sel), false, `${sel} is hidden after logging out`);
        assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('nav')).display), 'none');
        assert.equal(await page.locator('#nav a[aria-current]').count(), 0);
      });
    });
  }

  it('works at localhost as well as at 127.0.0.1', async () => {
    const context = await suite.browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://localhost:${suite.gw.port}/ui#devices`);
      await page.fill('#login-username', 'admin');
      await page.fill('#login-password', 'plumx');
      await page.click('#login-form button[type=submit]');
      await page.waitForSelector('#view-devices:not([hidden])');
      await page.waitForSelector('#feed-badge.on');
      await waitFor(async () => (await page.textContent('#sessions-rows')).includes('01020304'), 10000, 'the sessions');
    } finally {
      await context.close();
    }
  });

  it('says the feed is down, then after a restart says why the log-in is asked for, returns to the same view and filters, and marks the frames missed', async () => {
    await withConsole(suite, { view: 'frames' }, async ({ page, gw, logIn, rows, gaps, frameCount, shot, go }) => {
      await page.selectOption('#f-crc', 'ok');
      assert.equal(new URL(page.url()).hash, '#frames?crc=ok');
      // Through the navigation and back, the filters stay.
      await go('overview');
      await go('frames');
      assert.equal(new URL(page.url()).hash, '#frames?crc=ok');
      assert.equal(await page.inputValue('#f-crc'), 'ok');
      await gw.inject({ payload: dataUp(ABP_DEVADDR, 299, '01', '00'), freq_hz: 923200000 });
      await waitFor(async () => (await frameCount()) === 1, 10000, 'a frame before the restart');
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
      await logIn('plumx');
      await page.waitForSelector('#view-frames:not([hidden])');
      assert.equal(new URL(page.url()).hash, '#frames?crc=ok');
      assert.equal(await page.inputValue('#f-crc'), 'ok');
      assert.equal(await page.getAttribute('#nav a[href="#frames"]', 'aria-current'), 'page');
      assert.equal(await page.textContent('#login-msg'), '', 'the message goes once logged in again');
      await page.waitForSelector('#feed-badge.on');
      await gw.inject({ payload: dataUp(ABP_DEVADDR, 300, '01', '00'), freq_hz: 923200000 });
      await gw.inject({ payload: dataUp(ABP_DEVADDR, 301, '01', '00'), freq_hz: 923200000, status: 0x11 });
      await waitFor(async () => (await frameCount()) === 3, 10000, 'two frames after the restart');
      assert.equal(await rows().first().locator('td').nth(4).textContent(), '300', 'the filter holds');
      // The time the gateway was away stands between the frames before and after.
      assert.equal(await gaps().count(), 1);
      const order = await page.$$eval('#frames-rows tr', (trs) => trs.map((tr) => (tr.classList.contains('gap') ? 'gap' : tr.cells[4].textContent)));
      assert.deepEqual(order, ['300', 'gap', '299']);
    });
  });
});
