// Logging in and out of the console, at the gateway's address and at
// localhost, and the return after a gateway restart.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startSuite, withConsole, waitFor, dataUp, ABP_DEVADDR, DESKTOP, PHONE, SIZES, FILE_TIMEOUT_MS } from './lib.mjs';

// A wrong log-in from this test's process (the browser's address);
// sent: the request is written; done: its status.
function wrongLogin(base) {
  const body = JSON.stringify({ path: 'login/password', username: 'admin', password: 'wrong' });
  let sent;
  const written = new Promise((r) => { sent = r; });
  const done = new Promise((resolve, reject) => {
    const req = http.request(`${base}/rpc/v1`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
      (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.on('finish', sent);
    req.setTimeout(60000, () => req.destroy(new Error('no answer to the log-in')));
    req.end(body);
  });
  return { sent: written, done };
}

const LOGGED_OUT = 'Logged out. This tab keeps nothing of the login; the gateway itself accepts it until it restarts or the password is changed.';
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
      assert.equal(await page.evaluate(() => document.activeElement.id), 'overview-h', 'the focus starts at the view\'s heading');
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
    it(`leaves nothing of the login in the tab after logging out, and says what the gateway keeps (${name})`, async () => {
      await withConsole(suite, { size, view: 'frames' }, async ({ page, gw, frameCount, logIn }) => {
        await gw.inject({ payload: dataUp(ABP_DEVADDR, 7, '01', '00'), freq_hz: 923200000 });
        await waitFor(async () => (await frameCount()) === 1, 10000, 'a frame held');
        assert.ok(await page.evaluate(() => sessionStorage.getItem('username')), 'the user name is kept while logged in');
        await page.click('#logout');
        await page.waitForSelector('#view-login:not([hidden])');
        assert.equal(await page.textContent('#login-msg'), LOGGED_OUT);
        assert.deepEqual(await page.evaluate(() => Object.keys(sessionStorage)), []);
        assert.equal(await page.inputValue('#pw-username'), '');
        for (const sel of ['#nav', '#feed-badge', '#logout', '.settings', '#view-frames', '#banner-default-pw', '#banner-feed'])
          assert.equal(await page.isVisible(sel), false, `${sel} is hidden after logging out`);
        assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('nav')).display), 'none');
        assert.equal(await page.locator('#nav a[aria-current]').count(), 0);
        // Logging in again starts afresh.
        await logIn('plumx');
        await page.waitForSelector('#view-frames:not([hidden])');
        assert.equal(await frameCount(), 0);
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

  // Runs last: a stopped log-in leaves failures counted against the address.
  it('tries a log-in that the gateway refuses as busy again by itself, saying so, and stops when asked', async () => {
    // Failed log-ins from this address until the next one is held back for
    // seconds: while that one waits, the console's is refused as busy.
    // Returns the held one.
    const refusedAsBusy = async (page, logIn) => {
      for (let i = 0; i < 5; i++) await wrongLogin(suite.gw.base).done;
      const held = wrongLogin(suite.gw.base);
      await held.sent;
      const refused = page.waitForResponse((r) => r.url().endsWith('/rpc/v1') && r.status() === 429, { timeout: 30000 });
      await logIn('plumx');
      await refused;
      await page.waitForSelector('#login-stop:not([hidden])');
      return held;
    };
    await withConsole(suite, { login: false }, async ({ page, logIn }) => {
      const held = await refusedAsBusy(page, logIn);
      assert.match(await page.textContent('#login-msg'), /^The gateway is busy with other logins: trying again in \d+ s…$/);
      assert.equal(await held.done, 403);
      await page.waitForSelector('#view-overview:not([hidden])', { timeout: 60000 });
      assert.equal(await page.isVisible('#login-stop'), false);
      assert.equal(await page.textContent('#login-msg'), '');
    });
    await withConsole(suite, { login: false }, async ({ page, logIn }) => {
      const held = await refusedAsBusy(page, logIn);
      await page.click('#login-stop');
      await waitFor(async () => (await page.textContent('#login-msg')) === 'Stopped trying: you are not logged in.', 5000, 'the stop');
      assert.equal(await page.isVisible('#login-stop'), false);
      assert.equal(await page.isEnabled('#login-submit'), true);
      assert.equal(await held.done, 403);
      assert.equal(await page.isVisible('#view-login'), true);
    });
  });
});
