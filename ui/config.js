// The configuration form: the members people change, the whole document as
// JSON beside it, a review of what changes, and the gateway's refusal shown
// at the member it names.
import * as api from './api.js';
import { $, h, say, unsay, fieldError, isHex } from './dom.js';
import { REGIONS } from './devices.js';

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

const port = (v) => (Number.isInteger(v) && v >= 1 && v <= 65535 ? '' : 'must be an integer from 1 to 65535');
const CHECKS = {
  'gateway_conf.gateway_ID': (v) => (typeof v === 'string' && isHex(v, 8) ? '' : 'must be 16 hex digits'),
  'gateway_conf.server_address': (v) => (typeof v === 'string' && !/\s/.test(v) ? '' : 'must be a host name or address without spaces'),
  'gateway_conf.serv_port_down': port,
  'gateway_conf.serv_port_up': port,
  'gateway_conf.http_url': (v) => (typeof v === 'string' && (v === '' || /^https?:\/\/[^\s/]+/.test(v)) ? '' : 'must be empty or a URL starting with http:// or https://'),
  'gateway_conf.http_method': (v) => (v === 'POST' || v === 'PUT' ? '' : 'must be POST or PUT'),
  'gateway_conf.listen': (v) => (typeof v === 'string' && v && !/\s/.test(v) ? '' : 'must be a local address such as 127.0.0.1'),
  'gateway_conf.port': port,
  'SX1301_conf.radio_0.freq': (v) => (Number.isInteger(v) && v > 0 ? '' : 'must be a whole number of Hz, such as 923600000'),
  'SX1301_conf.radio_1.freq': (v) => (Number.isInteger(v) && v > 0 ? '' : 'must be a whole number of Hz, such as 924400000'),
  'lorawan_conf.region': (v) => (REGIONS.includes(v) ? '' : `must be one of ${REGIONS.join(', ')}`),
};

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
  const check = CHECKS[input.dataset.path];
  const v = getPath(working, input.dataset.path);
  // A member the file does not have and nobody typed stays out of the check.
  const text = check && !(v === undefined || (v === '' && getPath(ctx.conf, input.dataset.path) === undefined)) ? check(v) : '';
  fieldError(input, text ? `${input.dataset.path} ${text}` : '');
  return !text;
}

function hideReview() {
  $('config-review').hidden = true;
}

function load(conf) {
  working = clone(conf) || {};
  fillForm();
  writeJson();
  for (const input of fields) fieldError(input, '');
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
  say($('config-msg'), 'Saving; the radio restarts...', 'info');
  try {
    await api.call('forwarder-config/patch', patch, { slow: true });
    say($('config-msg'), 'Saved. The radio restarted with the new configuration.', 'ok');
    hideReview();
    load(await ctx.loadConf());
  } catch (e) {
    hideReview();
    const text = e.serverMessage && e.code === 23001 ? e.serverMessage : e.message;
    say($('config-msg'), `The gateway refused the configuration: ${text}`, 'error');
    const member = e.serverMessage ? memberOf(e.serverMessage) : '';
    const input = member && fields
      .filter((f) => member === f.dataset.path || member.startsWith(f.dataset.path + '.'))
      .sort((a, b) => b.dataset.path.length - a.dataset.path.length)[0];
    if (input) {
      fieldError(input, e.serverMessage);
      input.focus();
    } else if (member) {
      fieldError($('config-json'), e.serverMessage);
    }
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
      if (input.getAttribute('aria-invalid')) checkOne(input);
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
