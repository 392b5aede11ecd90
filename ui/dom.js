// Small DOM helpers shared by the views: building elements, messages beside
// forms, field checks, and number formats.

export const $ = (id) => document.getElementById(id);

// h('td', {class: 'r', title: 'x'}, 'text', child...)
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

// A message beside the form that caused it; kind is 'ok', 'error' or 'info'.
export function say(el, text, kind = 'info') {
  el.textContent = text || '';
  el.className = 'msg' + (text ? ' ' + kind : '');
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
}
export const unsay = (el) => say(el, '');

function errorElement(input) {
  let p = input.parentElement.querySelector('.field-error');
  if (!p) return null;
  if (!p.id) p.id = input.id + '-err';
  const described = (input.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
  if (!described.includes(p.id)) input.setAttribute('aria-describedby', [...described, p.id].join(' '));
  return p;
}

// Shows text as the field's error, or clears it when text is empty.
export function fieldError(input, text) {
  const p = errorElement(input);
  if (p) p.textContent = text || '';
  if (text) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

// Runs each field's check; every message stands beside its field and goes
// as soon as the field is corrected. Returns true when all pass.
export function checkFields(checks) {
  let first = null;
  for (const [input, check] of checks) {
    const text = check(input.value);
    fieldError(input, text);
    if (text && !first) first = input;
    if (!input.dataset.watched) {
      input.dataset.watched = '1';
      input.addEventListener('input', () => {
        if (input.getAttribute('aria-invalid')) fieldError(input, check(input.value));
      });
    }
  }
  if (first) first.focus();
  return !first;
}

export const isHex = (text, bytes) => new RegExp(`^[0-9A-Fa-f]{${bytes * 2}}$`).test(text);
export const hexCheck = (bytes, what) => (v) =>
  isHex(v.trim(), bytes) ? '' : `${what} must be ${bytes * 2} hex digits (0-9, A-F)`;

// "26011F02" <-> "021F0126": frames carry identifiers least significant byte
// first, devices print them most significant byte first.
export const reverseHex = (hex) => (hex.match(/../g) || []).reverse().join('').toUpperCase();

export const fixed = (v, digits) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '-');

export function timeOfDay(iso) {
  const m = /T(\d\d:\d\d:\d\d(?:\.\d+)?)/.exec(String(iso || ''));
  return m ? m[1] : String(iso || '');
}

export function clockNow() {
  return new Date().toLocaleTimeString([], { hour12: false });
}
