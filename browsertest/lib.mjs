// What the console's browser tests share: frames to inject, the sizes and
// zone they run in, and a console of its own for each test: a fresh browser
// context (its own storage), logged in anew, with its script errors caught.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { startGateway, waitFor, SCREENSHOTS, CHROMIUM } from './gateway.mjs';

export { waitFor, ABP_DEVADDR, OTAA_DEVADDR } from './gateway.mjs';

// The browser runs in a zone of its own (not the machine's) so that local
// time is told apart from UTC.
export const ZONE = 'Asia/Tokyo';
export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };
export const SIZES = [['desktop', DESKTOP], ['phone', PHONE]];
export const VIEWS = ['overview', 'frames', 'devices', 'downlink', 'config', 'admin'];
export const FILE_TIMEOUT_MS = 10 * 60000;

export const le16 = (n) => (n & 0xff).toString(16).padStart(2, '0') + ((n >> 8) & 0xff).toString(16).padStart(2, '0');
// Frame order -> as devices print it.
export const printed = (hex) => hex.match(/../g).reverse().join('');
// An unconfirmed uplink: MHDR, DevAddr, FCtrl, FCnt, FPort, payload, MIC.
export const dataUp = (devAddr, fCnt, fPort, payload) => `40${devAddr}00${le16(fCnt)}${fPort}${payload}0A0B0C0D`.toUpperCase();
export const JOIN_APP_EUI = '0100000000000070'; // frame byte order
export const JOIN_DEV_EUI = '30051C000BA30400';
export const joinRequest = `00${JOIN_APP_EUI}${JOIN_DEV_EUI}3412A1B2C3D4`;

// "14:03:22" in the test's zone, worked out here rather than by the page.
export const zoneTime = (when) => new Intl.DateTimeFormat('en-GB', { timeZone: ZONE, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(when));

// WCAG contrast of two computed colours ("rgb(r, g, b)").
export function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const AXE = path.join(path.dirname(createRequire(import.meta.url).resolve('axe-core')), 'axe.min.js');

// The gateway and a browser for one test file; close() releases both.
export async function startSuite(extraEnv = {}, gatewayConf = {}) {
  const gw = await startGateway(extraEnv, gatewayConf);
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: 30000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    await gw.close();
    throw e;
  }
  return {
    gw,
    browser,
    close: async () => {
      await browser.close().catch(() => {});
      await gw.close();
    },
  };
}

// Runs fn(c) with a console of its own, logged in at `view`; the test fails
// on any script error the page raised. Options: size, colorScheme, view,
// password, login (false: stop at the log-in form).
export async function withConsole(suite, options, fn) {
  const { size = DESKTOP, colorScheme = 'light', view = 'overview', password = 'plumx', login = true } = options;
  const context = await suite.browser.newContext({ viewport: size, timezoneId: ZONE, colorScheme, acceptDownloads: true });
  const errors = [];
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      // The gateway's refusals are answers with 4xx statuses, which the
      // browser reports as failed loads; those are not script errors.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
    });
    const c = consoleOf(suite, page, context, size);
    // The feed passes through the test, which can cut it as the gateway
    // does a reader that falls behind.
    const feeds = [];
    await page.routeWebSocket(/\/ws\b/, (ws) => {
      feeds.push({ ws, server: ws.connectToServer() });
    });
    c.dropFeed = async () => {
      for (const { ws, server } of feeds.splice(0)) {
        await server.close({ code: 1008, reason: 'too far behind' }).catch(() => {});
        await ws.close({ code: 1008, reason: 'too far behind' }).catch(() => {});
      }
    };
    await page.goto(`${suite.gw.base}/ui#${view}`);
    await page.waitForSelector('#view-login:not([hidden])');
    if (login) {
      await c.logIn(password);
      await page.waitForSelector(`#view-${view}:not([hidden])`);
      await page.waitForSelector('#feed-badge.on');
    }
    await fn(c);
    assert.deepEqual(errors, [], 'no script error');
  } finally {
    await context.close().catch(() => {});
  }
}

function consoleOf(suite, page, context, size) {
  const c = {
    page,
    context,
    size,
    gw: suite.gw,
    logIn: async (password) => {
      await page.fill('#login-username', 'admin');
      await page.fill('#login-password', password);
      await page.click('#login-form button[type=submit]');
    },
    go: async (view) => {
      await page.click(`#nav a[href="#${view}"]`);
      await page.waitForSelector(`#view-${view}:not([hidden])`);
    },
    rows: () => page.locator('#frames-rows tr:not(.gap)'),
    gaps: () => page.locator('#frames-rows tr.gap'),
    frameCount: async () => Number((/(\d+) frames?\b/.exec(await page.textContent('#frames-count')) || [])[1]),
    // A call of the gateway's API with this console's login, as another
    // client of the same account would make it; the reply's JSON.
    api: (route, input) => page.evaluate(async ([route, input]) => {
      const body = JSON.stringify({ path: route, auth: sessionStorage.getItem('auth'), input });
      const res = await fetch('/rpc/v1', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      return res.json();
    }, [route, input]),
    // Packets injected in order.
    injectAll: async (packets) => {
      for (const p of packets) await suite.gw.inject(p);
    },
    shot: async (name) => {
      fs.mkdirSync(SCREENSHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
    },
    // The Display settings, as the operator makes them: a choice closes the panel.
    setting: async (id, value) => {
      await page.click('.settings summary');
      await page.selectOption(id, value);
      await page.waitForFunction(() => !document.querySelector('.settings').open);
    },
    // The page redrawn: two animation frames.
    settled: () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
    // axe's violations on the page as it stands.
    axe: async () => {
      if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: AXE });
      return page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ['violations'] });
        return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
    },
    noSidewaysScroll: async (what) => {
      const { scroll, width } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
      assert.ok(scroll <= width, `${what}: page is ${scroll} px wide at ${width} px`);
    },
  };
  return c;
}
