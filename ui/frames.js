// The live frame table: newest first, decoded, filtered, pausable, with a
// detail view of one frame.
import { $, h, fixed, timeOfDay } from './dom.js';
import { MTYPES, NOT_LORAWAN, DOOR_SENSE, TYPE_LABELS } from './lorawan.js';
import { freqMHz } from './report.js';
import { MAX_FRAMES } from './store.js';

let store;
let paused = false;
let waiting = []; // frames that came while the table was paused or hidden
let flushQueued = false;
const rowsBySeq = new Map();
const knownFreqs = new Set();

const filter = { crc: '', type: '', devAddr: '', freq: '' };

function matches(f) {
  if (filter.crc && f.crc !== filter.crc) return false;
  if (filter.type && f.frame.type !== filter.type) return false;
  if (filter.freq && freqMHz(f.report.freq) !== filter.freq) return false;
  if (filter.devAddr) {
    const want = filter.devAddr;
    const ids = [f.frame.devAddr, f.frame.devAddrFrame, f.frame.devEui, f.frame.appEui];
    if (!ids.some((id) => id && id.includes(want))) return false;
  }
  return true;
}

function idCell(fr) {
  if (fr.devAddr) return h('td', { class: 'mono', title: `frame byte order ${fr.devAddrFrame}` }, fr.devAddr);
  if (fr.devEui) return h('td', { class: 'mono eui' }, h('span', {}, `DevEUI ${fr.devEui}`), h('span', {}, `AppEUI ${fr.appEui}`));
  return h('td', {}, '');
}

function row(f) {
  const r = f.report;
  const fr = f.frame;
  const open = () => showDetail(f);
  const tr = h('tr', { class: 'crc-' + f.crc, 'data-seq': f.seq },
    h('td', { class: 'mono' }, h('button', { type: 'button', class: 'link', title: `${r.timestamp} - show details`, onclick: open }, timeOfDay(r.timestamp))),
    h('td', {}, h('span', { class: 'crc ' + f.crc }, f.crc === 'ok' ? '✓ ok' : f.crc === 'bad' ? '✗ bad' : f.crc)),
    h('td', { title: fr.problem || '' }, fr.label + (fr.problem ? ' ⚠' : '')),
    idCell(fr),
    h('td', { class: 'r mono' }, fr.fCnt ?? ''),
    h('td', { class: 'r mono' }, fr.fPort ?? ''),
    h('td', { class: 'r mono' }, freqMHz(r.freq)),
    h('td', {}, f.modulation),
    h('td', { class: 'nowrap' }, f.sfBw),
    h('td', {}, f.cr),
    h('td', { class: 'r mono' }, fixed(r.rssi, 1)),
    h('td', { class: 'r mono' }, fixed(r.snr, 1)),
    h('td', { class: 'r mono' }, r.size ?? ''),
    h('td', { class: 'content' }, f.content));
  tr.addEventListener('click', (ev) => {
    if (ev.target.closest('button') === null) open();
  });
  tr.hidden = !matches(f);
  return tr;
}

function addFreqOption(freq) {
  if (knownFreqs.has(freq)) return;
  knownFreqs.add(freq);
  const sel = $('f-freq');
  const opts = [...knownFreqs].sort((a, b) => parseFloat(a) - parseFloat(b));
  const keep = sel.value;
  sel.replaceChildren(h('option', { value: '' }, 'all'), ...opts.map((o) => h('option', { value: o }, `${o} MHz`)));
  sel.value = keep;
}

function updateCount() {
  const shown = [...rowsBySeq.values()].filter((tr) => !tr.hidden).length;
  const total = rowsBySeq.size;
  let text = shown === total ? `${total} frames` : `${shown} of ${total} frames shown`;
  if (paused) text += ` - paused, ${waiting.length} new frames waiting`;
  $('frames-count').textContent = text;
  $('frames-empty').hidden = total > 0;
}

function flush() {
  flushQueued = false;
  if (paused || !waiting.length) return updateCount();
  const body = $('frames-rows');
  const batch = waiting.slice(-MAX_FRAMES);
  waiting = [];
  const frag = document.createDocumentFragment();
  for (let i = batch.length - 1; i >= 0; i--) {
    const tr = row(batch[i]);
    rowsBySeq.set(batch[i].seq, tr);
    frag.append(tr);
  }
  body.prepend(frag);
  while (rowsBySeq.size > MAX_FRAMES) {
    const last = body.lastElementChild;
    rowsBySeq.delete(Number(last.dataset.seq));
    last.remove();
  }
  updateCount();
}

function onFrame(f) {
  if (f === null) return;
  addFreqOption(freqMHz(f.report.freq));
  waiting.push(f);
  if (waiting.length > MAX_FRAMES) waiting.splice(0, waiting.length - MAX_FRAMES);
  if (!flushQueued) {
    flushQueued = true;
    // A burst of frames becomes one change of the table.
    requestAnimationFrame(flush);
    setTimeout(() => flushQueued && flush(), 500);
  }
}

function applyFilter() {
  const form = $('frames-filter');
  filter.crc = form.crc.value;
  filter.type = form.type.value;
  filter.devAddr = form.devAddr.value.trim().toUpperCase();
  filter.freq = form.freq.value;
  const bySeq = new Map(store.frames.map((f) => [f.seq, f]));
  for (const [seq, tr] of rowsBySeq) {
    const f = bySeq.get(seq);
    tr.hidden = !(f && matches(f));
  }
  updateCount();
}

function detailRows(f) {
  const r = f.report;
  const fr = f.frame;
  const rows = [
    ['Time (UTC)', r.timestamp],
    ['CRC', `${f.crc} (status 0x${Number(r.status).toString(16).padStart(2, '0')})`],
    ['Frequency', `${freqMHz(r.freq)} MHz`],
    ['Modulation', f.modulation],
    ['Data rate', f.sfBw],
    ['Coding rate', f.cr || '-'],
    ['RSSI', `${fixed(r.rssi, 1)} dBm`],
    ['SNR', `${fixed(r.snr, 1)} dB (min ${fixed(r.snr_min, 1)}, max ${fixed(r.snr_max, 1)})`],
    ['Size', `${r.size} bytes`],
    ['Message type', fr.label + (fr.problem ? ` (${fr.problem})` : '')],
  ];
  if (fr.devAddr) rows.push(['DevAddr', `${fr.devAddr} (frame byte order ${fr.devAddrFrame})`]);
  if (fr.fCnt !== undefined) rows.push(['FCnt', fr.fCnt], ['FCtrl', `0x${fr.fCtrl.toString(16).padStart(2, '0')}`]);
  if (fr.fOpts) rows.push(['FOpts', fr.fOpts]);
  if (fr.fPort !== undefined) rows.push(['FPort', fr.fPort], ['FRMPayload (encrypted)', fr.frmPayload || '(empty)']);
  if (fr.appEui) rows.push(['AppEUI', fr.appEui], ['DevEUI', fr.devEui], ['DevNonce', fr.devNonce]);
  if (fr.mic) rows.push(['MIC', fr.mic]);
  if (f.content) rows.push(['Content', f.content]);
  return rows;
}

function showDetail(f) {
  const dlg = $('frame-detail');
  const dl = $('frame-detail-fields');
  dl.replaceChildren();
  for (const [k, v] of detailRows(f)) dl.append(h('dt', {}, k), h('dd', {}, String(v)));
  $('frame-detail-hex').textContent = (f.report.payload || '').replace(/(..)/g, '$1 ').trim() || '(empty)';
  $('frame-detail-json').textContent = JSON.stringify(f.report, null, 2);
  $('frame-detail-h').textContent = `Frame at ${timeOfDay(f.report.timestamp)} UTC`;
  if (!dlg.open) dlg.showModal();
}

function setPaused(p) {
  paused = p;
  const b = $('frames-pause');
  b.textContent = p ? 'Resume' : 'Pause';
  b.setAttribute('aria-pressed', String(p));
  if (!p) flush();
  updateCount();
}

export function init(ctx) {
  store = ctx.store;
  $('f-type').append(...[...MTYPES.map(([v]) => v), DOOR_SENSE, NOT_LORAWAN].map((v) => h('option', { value: v }, TYPE_LABELS[v])));
  $('frames-filter').addEventListener('input', applyFilter);
  $('frames-filter').addEventListener('submit', (ev) => ev.preventDefault());
  $('frames-pause').addEventListener('click', () => setPaused(!paused));
  $('frames-clear').addEventListener('click', () => {
    store.clear();
    waiting = [];
    rowsBySeq.clear();
    $('frames-rows').replaceChildren();
    updateCount();
  });
  $('frame-detail').querySelector('[data-close]').addEventListener('click', () => $('frame-detail').close());
  store.subscribe(onFrame);
  for (const f of [...store.frames].reverse()) onFrame(f);
}

export function show() {
  updateCount();
}
