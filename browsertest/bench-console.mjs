// How much of the operator's machine the console takes with a full table:
// the real gateway and the simulated concentrator fed with lifelike packets
// at a steady rate, the console in Debian's chromium, and the page's main
// thread measured through the DevTools protocol (TaskDuration of the
// Performance domain). Run by hand, not a test:
//   node browsertest/bench-console.mjs [seconds per case=10] [build dir]
// The page's garbage is collected before each case. Prints one line per case: view, rate, share of the main thread busy, and at
// 100 frames/s on the live table how long Pause and a DevAddr filter take
// from the input to the frame painted after the page changed ("answer"), and
// the longest input-to-next-paint the browser itself reports for them (Event
// Timing; under 16 ms it reports nothing).
import dgram from 'node:dgram';
import { startGateway, startBrowser, waitFor } from './gateway.mjs';

const SECONDS = Number(process.argv[2] || 10);
const HELD = 1000;
const WARM_UP_MS = 3000;
const RATES = [3, 100];
const VIEWS = ['frames', 'overview', 'devices'];
const RESPONSES = 8;

const le16 = (n) => (n & 0xff).toString(16).padStart(2, '0') + ((n >> 8) & 0xff).toString(16).padStart(2, '0');
const hexOf = (n, bytes) => n.toString(16).padStart(bytes * 2, '0').slice(-bytes * 2);
const CHANNELS = [923200000, 923400000, 922200000, 922400000, 922600000, 922800000, 923000000, 922000000];
const DEVICES = ['04030201', '021F0126', '11223344', 'A1B2C3D4', '0B0C0D0E', '55667788'];

// The n-th packet of a mix like the demo traffic: data uplinks from a few
// devices, some join requests and door-sensor frames, a bad CRC now and then.
function packet(n) {
  const kind = n % 20;
  const base = {
    freq_hz: CHANNELS[n % CHANNELS.length],
    datarate: [0x02, 0x04, 0x08, 0x10, 0x20, 0x40][n % 6],
    rssi: -40 - (n * 7) % 80 - 0.3,
    snr: 9.5 - (n * 3) % 25 + 0.25,
  };
  if (kind === 7) return { ...base, payload: `00${'0100000000000070'}${'30051C000BA30400'}${le16(n)}A1B2C3D4` };
  if (kind === 11) return { ...base, payload: `A1B2C3D4${le16(n)}`, datarate: 0x08 };
  const status = kind === 13 ? 0x11 : 0x10;
  const dev = DEVICES[n % DEVICES.length];
  return { ...base, status, payload: `40${dev}00${le16(n)}01${hexOf(n * 2654435761, 6)}0A0B0C0D`.toUpperCase() };
}

const gw = await startGateway();
const browser = await startBrowser();
const sock = dgram.createSocket('udp4');
let sent = 0;
const send = () => sock.send(JSON.stringify(packet(sent++)), gw.rxPort, '127.0.0.1');

// Sends at `rate` packets a second until stopped, in small bursts so that
// node's timers keep up at high rates.
function traffic(rate) {
  const started = Date.now();
  const first = sent;
  const timer = setInterval(() => {
    const due = Math.floor(((Date.now() - started) / 1000) * rate);
    while (sent - first < due) send();
  }, Math.max(10, Math.min(100, 1000 / rate)));
  return () => clearInterval(timer);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1366, height: 800 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  await page.goto(`${gw.base}/ui`);
  await page.fill('#login-username', 'admin');
  await page.fill('#login-password', 'plumx');
  await page.click('#login-form button[type=submit]');
  await page.waitForSelector('#view-overview:not([hidden])');
  await page.waitForSelector('#feed-badge.on');
  await page.click('#nav a[href="#frames"]');
  await page.waitForSelector('#view-frames:not([hidden])');

  // The table full: HELD frames, sent quickly.
  const stopFill = traffic(400);
  await waitFor(async () => /\b1000 frames/.test(await page.textContent('#frames-count')), 60000, `${HELD} frames held`);
  stopFill();
  await sleep(1000);

  // Time from an input event to the frame painted after the page answered:
  // the page notes the event's time, waits for `answered` to change, and
  // takes the next animation frame.
  await page.evaluate(() => {
    window.__events = [];
    new PerformanceObserver((list) => window.__events.push(...list.getEntries().map((e) => [e.startTime, e.duration])))
      .observe({ type: 'event', durationThreshold: 16 });
  });
  // The longest input-to-paint the browser reported since `from`.
  const eventTiming = (from) => page.evaluate((from) => Math.max(0, ...window.__events.filter(([t]) => t >= from).map(([, d]) => d)), from);

  const timeAnswer = (target, watch) => page.evaluate(([target, watch]) => new Promise((resolve) => {
    const t = document.querySelector(target);
    const w = document.querySelector(watch);
    let since = null;
    const onInput = (ev) => { since ??= ev.timeStamp; };
    t.addEventListener('pointerdown', onInput, { capture: true, once: true });
    t.addEventListener('keydown', onInput, { capture: true, once: true });
    const before = w.textContent + w.getAttribute('aria-pressed');
    const mo = new MutationObserver(() => {
      if (since === null || w.textContent + w.getAttribute('aria-pressed') === before) return;
      mo.disconnect();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - since), 0));
    });
    mo.observe(w, { subtree: true, childList: true, characterData: true, attributes: true });
    window.__benchArmed = true;
  }), [target, watch]);

  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const results = [];
  for (const rate of RATES) {
    const stop = traffic(rate);
    for (const view of VIEWS) {
      await page.click(`#nav a[href="#${view}"]`);
      await page.waitForSelector(`#view-${view}:not([hidden])`);
      await sleep(WARM_UP_MS);
      // The garbage of the view left behind is collected before, not during,
      // the measurement: the figure is the steady state.
      await cdp.send('HeapProfiler.collectGarbage');
      const a = await metrics();
      const t0 = Date.now();
      await sleep(SECONDS * 1000);
      const b = await metrics();
      const wall = (Date.now() - t0) / 1000;
      const share = (k) => (100 * (b[k] - a[k])) / wall;
      const line = {
        view, rate, busy: share('TaskDuration'), script: share('ScriptDuration'),
        layout: share('LayoutDuration'), style: share('RecalcStyleDuration'), nodes: b.Nodes,
      };
      if (view === 'frames' && rate === 100) {
        const pause = [];
        const filter = [];
        const from = await page.evaluate(() => performance.now());
        for (let i = 0; i < RESPONSES; i++) {
          const p = timeAnswer('#frames-pause', '#frames-pause');
          await page.waitForFunction(() => window.__benchArmed);
          await page.evaluate(() => { window.__benchArmed = false; });
          await page.click('#frames-pause', { noWaitAfter: true });
          pause.push(await p);
          await sleep(300);
        }
        const pauseTiming = await eventTiming(from);
        const filterFrom = await page.evaluate(() => performance.now());
        if (await page.getAttribute('#frames-pause', 'aria-pressed') === 'true') await page.click('#frames-pause');
        for (let i = 0; i < RESPONSES; i++) {
          await page.focus('#f-devaddr');
          const f = timeAnswer('#f-devaddr', '#frames-count');
          await page.waitForFunction(() => window.__benchArmed);
          await page.evaluate(() => { window.__benchArmed = false; });
          // "4" is in some of the identifiers, so the count changes both ways.
          await page.keyboard.type(i % 2 ? '' : '4', { delay: 0 });
          if (i % 2) await page.keyboard.press('Backspace');
          filter.push(await f);
          await sleep(300);
        }
        const filterTiming = await eventTiming(filterFrom);
        await page.fill('#f-devaddr', '');
        const fmt = (a, timing) => `answer median ${median(a).toFixed(0)}, max ${Math.max(...a).toFixed(0)} ms;`
          + ` input to paint max ${timing ? timing.toFixed(0) + ' ms' : 'under 16 ms'}`;
        line.pauseMs = fmt(pause, pauseTiming);
        line.filterMs = fmt(filter, filterTiming);
      }
      results.push(line);
      const fmt = (v) => `${v.toFixed(1)} %`;
      console.log(`${view.padEnd(9)} ${String(rate).padStart(3)} frames/s: main thread ${fmt(line.busy)} busy`
        + ` (script ${fmt(line.script)}, layout ${fmt(line.layout)}, style ${fmt(line.style)}), ${line.nodes} nodes`
        + (line.pauseMs ? `\n    Pause: ${line.pauseMs}\n    filter: ${line.filterMs}` : ''));
    }
    stop();
    await sleep(1000);
  }
} finally {
  sock.close();
  await browser.close();
  await gw.close();
}
