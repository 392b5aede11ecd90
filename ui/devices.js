// Devices: the gateway's LoRaWAN sessions (list, add, delete) and the OTAA
// devices its configuration lists.
import * as api from './api.js';
import { $, h, say, unsay, checkFields, hexCheck } from './dom.js';
import { showId, showIdsIn, readId, idLabel, idOrder, formatTime, zoneName, onChange } from './prefs.js';
import { REGIONS } from './regions.js';

// The session table is read again this often while it is on screen.
const REFRESH_MS = 5000;

let ctx;
let timer = null;
let readFailed = false;
let refreshedAt = null;
let drawnKey = null; // the sessions and the order the table was drawn with

function confirmDelete(text, yes = 'Delete') {
  const dlg = $('confirm-dialog');
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yes;
  return new Promise((resolve) => {
    const done = (yes) => {
      $('confirm-yes').onclick = $('confirm-no').onclick = null;
      dlg.onclose = null;
      if (dlg.open) dlg.close();
      resolve(yes);
    };
    $('confirm-yes').onclick = () => done(true);
    $('confirm-no').onclick = () => done(false);
    dlg.onclose = () => done(false);
    dlg.showModal();
    $('confirm-no').focus();
  });
}

async function remove(s) {
  const printed = showId(s.devAddr);
  if (!(await confirmDelete(`Delete the session of DevAddr ${printed}? The device must join again or be added again.`))) return;
  try {
    await api.call('lora-session/delete', { devAddr: s.devAddr });
    say($('sessions-msg'), `Session ${printed} deleted.`, 'ok');
  } catch (e) {
    say($('sessions-msg'), `Deleting ${printed} failed: ${showIdsIn(e.message)}`, 'error');
  }
  await refresh();
}

// The control that has the focus in the session table, as the session and
// the control's kind, so that a redraw can give it back.
function focusedControl(body) {
  const el = document.activeElement;
  const tr = el && body.contains(el) ? el.closest('tr') : null;
  return tr && tr.dataset.devaddr ? { devAddr: tr.dataset.devaddr, kind: el.dataset.kind } : null;
}

function drawSessions(items) {
  drawTime();
  drawOtaa(ctx.conf);
  // A reading that changed nothing leaves the rows, and the focus, alone.
  const key = JSON.stringify([idOrder(), items]);
  if (key === drawnKey) return;
  drawnKey = key;
  const body = $('sessions-rows');
  const focused = focusedControl(body);
  body.replaceChildren();
  if (!items.length) body.append(h('tr', {}, h('td', { colspan: 5, class: 'muted' }, 'No sessions.')));
  for (const s of items) {
    const printed = showId(s.devAddr);
    // data-label heads each cell where the rows stand as cards (phones).
    body.append(h('tr', { 'data-devaddr': s.devAddr },
      h('td', { class: 'mono id', 'data-label': idLabel('DevAddr') }, printed),
      h('td', { class: 'mono id', 'data-label': idLabel('NetID') }, showId(s.netId)),
      h('td', { class: 'r mono', 'data-label': 'FCntUp' }, s.fCntUp),
      h('td', { class: 'r mono', 'data-label': 'FCntDn' }, s.fCntDn),
      h('td', { class: 'r actions-cell' },
        h('a', { href: '#downlink', class: 'button secondary small', 'data-kind': 'downlink', 'data-devaddr': s.devAddr, onclick: () => { ctx.downlinkTo = s.devAddr; } }, 'Downlink'),
        ' ',
        h('button', { type: 'button', class: 'danger small', 'data-kind': 'delete', 'aria-label': `Delete session ${printed}`, onclick: () => remove(s) }, 'Delete'))));
  }
  if (!focused) return;
  // The same control of the same session; a session that went leaves the
  // focus on the table's heading rather than on the page.
  const row = [...body.children].find((tr) => tr.dataset.devaddr === focused.devAddr);
  const control = row && row.querySelector(`[data-kind="${focused.kind}"]`);
  if (control) control.focus();
  else focusHeading();
}

function focusHeading() {
  const head = $('sessions-h');
  head.setAttribute('tabindex', '-1');
  head.focus();
}

function drawTime() {
  if (refreshedAt) $('sessions-time').textContent = `refreshed ${formatTime(refreshedAt)} (${zoneName()})`;
}

function drawOtaa(conf) {
  const body = $('otaa-rows');
  body.replaceChildren();
  const otaa = conf && conf.lorawan_conf && Array.isArray(conf.lorawan_conf.otaa) ? conf.lorawan_conf.otaa : [];
  if (!otaa.length) body.append(h('tr', {}, h('td', { colspan: 5, class: 'muted' }, 'The configuration lists no OTAA device.')));
  const live = new Set(ctx.sessions.map((s) => String(s.devAddr).toUpperCase()));
  for (const d of otaa) {
    const addr = String(d.devAddr || '').toUpperCase();
    body.append(h('tr', {},
      h('td', { class: 'mono id', 'data-label': idLabel('DevEUI') }, showId(d.devEui)),
      h('td', { class: 'mono id', 'data-label': idLabel('AppEUI') }, showId(d.appEui)),
      h('td', { class: 'mono id', 'data-label': idLabel('DevAddr') }, showId(addr)),
      h('td', { class: 'mono id', 'data-label': idLabel('NetID') }, showId(d.netId)),
      h('td', { 'data-label': 'Session' }, live.has(addr) ? 'joined' : 'not joined')));
  }
}

async function refresh() {
  try {
    await ctx.loadSessions();
    // Only the failure to read is over; an answer to a deletion stays.
    if (readFailed) unsay($('sessions-msg'));
    readFailed = false;
  } catch (e) {
    readFailed = true;
    say($('sessions-msg'), `The sessions could not be read: ${e.message}`, 'error');
  }
}

async function add(ev) {
  ev.preventDefault();
  const form = ev.target;
  const msg = $('session-form-msg');
  unsay(msg);
  const ok = checkFields([
    [form.devAddr, hexCheck(4, 'DevAddr')],
    [form.netId, hexCheck(3, 'NetID')],
    [form.nwkSKey, hexCheck(16, 'NwkSKey')],
    [form.appSKey, hexCheck(16, 'AppSKey')],
  ]);
  if (!ok) return;
  const devAddr = readId(form.devAddr.value);
  if (ctx.sessions.some((s) => String(s.devAddr).toUpperCase() === devAddr)
      && !(await confirmDelete(`DevAddr ${form.devAddr.value.trim().toUpperCase()} has a session already. Replace it?`, 'Replace'))) return;
  const input = {
    region: form.region.value,
    devAddr,
    netId: readId(form.netId.value),
    nwkSKey: form.nwkSKey.value.trim().toUpperCase(),
    appSKey: form.appSKey.value.trim().toUpperCase(),
  };
  try {
    await api.call('lora-session/add', input);
    say(msg, `Session ${form.devAddr.value.trim().toUpperCase()} added.`, 'ok');
    for (const n of ['devAddr', 'netId', 'nwkSKey', 'appSKey']) form[n].value = '';
  } catch (e) {
    say(msg, `The gateway refused the session: ${showIdsIn(e.message)}`, 'error');
  }
  await refresh();
}

export function init(c) {
  ctx = c;
  $('s-region').append(...REGIONS.map((r) => h('option', { selected: r === 'AS_923_925' }, r)));
  $('session-form').addEventListener('submit', add);
  $('session-form').addEventListener('input', () => unsay($('session-form-msg')));
  $('sessions-refresh').addEventListener('click', refresh);
  // The time is that of the reading, not of a later redraw.
  ctx.sessionListeners.add((sessions) => {
    refreshedAt = Date.now();
    drawSessions(sessions);
  });
  ctx.confListeners.add(drawOtaa);
  onChange(() => drawSessions(ctx.sessions));
}

export function show() {
  refresh();
  drawOtaa(ctx.conf);
  clearInterval(timer);
  timer = setInterval(refresh, REFRESH_MS);
}

export function hide() {
  clearInterval(timer);
}
