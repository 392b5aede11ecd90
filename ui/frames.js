// The live frame table: newest first, decoded, filtered, pausable, one page
// of rows in the document at a time, a row where the feed lost frames, a
// detail view of one frame, and the frames the table holds saved as CSV or
// JSON or kept in the tab across a reload.
//
// Frames come at up to hundreds a second; the table changes at most once per
// animation frame, only while it is on screen, and by adding the new rows at
// the top rather than building the page again.
import { $, h, setText, fixed, tidyNumber, copyButton, download, counted } from './dom.js';
import { MTYPES, NOT_LORAWAN, DOOR_SENSE, UNKNOWN, TYPE_LABELS } from './lorawan.js';
import { freqMHz } from './report.js';
import * as prefs from './prefs.js';

// Rows in the document at once; older frames are a page further on.
export const PAGE_ROWS = 25;
// While frames pour in, the table and its count change at most once in this
// long, which keeps the table live at a small cost; what the operator does
// (Pause, a filter, a page) shows at the next frame.
const UPDATE_MS = 1000;
// The table says it runs behind the gateway when its newest frame came this
// much later than the gateway's quickest; a feed quiet this long has caught up.
const LAG_NOTE_MS = 3000;
const QUIET_MS = 1500;

let store;
let visible = false;
let paused = false;
let snapshot = null; // the frames as the table showed them when it was paused
let drawnFrames = null; // the frames as the table last showed them, live
let pausedAtTotal = 0;
let page = 0;
let shownSeq = 0; // newest frame the rows were built from
let pageFrames = new Map(); // seq -> frame of the rows in the document
let renderQueued = false;
let renderTimer = null;
let rebuild = true;
let renderedAt = -Infinity;
let onFilterChange = () => {};
const knownFreqs = new Set();

const filter = { crc: '', type: '', dev: '', freq: '' };
const FILTER_KEYS = Object.keys(filter);

const hasFilter = () => FILTER_KEYS.some((k) => filter[k]);

// A frame's identifiers in frame order, then as devices print them, for the
// identifier filter; read once per frame.
function idText(f) {
  if (f.idText === undefined) {
    const ids = [f.frame.devAddr, f.frame.devEui, f.frame.appEui].filter(Boolean);
    f.idText = { frame: ids.join(' '), msb: ids.map(prefs.reverseHex).join(' ') };
  }
  return f.idText[prefs.idOrder()];
}

// Gaps stand in every selection: frames of any kind may be missing there.
function matches(f) {
  if (f.gap) return true;
  if (filter.crc && f.crc !== filter.crc) return false;
  if (filter.type && f.frame.type !== filter.type) return false;
  if (filter.freq && freqMHz(f.report.freq) !== filter.freq) return false;
  if (filter.dev && !idText(f).includes(filter.dev)) return false;
  return true;
}

const source = () => (paused ? snapshot : store.frames);

function idCell(fr) {
  if (fr.devAddr) return h('td', { class: 'mono dev' }, prefs.showId(fr.devAddr));
  // Where the cell is narrow, a name and its EUI break apart, never the EUI.
  const eui = (name, hex) => h('span', {}, `${name} `, h('span', { class: 'nowrap' }, prefs.showId(hex)));
  if (fr.devEui) return h('td', { class: 'mono dev eui' }, eui('DevEUI', fr.devEui), eui('AppEUI', fr.appEui));
  return h('td', { class: 'dev' }, '');
}

const CRC_TEXT = { ok: '✓ ok', bad: '✗ bad' };
const COLUMNS = 14;
const GAP_WHY = { feed: 'the live feed was down', reload: 'the page was reloaded' };

// "Frames missing from 14:03:22 to 14:03:37 (the live feed was down).", the
// gateway's times of the frames either side.
export function gapText(g) {
  const t = (ms) => prefs.formatTime(ms);
  const why = GAP_WHY[g.why] || GAP_WHY.feed;
  const to = g.to ?? null;
  if (g.from !== null && to !== null) return `Frames missing from ${t(g.from)} to ${t(to)} (${why}).`;
  if (g.from !== null) return `Frames missing after ${t(g.from)} (${why}).`;
  if (to !== null) return `Frames missing before ${t(to)} (${why}).`;
  return `Frames missing here (${why}).`;
}

function row(f) {
  if (f.gap) return h('tr', { class: 'gap', 'data-seq': f.seq }, h('td', { colspan: COLUMNS }, gapText(f.gap)));
  const r = f.report;
  const fr = f.frame;
  return h('tr', { class: 'crc-' + f.crc, 'data-seq': f.seq },
    h('td', { class: 'mono time' }, h('button', { type: 'button', class: 'link', title: 'Show the frame in detail' }, prefs.formatTime(r.timestamp))),
    h('td', { class: 'opt' }, h('span', { class: 'crc ' + f.crc }, CRC_TEXT[f.crc] || f.crc)),
    h('td', { class: 'type', title: fr.problem || '' }, fr.label + (fr.problem && fr.type !== UNKNOWN ? ' ⚠' : '')),
    idCell(fr),
    h('td', { class: 'r mono opt' }, fr.fCnt ?? ''),
    h('td', { class: 'r mono opt' }, fr.fPort ?? ''),
    h('td', { class: 'r mono opt' }, freqMHz(r.freq)),
    h('td', { class: 'opt' }, f.modulation),
    h('td', { class: 'nowrap opt' }, f.sfBw),
    h('td', { class: 'opt' }, f.cr),
    h('td', { class: 'r mono rssi' }, fixed(r.rssi, 1)),
    h('td', { class: 'r mono snr' }, fixed(r.snr, 1)),
    h('td', { class: 'r mono opt' }, r.size ?? ''),
    h('td', { class: 'content opt' }, f.content));
}

function addFreqOption(freq) {
  if (knownFreqs.has(freq)) return;
  knownFreqs.add(freq);
  const sel = $('f-freq');
  const opts = [...knownFreqs].sort((a, b) => parseFloat(a) - parseFloat(b));
  const keep = filter.freq || sel.value;
  sel.replaceChildren(h('option', { value: '' }, 'all'), ...opts.map((o) => h('option', { value: o }, `${o} MHz`)));
  sel.value = keep;
}

// The rows the table can page through: frames that pass the filters, and gaps.
function shownFrames() {
  const all = source();
  return hasFilter() ? all.filter(matches) : all;
}

function frameCount(list) {
  if (list === store.frames) return store.frameCount;
  let n = 0;
  for (const f of list) if (!f.gap) n++;
  return n;
}

// rows: how many rows pass the filters, when the caller counted them.
function drawCount(rows) {
  const all = source();
  const held = frameCount(all);
  let shown = held;
  if (rows === undefined) {
    rows = all.length;
    if (hasFilter()) {
      rows = 0;
      shown = 0;
      for (const f of all) {
        if (!matches(f)) continue;
        rows++;
        if (!f.gap) shown++;
      }
    }
  } else if (hasFilter()) {
    shown = rows - (all.length - held);
  }
  let text = shown === held ? counted(held, 'frame') : `${shown} of ${counted(held, 'frame')} shown`;
  if (paused) text += ` - paused, ${counted(store.total - pausedAtTotal, 'new frame')} waiting`;
  setText('frames-count', text);
  drawLag();
  $('frames-empty').hidden = all.length > 0;
  const pages = Math.max(1, Math.ceil(rows / PAGE_ROWS));
  if (page >= pages) page = pages - 1;
  setText('frames-page', rows > PAGE_ROWS ? `rows ${page * PAGE_ROWS + 1}-${Math.min(rows, (page + 1) * PAGE_ROWS)}` : '');
  $('frames-newer').disabled = page === 0;
  $('frames-older').disabled = page >= pages - 1;
}

// "catching up, 9 s behind" while the newest frames come late; a check
// follows, since the note must go once the feed has caught up.
let lagTimer = null;
function drawLag() {
  const behind = store.behindMs(QUIET_MS);
  const note = $('frames-lag');
  note.hidden = behind <= LAG_NOTE_MS;
  setText('frames-lag', note.hidden ? '' : `The table is catching up, ${Math.round(behind / 1000)} s behind the gateway.`);
  clearTimeout(lagTimer);
  lagTimer = note.hidden ? null : setTimeout(() => visible && drawLag(), QUIET_MS);
}

// Focus on a control of a row that leaves the page goes to the table's box,
// not to the page's body; a row that stays keeps it.
function focusedSeq() {
  const active = document.activeElement;
  const tr = active && $('frames-rows').contains(active) ? active.closest('tr') : null;
  return tr ? Number(tr.dataset.seq) : null;
}
function refocus(seq) {
  if (seq === null) return;
  const tr = $('frames-rows').querySelector(`tr[data-seq="${seq}"]`);
  const control = tr && tr.querySelector('button');
  (control || $('frames-scroll')).focus({ preventScroll: Boolean(control) });
}

function buildPage() {
  const list = shownFrames();
  const rows = list.slice(page * PAGE_ROWS, (page + 1) * PAGE_ROWS);
  const focused = focusedSeq();
  pageFrames = new Map(rows.map((f) => [f.seq, f]));
  $('frames-rows').replaceChildren(...rows.map(row));
  refocus(focused);
  drawCount(list.length);
}

// The frames that came since the rows were built go on top of the first
// page; as many fall off its end.
function addNewRows() {
  const body = $('frames-rows');
  const fresh = [];
  for (const f of store.frames) {
    if (f.seq <= shownSeq) break;
    if (matches(f)) fresh.push(f);
    if (fresh.length >= PAGE_ROWS) break;
  }
  if (!fresh.length) return;
  const frag = document.createDocumentFragment();
  for (const f of fresh) {
    pageFrames.set(f.seq, f);
    frag.append(row(f));
  }
  body.prepend(frag);
  const focused = focusedSeq();
  for (let extra = body.children.length - PAGE_ROWS; extra > 0; extra--) {
    const last = body.lastElementChild;
    pageFrames.delete(Number(last.dataset.seq));
    last.remove();
  }
  if (focused !== null && !pageFrames.has(focused)) refocus(focused);
}

function render() {
  renderQueued = false;
  if (!visible) return;
  renderedAt = performance.now();
  if (rebuild) {
    rebuild = false;
    buildPage();
  } else {
    if (!paused && page === 0) addNewRows();
    drawCount();
  }
  if (!paused) {
    shownSeq = store.seq;
    // What the rows stand for, kept as it is: a pause holds these even
    // when the oldest of them have left the store since.
    drawnFrames = store.frames.slice();
  }
}

function renderSoon(full = false) {
  if (full) {
    rebuild = true;
    clearTimeout(renderTimer);
    renderTimer = null;
  }
  if (renderQueued || renderTimer || !visible) return;
  const wait = full ? 0 : UPDATE_MS - (performance.now() - renderedAt);
  if (wait <= 0) {
    renderQueued = true;
    requestAnimationFrame(render);
    return;
  }
  renderTimer = setTimeout(() => {
    renderTimer = null;
    renderQueued = true;
    requestAnimationFrame(render);
  }, wait);
}

function onFrame(f) {
  if (f === null) {
    renderSoon(true);
    return;
  }
  if (f.gap) {
    // A gap that the frame above it closed reads anew where it stands
    // (a paused table holds still).
    renderSoon(!f.gap.open && !paused);
    return;
  }
  addFreqOption(freqMHz(f.report.freq));
  renderSoon();
}

function readFilterForm() {
  const form = $('frames-filter');
  filter.crc = form.crc.value;
  filter.type = form.type.value;
  filter.dev = form.dev.value.trim().toUpperCase();
  filter.freq = form.freq.value;
  page = 0;
  renderSoon(true);
  onFilterChange(filterQuery());
}

// The filters as they stand in the page's address ("crc=bad&dev=26011F02").
export function filterQuery() {
  const q = new URLSearchParams();
  for (const k of FILTER_KEYS) if (filter[k]) q.set(k, filter[k]);
  return q.toString();
}

// What the address may set each filter to; anything else is dropped.
const QUERY_RULES = {
  crc: (v) => [...$('f-crc').options].some((o) => o.value === v),
  type: (v) => [...$('f-type').options].some((o) => o.value === v),
  dev: (v) => /^[0-9A-F]{1,16}$/.test(v),
  freq: (v) => /^\d{1,4}\.\d{3}$/.test(v),
};

function applyQuery(query) {
  const q = new URLSearchParams(query || '');
  const form = $('frames-filter');
  let changed = false;
  for (const k of FILTER_KEYS) {
    let v = (q.get(k) || '').trim();
    if (k === 'dev') v = v.toUpperCase();
    if (v && !QUERY_RULES[k](v)) v = '';
    if (k === 'freq' && v) addFreqOption(v);
    if (form[k].value !== v) {
      form[k].value = v;
      changed = true;
    }
  }
  // The address shows the filters as they apply, without what was dropped.
  if (changed) readFilterForm();
  else onFilterChange(filterQuery());
}

function identifierRows(name, frameHex) {
  if (!frameHex) return [];
  const msb = prefs.reverseHex(frameHex);
  const both = `${prefs.showId(frameHex)} (${prefs.orderName()}); ${prefs.idOrder() === 'msb' ? frameHex : msb} (${prefs.idOrder() === 'msb' ? 'frame order' : 'MSB first'})`;
  return [[name, both, prefs.showId(frameHex)]];
}

function detailRows(f) {
  const r = f.report;
  const fr = f.frame;
  const rows = [
    ['Time', `${prefs.formatFullTime(r.timestamp)} (gateway: ${r.timestamp})`],
    ['CRC', `${f.crc} (status 0x${Number(r.status).toString(16).padStart(2, '0')})`],
    ['Frequency', `${freqMHz(r.freq)} MHz`],
    ['Modulation', f.modulation],
    ['Data rate', f.sfBw],
    ['Coding rate', f.cr || '-'],
    ['RSSI', `${fixed(r.rssi, 1)} dBm`],
    ['SNR', `${fixed(r.snr, 1)} dB (min ${fixed(r.snr_min, 1)}, max ${fixed(r.snr_max, 1)})`],
    ['Size', `${r.size} bytes`],
    ['Message type', fr.label + (fr.problem ? ` (${fr.problem})` : '')],
    ...identifierRows('DevAddr', fr.devAddr),
  ];
  if (fr.fCnt !== undefined) rows.push(['FCnt', fr.fCnt], ['FCtrl', `0x${fr.fCtrl.toString(16).padStart(2, '0')}`]);
  if (fr.fOpts) rows.push(['FOpts', fr.fOpts]);
  if (fr.fPort !== undefined) rows.push(['FPort', fr.fPort], ['FRMPayload (encrypted)', fr.frmPayload || '(empty)', fr.frmPayload]);
  rows.push(...identifierRows('AppEUI', fr.appEui), ...identifierRows('DevEUI', fr.devEui), ...identifierRows('DevNonce', fr.devNonce));
  if (fr.mic) rows.push(['MIC', fr.mic]);
  if (f.content) rows.push(['Content', f.content]);
  return rows;
}

function showDetail(f) {
  const dlg = $('frame-detail');
  const dl = $('frame-detail-fields');
  dl.replaceChildren();
  for (const [k, v, copy] of detailRows(f))
    dl.append(h('dt', {}, k), h('dd', {}, String(v), copy ? ' ' : null, copy ? copyButton(copy, k) : null));
  const payload = String(f.report.payload || '');
  $('frame-detail-hex').textContent = payload.replace(/(..)/g, '$1 ').trim() || '(empty)';
  $('frame-detail-copy').replaceChildren(payload ? copyButton(payload.toUpperCase(), 'payload') : '');
  $('frame-detail-json').textContent = JSON.stringify(f.report, (k, v) => tidyNumber(v), 2);
  $('frame-detail-h').textContent = `Frame at ${prefs.formatTime(f.report.timestamp)}`;
  if (!dlg.open) dlg.showModal();
}

// The newest entries (newest first) up to the one numbered seq.
function upTo(list, seq) {
  let i = 0;
  while (i < list.length && list[i].seq > seq) i++;
  return list.slice(i);
}

function setPaused(p) {
  paused = p;
  if (p) {
    // The table holds still as it stands, without the frames that came
    // since it was last drawn: those wait, counted, for Resume.
    snapshot = upTo(drawnFrames && visible ? drawnFrames : store.frames, shownSeq);
    const unseen = store.frames.length - upTo(store.frames, shownSeq).length;
    pausedAtTotal = store.total - frameCount(store.frames.slice(0, unseen));
  } else {
    snapshot = null;
    page = 0;
  }
  const b = $('frames-pause');
  b.textContent = p ? 'Resume' : 'Pause';
  b.setAttribute('aria-pressed', String(p));
  // The button answers at once; the rows follow in the next frame.
  if (!p) renderSoon(true);
  else drawCount();
}

function setPage(n) {
  // Leaving the first page holds the rows still, as a pause does. The pause
  // comes first: it redraws the count at once, and the page's own label
  // must wait for the page's rows.
  if (n > 0 && !paused) setPaused(true);
  page = Math.max(0, n);
  renderSoon(true);
}

// Spreadsheet cells: quoted when they hold a separator, quote or line break.
const csvCell = (v) => {
  const t = v === undefined || v === null ? '' : String(v);
  return /[",\n\r]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
};

// The frames that the table holds and can page through, in its order.
function heldFrames() {
  if (!paused && visible) {
    // Live, the rows may lag the feed by up to UPDATE_MS: they catch up
    // first, so that the file holds what the table shows.
    clearTimeout(renderTimer);
    renderTimer = null;
    render();
  }
  return shownFrames().filter((f) => !f.gap);
}

function saveAs(kind) {
  const list = heldFrames();
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '');
  if (kind === 'json') {
    download(`frames-${stamp}.json`, 'application/json', JSON.stringify(list.map((f) => f.report), null, 1) + '\n');
    return;
  }
  const head = ['time', 'crc', 'type', `id (${prefs.orderName()})`, 'fcnt', 'fport', 'freq_mhz', 'modulation', 'datarate',
    'coderate', 'rssi', 'snr', 'size', 'payload', 'content'];
  const lines = [head.join(',')];
  for (const f of list) {
    const r = f.report;
    const fr = f.frame;
    lines.push([r.timestamp, f.crc, fr.label, prefs.showId(fr.devAddr || fr.devEui), fr.fCnt, fr.fPort, freqMHz(r.freq),
      f.modulation, f.sfBw, f.cr, fixed(r.rssi, 1), fixed(r.snr, 1), r.size, r.payload, f.content].map(csvCell).join(','));
  }
  download(`frames-${stamp}.csv`, 'text/csv', lines.join('\r\n') + '\r\n');
}

export function init(ctx) {
  store = ctx.store;
  onFilterChange = (q) => ctx.setQuery('frames', q);
  $('f-type').append(...[...MTYPES.map(([v]) => v), DOOR_SENSE, NOT_LORAWAN, UNKNOWN].map((v) => h('option', { value: v }, TYPE_LABELS[v])));
  $('frames-filter').addEventListener('input', readFilterForm);
  $('frames-filter').addEventListener('submit', (ev) => ev.preventDefault());
  $('frames-pause').addEventListener('click', () => setPaused(!paused));
  $('frames-newer').addEventListener('click', () => setPage(page - 1));
  $('frames-older').addEventListener('click', () => setPage(page + 1));
  $('frames-csv').addEventListener('click', () => saveAs('csv'));
  $('frames-json').addEventListener('click', () => saveAs('json'));
  $('frames-clear').addEventListener('click', () => {
    store.clear();
    if (paused) snapshot = [];
    page = 0;
  });
  $('frames-rows').addEventListener('click', (ev) => {
    const tr = ev.target.closest('tr');
    const f = tr && pageFrames.get(Number(tr.dataset.seq));
    if (f && !f.gap) showDetail(f);
  });
  $('frame-detail').querySelector('[data-close]').addEventListener('click', () => $('frame-detail').close());
  prefs.onChange(() => {
    // The identifier filter is typed in the order shown; a half-typed byte
    // cannot be turned round and stays as it is.
    const typed = $('frames-filter').dev.value.trim();
    if (filter.dev && typed.length % 2 === 0) {
      const form = $('frames-filter');
      form.dev.value = prefs.reverseHex(typed);
      readFilterForm();
    }
    renderSoon(true);
  });
  store.subscribe(onFrame);
  for (const f of store.frames) if (!f.gap) addFreqOption(freqMHz(f.report.freq));
  if (ctx.restoredPaused) {
    shownSeq = store.seq;
    setPaused(true);
  }
}

// What a reload keeps of the table: the frames it holds, paused or not, and
// since when newer frames were not kept.
export function keep(storage) {
  const list = source();
  const newest = list.find((f) => !f.gap);
  const since = paused ? (newest ? newest.receivedAt : Date.now()) : Date.now();
  store.hold(storage, list, paused, since);
}

export function show(ctx, query) {
  visible = true;
  // An address without filters (the navigation's link) keeps those set.
  if (query) applyQuery(query);
  else onFilterChange(filterQuery());
  renderSoon(true);
}

export function hide() {
  visible = false;
}
