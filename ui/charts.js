// The console's charts, drawn as SVG so that the style sheet colours them
// (light and dark alike): a time chart of one value per frame, and bars.
import { h } from './dom.js';

const SVG = 'http://www.w3.org/2000/svg';
const s = (tag, attrs = {}, text) => {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  if (text !== undefined) el.textContent = text;
  return el;
};

function niceRange(values, minSpan) {
  let lo = Math.min(...values);
  let hi = Math.max(...values);
  if (hi - lo < minSpan) {
    const mid = (hi + lo) / 2;
    lo = mid - minSpan / 2;
    hi = mid + minSpan / 2;
  }
  const step = [1, 2, 5, 10, 20, 50].find((st) => (hi - lo) / st <= 4) || 100;
  return { lo: Math.floor(lo / step) * step, hi: Math.ceil(hi / step) * step, step };
}

// points: [{t, v, bad}] oldest first; from/to: the time span in ms.
export function timeChart(svg, points, { from, to, minSpan = 10 }) {
  const width = Math.max(200, Math.round(svg.clientWidth || svg.parentElement.clientWidth || 300));
  const height = 140;
  const left = 40, right = 8, top = 8, bottom = 20;
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  svg.replaceChildren();
  const plotW = width - left - right, plotH = height - top - bottom;
  const x = (t) => left + ((t - from) / (to - from)) * plotW;
  svg.append(s('rect', { class: 'plot', x: left, y: top, width: plotW, height: plotH }));
  if (!points.length) {
    svg.append(s('text', { class: 'empty', x: left + plotW / 2, y: top + plotH / 2, 'text-anchor': 'middle' }, 'no frames yet'));
    svg.dataset.points = '0';
    return;
  }
  const { lo, hi, step } = niceRange(points.map((p) => p.v), minSpan);
  const y = (v) => top + (1 - (v - lo) / (hi - lo)) * plotH;
  for (let v = lo; v <= hi + 1e-9; v += step) {
    svg.append(s('line', { class: 'grid', x1: left, x2: left + plotW, y1: y(v), y2: y(v) }));
    svg.append(s('text', { class: 'tick', x: left - 4, y: y(v) + 4, 'text-anchor': 'end' }, String(v)));
  }
  const minutes = Math.round((to - from) / 60000);
  for (let m = 0; m <= minutes; m += Math.max(1, Math.round(minutes / 5))) {
    const t = to - m * 60000;
    svg.append(s('text', { class: 'tick', x: x(t), y: height - 5, 'text-anchor': m === 0 ? 'end' : 'middle' },
      m === 0 ? 'now' : `-${m} min`));
  }
  // One path per CRC class keeps thousands of points cheap to draw.
  const paths = { ok: '', bad: '' };
  for (const p of points) {
    paths[p.bad ? 'bad' : 'ok'] += `M${x(p.t).toFixed(1)} ${y(p.v).toFixed(1)}h0`;
  }
  for (const [cls, d] of Object.entries(paths))
    if (d) svg.append(s('path', { class: 'dots ' + cls, d }));
  svg.dataset.points = String(points.length);
}

// entries: [[label, count]]; bars scaled to the largest.
export function bars(container, entries, emptyText) {
  container.replaceChildren();
  if (!entries.length) {
    container.append(h('p', { class: 'muted' }, emptyText));
    return;
  }
  const max = Math.max(...entries.map(([, n]) => n));
  const list = h('ul', { class: 'barlist' });
  for (const [label, n] of entries) {
    const bar = h('span', { class: 'bar' });
    bar.style.width = `${Math.max(2, (n / max) * 100)}%`;
    list.append(h('li', {}, h('span', { class: 'bar-label' }, label), h('span', { class: 'bar-track', 'aria-hidden': 'true' }, bar),
      h('span', { class: 'bar-value' }, n)));
  }
  container.append(list);
}
