// Takes the README's two pictures of the console (overview and live frames)
// after a few minutes of the simulator's lifelike demo traffic:
//   node browsertest/readme-screenshots.mjs [seconds]
import path from 'node:path';
import { startGateway, startBrowser, waitFor } from './gateway.mjs';

const DOCS = path.resolve(import.meta.dirname, '../docs');
const seconds = Number(process.argv[2] || 180);

const gw = await startGateway({ LGWSIM_DEMO: '1' });
const browser = await startBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(`${gw.base}/ui`);
  await page.fill('#login-username', 'admin');
  await page.fill('#login-password', 'plumx');
  await page.click('#login-form button[type=submit]');
  await page.waitForSelector('#feed-badge.on');
  // The banner would ask to change the password; the pictures show the views.
  await page.evaluate(() => { document.getElementById('banner-default-pw').hidden = true; });
  await new Promise((r) => setTimeout(r, seconds * 1000));
  await page.evaluate(() => { document.getElementById('banner-default-pw').hidden = true; });
  await waitFor(async () => Number(await page.getAttribute('#chart-rssi', 'data-points')) > 0, 10000, 'the chart');
  await page.screenshot({ path: path.join(DOCS, 'console-overview.png'), fullPage: true });
  await page.click('#nav a[href="#frames"]');
  await page.waitForSelector('#view-frames:not([hidden])');
  await page.screenshot({ path: path.join(DOCS, 'console-frames.png') });
} finally {
  await browser.close();
  await gw.close();
}
