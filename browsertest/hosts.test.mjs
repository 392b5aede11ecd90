// The console under the names of the gateway, and what pages of other sites
// get through the operator's browser: chromium resolves the test names to
// the gateway's address, as DNS would for a name pointed at it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startGateway, startBrowser, waitFor } from './gateway.mjs';

const ALLOWED = 'gw1.example.test';
const FOREIGN = 'evil.example.test';

describe('the console and other sites', { timeout: 5 * 60000 }, () => {
  let gw;
  let browser;

  before(async () => {
    gw = await startGateway({}, { web_hosts: [ALLOWED] });
    browser = await startBrowser({}, [`--host-resolver-rules=MAP ${ALLOWED} 127.0.0.1, MAP ${FOREIGN} 127.0.0.1`]);
  });

  after(async () => {
    if (browser) await browser.close();
    if (gw) await gw.close();
  });

  const newPage = async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(15000);
    return page;
  };

  const logIn = async (page, password) => {
    await page.fill('#login-username', 'admin');
    await page.fill('#login-password', password);
    await page.click('#login-form button[type=submit]');
  };

  it('logs in and shows the live feed at the address, at localhost and under an allowed name', async () => {
    for (const host of ['127.0.0.1', 'localhost', ALLOWED]) {
      const page = await newPage();
      try {
        await page.goto(`http://${host}:${gw.port}/ui`);
        await page.waitForSelector('#view-login:not([hidden])');
        await logIn(page, 'plumx');
        await page.waitForSelector('#view-overview:not([hidden])');
        await page.waitForSelector('#feed-badge.on');
      } finally {
        await page.close();
      }
    }
  });

  it('gives a page whose name was pointed at the gateway neither the console nor a token', async () => {
    const page = await newPage();
    try {
      const res = await page.goto(`http://${FOREIGN}:${gw.port}/ui`);
      assert.equal(res.status(), 421);
      // The page is now of the gateway's origin: its script could read what
      // the API answers.
      const reply = await page.evaluate(async () => {
        const r = await fetch('/rpc/v1', {
          method: 'POST', body: JSON.stringify({ path: 'login/password', username: 'admin', password: 'plumx' }),
        });
        return { status: r.status, body: await r.json() };
      });
      assert.equal(reply.status, 421);
      assert.equal(reply.body.error.code, 28000);
      assert.equal(reply.body.output, undefined);
    } finally {
      await page.close();
    }
  });

  it('refuses the logins that a page of another site sends, and they cost the operator nothing', async () => {
    // The other site's page comes from a server of its own on this machine:
    // chromium lets pages of loopback addresses reach loopback addresses.
    const site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>another site</title>');
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    const page = await newPage();
    try {
      await page.goto(`http://${FOREIGN}:${site.address().port}/`);
      const statuses = [];
      page.on('response', (r) => { if (r.url().endsWith('/rpc/v1')) statuses.push(r.status()); });
      // Simple requests: no pre-flight, the replies unreadable to the page,
      // but sent with the page's Origin. Six guesses, then the right
      // password, which the API would answer with 200 and a token.
      await page.evaluate(async (target) => {
        for (const password of ['guess1', 'guess2', 'guess3', 'guess4', 'guess5', 'guess6', 'plumx']) {
          await fetch(target, {
            method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
            body: JSON.stringify({ path: 'login/password', username: 'admin', password }),
          });
        }
      }, `http://127.0.0.1:${gw.port}/rpc/v1`);
      await waitFor(() => statuses.length === 7, 10000, 'the seven replies');
      assert.deepEqual(statuses, Array(7).fill(403));
    } finally {
      await page.close();
      await new Promise((resolve) => site.close(resolve));
    }

    // Had those guesses counted, the operator's next try would wait 8 s.
    const console = await newPage();
    try {
      await console.goto(`http://127.0.0.1:${gw.port}/ui`);
      await console.waitForSelector('#view-login:not([hidden])');
      const started = Date.now();
      await logIn(console, 'typo');
      await console.waitForSelector('#login-msg.error');
      assert.ok(Date.now() - started < 6000, `the operator's login waited ${Date.now() - started} ms`);
      await logIn(console, 'plumx');
      await console.waitForSelector('#view-overview:not([hidden])');
    } finally {
      await console.close();
    }
  });
});
