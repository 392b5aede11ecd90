// The downlink form: one frame to a device that has a session, checked
// before it goes against the configured region's band and gain table; the
// gateway's answer said in a sentence.
import * as api from './api.js';
import { $, h, say, unsay, checkFields } from './dom.js';
import { showId, showIdsIn, onChange } from './prefs.js';
import { bandOf, highestPower } from './regions.js';

// The largest FRMPayload a LoRaWAN downlink carries (at the fastest rate).
const MAX_PAYLOAD_BYTES = 242;
// Sub-GHz ISM bands the concentrator's radios cover, in MHz, for a
// configuration that names no known region.
const MIN_MHZ = 137;
const MAX_MHZ = 1020;
const mhz = (hz) => String(hz / 1e6);

let ctx;
let readFailed = false;

function drawChoices(items) {
  const sel = $('d-devaddr');
  const keep = ctx.downlinkTo || sel.value;
  sel.replaceChildren();
  if (!items.length) sel.append(h('option', { value: '' }, 'no session: add one under Devices'));
  // The session chosen before, when it has gone, is not replaced by another
  // device's unasked: the operator chooses again.
  if (keep && items.length && !items.some((s) => s.devAddr === keep)) sel.append(h('option', { value: '' }, 'choose a session'));
  for (const s of items)
    sel.append(h('option', { value: s.devAddr }, `${showId(s.devAddr)} (NetID ${showId(s.netId)})`));
  sel.value = items.some((s) => s.devAddr === keep) ? keep : sel.options[0].value;
}

const checks = (form) => [
  [form.devAddr, (v) => (v ? '' : 'Choose the session of the device')],
  [form.payload, (v) => {
    const t = v.replace(/\s+/g, '');
    if (/[^0-9A-Fa-f]/.test(t)) return 'Use hex digits only (0-9, A-F)';
    if (t.length % 2) return 'Hex needs two digits per byte';
    if (t.length / 2 > MAX_PAYLOAD_BYTES) return `At most ${MAX_PAYLOAD_BYTES} bytes`;
    return '';
  }],
  [form.freq, (v) => {
    const f = Number(v);
    const band = bandOf(ctx.conf);
    if (!band) {
      return v.trim() && Number.isFinite(f) && f >= MIN_MHZ && f <= MAX_MHZ ? '' : `A frequency in MHz from ${MIN_MHZ} to ${MAX_MHZ}, such as 923.2`;
    }
    const [lo, hi] = band.edges;
    const hz = Math.round(f * 1e6);
    return v.trim() && Number.isFinite(f) && hz >= lo && hz <= hi ? ''
      : `A frequency in MHz within the ${band.region} band, from ${mhz(lo)} to ${mhz(hi)}`;
  }],
  [form.power, (v) => {
    const top = highestPower(ctx.conf) ?? 127;
    if (!/^-?\d+$/.test(v.trim()) || Number(v) < -128) return `A whole number of dBm from -128 to ${top}`;
    return Number(v) <= top ? '' : `At most ${top} dBm, the gain table's highest entry`;
  }],
];

// "Frequency ... band." or "The gateway cannot be reached." as a sentence.
const sentence = (text) => {
  const t = String(text).trim();
  return /[.!?]$/.test(t) ? t : `${t}.`;
};
const lowerFirst = (t) => t.charAt(0).toLowerCase() + t.slice(1);

async function send(ev) {
  ev.preventDefault();
  const form = ev.target;
  const msg = $('downlink-msg');
  unsay(msg);
  if (!checkFields(checks(form))) return;
  const input = {
    devAddr: form.devAddr.value,
    payload: form.payload.value.replace(/\s+/g, '').toUpperCase(),
    freq: Math.round(Number(form.freq.value) * 1e6),
    invert: form.invert.checked,
    power: Number(form.power.value),
    sf: Number(form.sf.value),
    cr: Number(form.cr.value),
  };
  try {
    await api.call('lora/send', input);
    say(msg, `Queued for transmission to ${showId(input.devAddr)}.`, 'ok');
  } catch (e) {
    // A refusal carries the gateway's reason; a call that got no answer
    // was not refused, and may or may not have been queued.
    if (!e.code) {
      say(msg, `The downlink was not confirmed: ${lowerFirst(sentence(e.message))}`, 'error');
      return;
    }
    const why = e.serverMessage || e.message;
    say(msg, `The gateway refused the downlink: ${showIdsIn(sentence(why))}`, 'error');
    // A session that went (deleted elsewhere, or replaced) leaves the list.
    if (/^No session for DevAddr\b/.test(why)) {
      try {
        await ctx.loadSessions();
        say(msg, `The gateway refused the downlink: ${showIdsIn(sentence(why))} The list of sessions was read again.`, 'error');
      } catch (e2) {
        // The refusal stands as said; the list is read at the next visit.
      }
    }
  }
}

export function init(c) {
  ctx = c;
  ctx.sessionListeners.add(drawChoices);
  onChange(() => drawChoices(ctx.sessions));
  $('downlink-form').addEventListener('submit', send);
  $('downlink-form').addEventListener('input', () => unsay($('downlink-msg')));
}

export function show() {
  drawChoices(ctx.sessions);
  ctx.loadSessions()
    .then(() => {
      ctx.downlinkTo = null;
      if (readFailed) unsay($('downlink-msg'));
      readFailed = false;
    })
    .catch((e) => {
      ctx.downlinkTo = null;
      say($('downlink-msg'), `The sessions could not be read: ${e.message}`, 'error');
      readFailed = true;
    });
}
