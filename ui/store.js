// What the console keeps of the live feed: the newest frames for the table
// and running figures for the overview, all bounded.
import { readReport, freqMHz } from './report.js';

// Rows of the live table; older frames drop off the end.
export const MAX_FRAMES = 1000;
// The signal chart's time span and the points it keeps at most.
export const CHART_WINDOW_MS = 10 * 60 * 1000;
const MAX_CHART_POINTS = 5000;
const RATE_WINDOW_MS = 60 * 1000;

export class FrameStore {
  constructor() {
    this.frames = []; // newest first
    this.seq = 0;
    this.total = 0;
    this.bad = 0;
    this.perFreq = new Map();
    this.perSf = new Map();
    this.arrivals = []; // arrival times within the rate window, oldest first
    this.points = []; // {t, rssi, snr}, oldest first
    this.listeners = new Set();
  }

  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  add(report) {
    const f = readReport(report, ++this.seq);
    this.frames.unshift(f);
    if (this.frames.length > MAX_FRAMES) this.frames.length = MAX_FRAMES;
    this.total++;
    if (f.crc === 'bad') this.bad++;
    const freq = freqMHz(f.report.freq);
    this.perFreq.set(freq, (this.perFreq.get(freq) || 0) + 1);
    this.perSf.set(f.sf, (this.perSf.get(f.sf) || 0) + 1);
    this.arrivals.push(f.receivedAt);
    if (typeof f.report.rssi === 'number' && typeof f.report.snr === 'number') {
      this.points.push({ t: f.receivedAt, rssi: f.report.rssi, snr: f.report.snr, crc: f.crc });
      if (this.points.length > MAX_CHART_POINTS) this.points.splice(0, this.points.length - MAX_CHART_POINTS);
    }
    // The windows keep only what the overview shows, even while nobody
    // looks at them.
    this.ratePerMinute(f.receivedAt);
    this.recentPoints(f.receivedAt);
    for (const fn of this.listeners) fn(f);
    return f;
  }

  // Empties the table; the figures since the page opened stay.
  clear() {
    this.frames = [];
    for (const fn of this.listeners) fn(null);
  }

  ratePerMinute(now = Date.now()) {
    if (!this.arrivals.length || this.arrivals[0] > now - RATE_WINDOW_MS) return this.arrivals.length;
    const old = firstAtOrAfter(this.arrivals, (t) => t > now - RATE_WINDOW_MS);
    if (old) this.arrivals.splice(0, old);
    return this.arrivals.length;
  }

  recentPoints(now = Date.now()) {
    if (!this.points.length || this.points[0].t >= now - CHART_WINDOW_MS) return this.points;
    const old = firstAtOrAfter(this.points, (p) => p.t >= now - CHART_WINDOW_MS);
    if (old) this.points.splice(0, old);
    return this.points;
  }
}

// The index of the first entry of a list in time order that is still in the
// window (binary search).
function firstAtOrAfter(list, inWindow) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (inWindow(list[mid])) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}
