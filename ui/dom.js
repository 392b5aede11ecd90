// Small DOM helpers shared by the views: building elements, messages beside
// forms, field checks, and number formats.

export const $ = (id) => document.getElementById(id);

// Text that did not change is left alone: no layout, no paint.
export function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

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

// "1 frame", "2 frames": what is counted, in the singular or plural.
export const counted = (n, what) => `${n} ${what}${n === 1 ? '' : 's'}`;

export const fixed = (v, digits) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '-');

// Numbers of a report for people: float32 readings such as
// -46.79999923706055 become -46.8; whole numbers stay as they are.
export const tidyNumber = (v) => (typeof v === 'number' && !Number.isInteger(v) ? Number(v.toPrecision(6)) : v);

// Copies text to the clipboard; pages served over plain HTTP to another
// machine have no clipboard API, so a selected text field stands in.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      // Refused (no permission): fall back to the selection.
    }
  }
  const area = h('textarea', { readonly: true, class: 'offscreen', 'aria-hidden': 'true' });
  area.value = text;
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (e) {
    ok = false;
  }
  area.remove();
  return ok;
}

// A small "Copy" button beside a value; it says whether the copy worked.
export function copyButton(text, what) {
  const b = h('button', { type: 'button', class: 'secondary small copy', 'aria-label': `Copy ${what}` }, 'Copy');
  b.addEventListener('click', async (ev) => {
    ev.stopPropagation();
    const ok = await copyText(text);
    b.textContent = ok ? 'Copied' : 'Copy failed';
    setTimeout(() => { b.textContent = 'Copy'; }, 1500);
  });
  return b;
}

// Saves text as a file from the browser.
export function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
