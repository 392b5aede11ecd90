// The overview: the feed, traffic figures since the page opened, the signal
// chart, and the gateway as its configuration describes it.
import * as api from './api.js';
import { $, h, say, setText } from './dom.js';
import { timeChart, bars } from './charts.js';
import { CHART_WINDOW_MS, RATE_WINDOW_MS } from './store.js';
import { formatTime } from './prefs.js';

// The figures and the bars are redrawn this often while the view is on
// screen (the rate moves on even when no frame arrives), the charts every
// few of those, and nothing while the view is hidden. Tiles and bars are
// drawn together from the same counts, so that they always agree.
const REDRAW_MS = 1000;
const CHART_EVERY = 3;
// A port range wider than this is summarised rather than listed port by port.
const MAX_LISTED_PORTS = 8;

let visible = false;
let timer = null;
let ticks = 0;
let version = null;
let barsTotal = null; // the count the bars were drawn from

const sortedFreq = (m) => [...m].sort((a, b) => parseFloat(a[0]) - parseFloat(b[0]));
const sfOrder = (label) => (label.startsWith('SF') ? parseInt(label.slice(2), 10) : label === 'multi-SF' ? 13 : 14);

function draw(ctx, charts = true) {
  const st = ctx.store;
  const now = Date.now();
  // A figure that lacks the frames the feed lost says so.
  const lacking = (since) => (st.missedSince(since, now) ? 'at least ' : '');
  setText('ov-total', lacking(-Infinity) + String(st.total));
  setText('ov-rate', lacking(now - RATE_WINDOW_MS) + String(st.ratePerMinute(now)));
  drawGap(st);
  setText('ov-bad', st.total ? `${((st.bad / st.total) * 100).toFixed(1)} % (${lacking(-Infinity)}${st.bad})` : '-');
  if (barsTotal !== st.total) {
    barsTotal = st.total;
    bars($('ov-freq'), sortedFreq(st.perFreq).map(([f, n]) => [`${f} MHz`, n]), 'No frames yet.');
    bars($('ov-sf'), [...st.perSf].sort((a, b) => sfOrder(a[0]) - sfOrder(b[0])), 'No frames yet.');
  }
  if (!charts) return;
  const pts = st.recentPoints(now);
  const from = now - CHART_WINDOW_MS;
  timeChart($('chart-rssi'), pts.map((p) => ({ t: p.t, v: p.rssi, bad: p.crc === 'bad' })), { from, to: now, minSpan: 20 });
  timeChart($('chart-snr'), pts.map((p) => ({ t: p.t, v: p.snr, bad: p.crc === 'bad' })), { from, to: now, minSpan: 10 });
}

function drawGap(st) {
  const el = $('ov-gap');
  const since = st.incompleteFrom();
  el.hidden = since === null;
  if (el.hidden) return;
  const last = st.lastGap;
  const text = `These figures are incomplete since ${formatTime(since)}: frames were lost while the live feed was down`
    + (last ? ` (last from ${formatTime(last.from)} to ${formatTime(last.to)}).` : '.');
  if (el.textContent !== text) say(el, text, 'info');
}

function drawFeed(state) {
  const el = $('ov-feed');
  el.textContent = state;
  el.className = 'tile-value ' + (state === 'connected' ? 'good' : 'bad');
}

// The upstream forwards the gateway makes of its configuration: one UDP
// forward per port from serv_port_down to serv_port_up, then the HTTP one.
export function forwardsOf(gw) {
  const out = [];
  if (!gw || typeof gw !== 'object') return out;
  const id = gw.gateway_ID || '?';
  if (typeof gw.server_address === 'string' && gw.server_address) {
    const down = Number.isInteger(gw.serv_port_down) ? gw.serv_port_down : 0;
    const up = Number.isInteger(gw.serv_port_up) ? gw.serv_port_up : 0;
    if (up >= down) {
      const n = up - down + 1;
      if (n <= MAX_LISTED_PORTS)
        for (let p = down; p <= up; p++) out.push(`UDP ${gw.server_address}:${p} (id ${id})`);
      else out.push(`UDP ${gw.server_address}, ports ${down} to ${up} (${n} forwards, id ${id})`);
    }
  }
  if (typeof gw.http_url === 'string' && gw.http_url)
    out.push(`HTTP ${gw.http_method === 'PUT' ? 'PUT' : 'POST'} ${gw.http_url}`);
  return out;
}

function drawConf(conf) {
  const gw = (conf && conf.gateway_conf) || {};
  const lw = (conf && conf.lorawan_conf) || {};
  const dl = $('ov-gateway');
  dl.replaceChildren();
  const row = (k, v) => dl.append(h('dt', {}, k), h('dd', {}, v));
  row('Gateway ID', gw.gateway_ID || '-');
  row('Version', version || '-');
  row('Web service', `${gw.listen || '127.0.0.1'}:${gw.port ?? 9992}`);
  row('Region', lw.region || '-');
  const sx = (conf && conf.SX1301_conf) || {};
  for (const r of ['radio_0', 'radio_1']) {
    const radio = sx[r] || {};
    row(r.replace('_', ' '), radio.enable ? `${((radio.freq || 0) / 1e6).toFixed(3)} MHz` : 'disabled');
  }
  const list = $('ov-forwards');
  list.replaceChildren();
  const fw = forwardsOf(gw);
  if (!fw.length) list.append(h('li', { class: 'muted' }, 'No forward configured: frames go nowhere upstream.'));
  for (const f of fw) list.append(h('li', {}, f));
}

export function init(ctx) {
  ctx.feedListeners.add(drawFeed);
  drawFeed(ctx.feed);
  ctx.confListeners.add(drawConf);
  window.addEventListener('resize', () => visible && draw(ctx));
  api.health().then((v) => {
    version = v && v.version;
    drawConf(ctx.conf);
    $('admin-version').replaceChildren(h('dt', {}, 'Version'), h('dd', {}, version || '-'));
  }).catch(() => say($('ov-gateway-msg'), 'The version could not be read from /health.', 'error'));
}

export function show(ctx) {
  visible = true;
  barsTotal = null;
  drawConf(ctx.conf);
  draw(ctx);
  clearInterval(timer);
  ticks = 0;
  timer = setInterval(() => draw(ctx, ++ticks % CHART_EVERY === 0), REDRAW_MS);
}

export function hide() {
  visible = false;
  clearInterval(timer);
}
