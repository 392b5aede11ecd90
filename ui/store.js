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
    for (const fn of this.listeners) fn(f);
    return f;
  }

  // Empties the table; the figures since the page opened stay.
  clear() {
    this.frames = [];
    for (const fn of this.listeners) fn(null);
  }

  ratePerMinute(now = Date.now()) {
    while (this.arrivals.length && this.arrivals[0] <= now - RATE_WINDOW_MS) this.arrivals.shift();
    return this.arrivals.length;
  }

  recentPoints(now = Date.now()) {
    const from = now - CHART_WINDOW_MS;
    while (this.points.length && this.points[0].t < from) this.points.shift();
    return this.points;
  }
}
