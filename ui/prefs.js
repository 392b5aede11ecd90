// The operator's display settings, remembered in this browser: the byte order
// in which identifiers are shown and typed, and local or UTC time. Every view
// formats identifiers and times through here, so they read alike everywhere.
import { $ } from './dom.js';

// Identifiers (DevAddr, NetID, EUIs, DevNonce) travel least significant byte
// first; the configuration file, the API and the log write them that way
// ("frame order"), while devices print them the other way round.
export const ORDERS = {
  msb: { label: 'as devices print them (MSB first)', short: 'MSB first' },
  frame: { label: 'as in the configuration file (frame order)', short: 'frame order' },
};
export const ZONES = { local: 'local time', utc: 'UTC' };

const ORDER_KEY = 'velmarond.idOrder';
const ZONE_KEY = 'velmarond.timeZone';

function stored(key, allowed, fallback) {
  try {
    const v = localStorage.getItem(key);
    return v in allowed ? v : fallback;
  } catch (e) {
    return fallback;
  }
}

const state = { order: stored(ORDER_KEY, ORDERS, 'msb'), zone: stored(ZONE_KEY, ZONES, 'local') };
const listeners = new Set();

// fn() runs after either setting changed.
export const onChange = (fn) => listeners.add(fn);
export const idOrder = () => state.order;
export const orderName = () => ORDERS[state.order].short;
export const useUtc = () => state.zone === 'utc';

function save(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // Private windows may refuse storage; the setting then lasts this page.
  }
}

export function setIdOrder(order) {
  if (!(order in ORDERS) || order === state.order) return;
  state.order = order;
  save(ORDER_KEY, order);
  changed();
}

export function setZone(zone) {
  if (!(zone in ZONES) || zone === state.zone) return;
  state.zone = zone;
  save(ZONE_KEY, zone);
  changed();
}

export const reverseHex = (hex) => (String(hex).match(/../g) || []).reverse().join('').toUpperCase();

// An identifier as the gateway holds it (frame order), in the chosen order.
export const showId = (frameHex) => {
  if (!frameHex) return '';
  const up = String(frameHex).toUpperCase();
  return state.order === 'msb' ? reverseHex(up) : up;
};
// An identifier typed in the chosen order, in frame order for the gateway.
export const readId = (typed) => {
  const t = String(typed).trim().toUpperCase();
  return state.order === 'msb' ? reverseHex(t) : t;
};
// Identifiers that a text from the gateway names in frame order
// ("No session for DevAddr 26011F02"), in the chosen order.
const NAMED_IDS = { DevAddr: 4, NetID: 3, DevEUI: 8, AppEUI: 8, JoinEUI: 8, DevNonce: 2 };
export const showIdsIn = (text) => String(text).replace(/\b(DevAddr|NetID|DevEUI|AppEUI|JoinEUI|DevNonce)([ :=]+)([0-9A-Fa-f]+)\b/g,
  (all, name, sep, hex) => (hex.length === NAMED_IDS[name] * 2 ? `${name}${sep}${showId(hex)}` : all));
// "DevAddr (MSB first)": labels name the order in use.
export const idLabel = (name) => `${name} (${orderName()})`;

// The browser's zone, as it names it ("Europe/Berlin"), or UTC.
export function zoneName() {
  if (useUtc()) return 'UTC';
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
  } catch (e) {
    return 'local time';
  }
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
function parts(d) {
  return useUtc()
    ? { y: d.getUTCFullYear(), mo: d.getUTCMonth() + 1, d: d.getUTCDate(), h: d.getUTCHours(), mi: d.getUTCMinutes(), s: d.getUTCSeconds() }
    : { y: d.getFullYear(), mo: d.getMonth() + 1, d: d.getDate(), h: d.getHours(), mi: d.getMinutes(), s: d.getSeconds() };
}
const dateOf = (p) => `${p.y}-${pad(p.mo)}-${pad(p.d)}`;

// A moment (ISO text or milliseconds) as "14:03:22", with the date before it
// when it is not today in the zone shown.
export function formatTime(when, now = Date.now()) {
  const d = new Date(when);
  if (Number.isNaN(d.getTime())) return String(when ?? '');
  const p = parts(d);
  const time = `${pad(p.h)}:${pad(p.mi)}:${pad(p.s)}`;
  return dateOf(p) === dateOf(parts(new Date(now))) ? time : `${dateOf(p)} ${time}`;
}

// The full date and time with the zone named, for details.
export function formatFullTime(when) {
  const d = new Date(when);
  if (Number.isNaN(d.getTime())) return String(when ?? '');
  const p = parts(d);
  return `${dateOf(p)} ${pad(p.h)}:${pad(p.mi)}:${pad(p.s)}.${pad(useUtc() ? d.getUTCMilliseconds() : d.getMilliseconds(), 3)} ${zoneName()}`;
}

// Keeps the header's settings and every [data-id-order] / [data-zone] label
// in step with the settings.
function changed() {
  paint();
  for (const fn of listeners) fn();
}

function paint() {
  for (const el of document.querySelectorAll('[data-id-name]')) el.textContent = idLabel(el.dataset.idName);
  // A zone such as "Asia/Tokyo" may break after its slash, never inside a word.
  const zone = zoneName().split('/');
  for (const el of document.querySelectorAll('[data-time-name]')) {
    el.replaceChildren(`${el.dataset.timeName} (${zone[0]}`);
    for (const part of zone.slice(1)) el.append('/', document.createElement('wbr'), part);
    el.append(')');
  }
  for (const el of document.querySelectorAll('[data-id-order]')) el.textContent = ORDERS[state.order].label;
  $('set-order').value = state.order;
  $('set-zone').value = state.zone;
  $('settings-summary').textContent = `IDs ${orderName()}, ${useUtc() ? 'UTC' : 'local time'}`;
}

export function init() {
  $('set-zone').querySelector('option[value="local"]').textContent = `local time (${Intl.DateTimeFormat().resolvedOptions().timeZone || 'browser'})`;
  const panel = $('set-order').closest('details');
  const close = (refocus) => {
    if (!panel.open) return;
    panel.open = false;
    if (refocus) panel.querySelector('summary').focus();
  };
  // The panel goes with a choice, Escape, or a click elsewhere.
  $('set-order').addEventListener('change', (ev) => { setIdOrder(ev.target.value); close(true); });
  $('set-zone').addEventListener('change', (ev) => { setZone(ev.target.value); close(true); });
  panel.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      close(true);
    }
  });
  document.addEventListener('click', (ev) => {
    if (!panel.contains(ev.target)) close(false);
  });
  paint();
}
