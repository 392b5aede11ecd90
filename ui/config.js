// The configuration form: the members people change, the whole document as
// JSON beside it, a review of what changes, and the gateway's refusal shown
// at the field of the member it names, in the field's words, with the
// gateway's own message beside it.
import * as api from './api.js';
import { $, h, say, unsay, fieldError, isHex } from './dom.js';
import { REGIONS } from './regions.js';

let ctx;
let working = null; // the document as edited
let fields = []; // inputs with data-path

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

function getPath(doc, path) {
  return path.split('.').reduce((o, k) => (isObject(o) ? o[k] : undefined), doc);
}
function setPath(doc, path, value) {
  const keys = path.split('.');
  let o = doc;
  for (const k of keys.slice(0, -1)) {
    if (!isObject(o[k])) o[k] = {};
    o = o[k];
  }
  o[keys[keys.length - 1]] = value;
}

// The members of b that differ from a, objects compared member by member:
// the gateway merges a patch into its file, and takes 4 KiB per request.
export function changes(a, b) {
  const out = {};
  for (const [k, v] of Object.entries(b)) {
    const old = isObject(a) ? a[k] : undefined;
    if (isObject(v) && isObject(old)) {
      const d = changes(old, v);
      if (Object.keys(d).length) out[k] = d;
    } else if (JSON.stringify(v) !== JSON.stringify(old)) {
      out[k] = v;
    }
  }
  return out;
}

// Whether a patch changes the radio's section, the one change after which
// the gateway restarts the radio; its answer ("radioRestarted") says what
// it did.
const radioChanges = (patch) => Object.prototype.hasOwnProperty.call(patch, 'SX1301_conf');

// Paths of a that b lacks: a save cannot remove members.
function removed(a, b, prefix = '') {
  const out = [];
  if (!isObject(a)) return out;
  for (const [k, v] of Object.entries(a)) {
    const p = prefix + k;
    if (!isObject(b) || !(k in b)) out.push(p);
    else if (isObject(v)) out.push(...removed(v, b[k], p + '.'));
  }
  return out;
}

function leaves(patch, prefix = '') {
  const out = [];
  for (const [k, v] of Object.entries(patch)) {
    if (isObject(v) && Object.keys(v).length) out.push(...leaves(v, prefix + k + '.'));
    else out.push([prefix + k, v]);
  }
  return out;
}

// What each field takes: [test(value, document), form(document)]; the form
// completes "<label> must be ...".
const isPort = (v) => Number.isInteger(v) && v >= 1 && v <= 65535;
const PORT = [isPort, () => 'a whole number from 1 to 65535'];
// The UDP forwards: one per port of the range, at most this many.
const MAX_UDP_PORTS = 16;
// What each radio type can tune, in Hz.
const TUNING = { SX1255: [400000000, 510000000], SX1257: [779000000, 1020000000] };
const udpPorts = (doc) => [getPath(doc, 'gateway_conf.serv_port_down'), getPath(doc, 'gateway_conf.serv_port_up')];
const radioFreq = (radio) => {
  const tuning = (doc) => TUNING[getPath(doc, `SX1301_conf.${radio}.type`)];
  return [
    (v, doc) => Number.isInteger(v) && (!tuning(doc) || (v >= tuning(doc)[0] && v <= tuning(doc)[1])),
    (doc) => {
      const t = tuning(doc);
      return t ? `a whole number of Hz from ${t[0]} to ${t[1]} for an ${getPath(doc, `SX1301_conf.${radio}.type`)}`
        : 'a whole number of Hz, such as 923600000';
    },
  ];
};
const FIELD_RULES = {
  'gateway_conf.gateway_ID': [(v) => typeof v === 'string' && isHex(v, 8), () => '16 hex digits (0-9, A-F)'],
  'gateway_conf.server_address': [(v) => typeof v === 'string' && !/\s/.test(v), () => 'a host name or address without spaces, or empty'],
  'gateway_conf.serv_port_down': [
    (v, doc) => isPort(v) && !(isPort(udpPorts(doc)[1]) && v > udpPorts(doc)[1]),
    () => 'a whole number from 1 to 65535, at most the last UDP port'],
  'gateway_conf.serv_port_up': [
    (v, doc) => isPort(v) && !(isPort(udpPorts(doc)[0]) && v - udpPorts(doc)[0] + 1 > MAX_UDP_PORTS),
    () => `a whole number from 1 to 65535, at most ${MAX_UDP_PORTS - 1} above the first UDP port (${MAX_UDP_PORTS} forwards at most)`],
  'gateway_conf.http_url': [
    (v) => typeof v === 'string' && (v === '' || /^https?:\/\/[^\s/?#]+(?:[/?#]\S*)?$/.test(v)),
    () => 'empty, or a URL with http:// or https:// and a host, such as http://192.0.2.1:8080/up'],
  'gateway_conf.http_method': [(v) => v === 'POST' || v === 'PUT', () => 'POST or PUT'],
  'gateway_conf.listen': [(v) => typeof v === 'string' && v !== '' && !/\s/.test(v), () => 'an IP address of this gateway, such as 127.0.0.1, or localhost'],
  'gateway_conf.port': PORT,
  'SX1301_conf.radio_0.freq': radioFreq('radio_0'),
  'SX1301_conf.radio_1.freq': radioFreq('radio_1'),
  'lorawan_conf.region': [(v) => REGIONS.includes(v), () => `one of ${REGIONS.join(', ')}`],
};

// The field's label as the form shows it.
const labelOf = (input) => document.querySelector(`label[for="${input.id}"]`).textContent.trim();
const lowerFirst = (t) => (/^[A-Z][a-z]/.test(t) ? t.charAt(0).toLowerCase() + t.slice(1) : t);

// A field's error, with what the gateway itself said beside it for the
// expert, or cleared when text is empty.
function setError(input, text, gatewaySaid = '') {
  fieldError(input, text);
  const p = input.parentElement.querySelector('.field-error');
  let said = input.parentElement.querySelector('details.gateway-said');
  if (!gatewaySaid || !text) {
    if (said) said.remove();
    return;
  }
  if (!said) {
    said = h('details', { class: 'gateway-said' }, h('summary', {}, "The gateway's message"), h('code', {}));
    p.after(said);
  }
  said.querySelector('code').textContent = gatewaySaid;
}

function fieldValue(input) {
  if (input.dataset.kind === 'bool') return input.checked;
  if (input.dataset.kind === 'int') return /^\s*-?\d+\s*$/.test(input.value) ? Number(input.value) : input.value;
  return input.value;
}

function fillForm() {
  for (const input of fields) {
    const v = getPath(working, input.dataset.path);
    if (input.dataset.kind === 'bool') input.checked = v === true;
    else if (input.tagName === 'SELECT' && v !== undefined && ![...input.options].some((o) => o.value === String(v)))
      input.append(h('option', { value: String(v) }, String(v)));
    if (input.dataset.kind !== 'bool') input.value = v === undefined || v === null ? '' : String(v);
  }
}

function writeJson() {
  $('config-json').value = JSON.stringify(working, null, 2);
  fieldError($('config-json'), '');
}

function checkOne(input) {
  const rule = FIELD_RULES[input.dataset.path];
  const v = getPath(working, input.dataset.path);
  // A member the file does not have and nobody typed stays out of the check.
  const skip = !rule || v === undefined || (v === '' && getPath(ctx.conf, input.dataset.path) === undefined);
  const ok = skip || rule[0](v, working);
  setError(input, ok ? '' : `${labelOf(input)} must be ${rule[1](working)}`);
  return ok;
}

// The gateway's "<path> must be <what>" in the words of the form: the
// field's label, and the labels of the members <what> names.
export function inFieldWords(message, input) {
  const m = /^\S+ must be (.*)$/s.exec(message);
  const rule = FIELD_RULES[input.dataset.path];
  let what = m ? m[1] : rule ? rule[1](working) : '';
  for (const f of fields) {
    const name = f.dataset.path.split('.').pop();
    if (!name.includes('_')) continue; // plain words ("port") read as words
    what = what.replace(new RegExp(`\\b(?:[A-Za-z0-9_]+\\.)*${name}\\b`, 'g'), `the ${lowerFirst(labelOf(f))}`);
  }
  return what ? `${labelOf(input)} must be ${what}` : `${labelOf(input)} was refused`;
}

function hideReview() {
  $('config-review').hidden = true;
}

function load(conf) {
  working = clone(conf) || {};
  fillForm();
  writeJson();
  for (const input of fields) setError(input, '');
  hideReview();
}

function review(ev) {
  ev.preventDefault();
  unsay($('config-msg'));
  if ($('config-json').getAttribute('aria-invalid')) {
    say($('config-msg'), 'The JSON document is not valid: correct it first.', 'error');
    $('config-json').focus();
    return;
  }
  const bad = fields.filter((input) => !checkOne(input));
  if (bad.length) {
    say($('config-msg'), `Correct the ${bad.length === 1 ? 'marked field' : bad.length + ' marked fields'} first.`, 'error');
    bad[0].focus();
    return;
  }
  const patch = changes(ctx.conf, working);
  const list = $('config-diff');
  list.replaceChildren();
  const items = leaves(patch);
  if (!items.length) {
    say($('config-msg'), 'Nothing to save: the form matches the configuration on the gateway.', 'info');
    return;
  }
  for (const [path, v] of items) {
    const old = getPath(ctx.conf, path);
    list.append(h('li', {}, h('code', {}, path), ': ',
      h('del', {}, old === undefined ? '(absent)' : JSON.stringify(old)), ' → ', h('ins', {}, JSON.stringify(v))));
  }
  for (const path of removed(ctx.conf, working))
    list.append(h('li', { class: 'warn-text' }, h('code', {}, path), ': removed here, but a save keeps it (the gateway merges changes into its file)'));
  // The gateway restarts the radio only when its own section changes.
  const restarts = radioChanges(patch);
  const note = $('config-restart');
  note.textContent = restarts ? 'The radio restarts when you save: no frames are received for a few seconds.' : '';
  note.hidden = !restarts;
  $('config-save').textContent = restarts ? 'Save and restart the radio' : 'Save';
  $('config-review').hidden = false;
  $('config-save').focus();
}

// The member that the gateway's message names: "gateway_conf.port must be ..."
// or "gateway_conf: port must be ...".
export function memberOf(message) {
  const m = /^([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)/.exec(message) || /^([A-Za-z0-9_]+): ([A-Za-z0-9_]+)/.exec(message);
  if (!m) return '';
  return m[2] ? `${m[1]}.${m[2]}` : m[1];
}

async function save() {
  const patch = changes(ctx.conf, working);
  const btn = $('config-save');
  btn.disabled = true;
  say($('config-msg'), radioChanges(patch) ? 'Saving; the radio restarts...' : 'Saving...', 'info');
  try {
    const { output } = await api.call('forwarder-config/patch', patch, { slow: true });
    say($('config-msg'), output && output.radioRestarted
      ? 'Saved. The radio restarted with the new configuration.'
      : 'Saved. The radio kept running: only its own settings restart it.', 'ok');
    hideReview();
    load(await ctx.loadConf());
  } catch (e) {
    hideReview();
    const member = e.serverMessage ? memberOf(e.serverMessage) : '';
    const input = member && fields
      .filter((f) => member === f.dataset.path || member.startsWith(f.dataset.path + '.'))
      .sort((a, b) => b.dataset.path.length - a.dataset.path.length)[0];
    if (input) {
      const words = inFieldWords(e.serverMessage, input);
      say($('config-msg'), `The gateway refused the configuration: ${words}.`, 'error');
      setError(input, words, e.serverMessage);
      input.focus();
      return;
    }
    const text = e.serverMessage && e.code === 23001 ? e.serverMessage : e.message;
    say($('config-msg'), `The gateway refused the configuration: ${text}`, 'error');
    // A member the form has no field for is the document's to correct.
    if (member) fieldError($('config-json'), e.serverMessage);
  } finally {
    btn.disabled = false;
  }
}

export function init(c) {
  ctx = c;
  fields = [...document.querySelectorAll('#config-form [data-path]')];
  $('c-region').append(...REGIONS.map((r) => h('option', {}, r)));
  for (const input of fields) {
    input.addEventListener(input.dataset.kind === 'bool' || input.tagName === 'SELECT' ? 'change' : 'input', () => {
      setPath(working, input.dataset.path, fieldValue(input));
      writeJson();
      // Rules tie fields together (the UDP ports): each marked one is checked again.
      for (const f of fields) if (f.getAttribute('aria-invalid')) checkOne(f);
      hideReview();
      unsay($('config-msg'));
    });
  }
  $('config-json').addEventListener('input', () => {
    let doc;
    try {
      doc = JSON.parse($('config-json').value);
    } catch (e) {
      fieldError($('config-json'), `Not valid JSON: ${e.message}`);
      return;
    }
    if (!isObject(doc)) {
      fieldError($('config-json'), 'The document must be a JSON object');
      return;
    }
    fieldError($('config-json'), '');
    working = doc;
    fillForm();
    for (const input of fields) if (input.getAttribute('aria-invalid')) checkOne(input);
    hideReview();
    unsay($('config-msg'));
  });
  $('config-form').addEventListener('submit', review);
  $('config-save').addEventListener('click', save);
  $('config-cancel').addEventListener('click', () => {
    hideReview();
    $('config-form').querySelector('button[type=submit]').focus();
  });
  $('config-reload').addEventListener('click', async () => {
    try {
      load(await ctx.loadConf());
      say($('config-msg'), 'Reloaded from the gateway.', 'info');
    } catch (e) {
      say($('config-msg'), `The configuration could not be read: ${e.message}`, 'error');
    }
  });
}

export function show() {
  // Edits not yet saved survive a visit to another view.
  const edited = working && ctx.conf && Object.keys(changes(ctx.conf, working)).length;
  if (edited) return;
  unsay($('config-msg'));
  ctx.loadConf().then(load).catch((e) => say($('config-msg'), `The configuration could not be read: ${e.message}`, 'error'));
}
