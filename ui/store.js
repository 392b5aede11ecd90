// What the console keeps of the live feed: the newest frames for the table,
// marks where the feed lost frames, and running figures for the overview,
// all bounded.
import { readReport, freqMHz } from './report.js';

// Frames of the live table; older frames drop off the end.
export const MAX_FRAMES = 1000;
// The signal chart's time span and the points it keeps at most.
export const CHART_WINDOW_MS = 10 * 60 * 1000;
const MAX_CHART_POINTS = 5000;
export const RATE_WINDOW_MS = 60 * 1000;
// Where the frames of this tab wait while the page reloads.
const HELD_KEY = 'velmarond.heldFrames';

export class FrameStore {
  constructor() {
    // Newest first: frames, and gaps ({seq, gap: {from, to, why, open}}). A
    // gap runs from the gateway's time of the frame below it to that of the
    // frame above it (null where there is none); it is open until that frame
    // comes.
    this.frames = [];
    this.frameCount = 0; // entries of frames that are frames
    this.seq = 0;
    this.total = 0;
    this.bad = 0;
    this.perFreq = new Map();
    this.perSf = new Map();
    this.arrivals = []; // arrival times within the rate window, oldest first
    this.points = []; // {t, rssi, snr}, oldest first
    this.listeners = new Set();
    // While the feed is down: since when frames may be missing, and why.
    this.missingSince = null;
    this.missingWhy = 'feed';
    this.lastArrival = null;
    this.upSince = null; // the feed's last connection in this page
    this.incompleteSince = null; // the figures lack frames from here on
    this.lastGap = null;
    // How far the newest frame came behind the gateway: its transit time
    // less the quickest transit of this connection, which holds the two
    // clocks' difference.
    this.quickest = null;
    this.lagMs = 0;
  }

  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  notify(entry) {
    for (const fn of this.listeners) fn(entry);
  }

  // Newest first; frames beyond the bound leave, and so do gaps older than
  // every frame kept, which no longer lie between two frames.
  push(entry) {
    this.frames.unshift(entry);
    if (!entry.gap) this.frameCount++;
    while (this.frameCount > MAX_FRAMES) if (!this.frames.pop().gap) this.frameCount--;
    while (this.frames.length && this.frames[this.frames.length - 1].gap && this.frames.length > 1) this.frames.pop();
  }

  add(report) {
    const f = readReport(report, ++this.seq);
    const top = this.frames[0];
    const closed = top && top.gap && top.gap.open ? top : null;
    if (closed) {
      closed.gap.to = f.stamp;
      closed.gap.open = false;
    }
    this.push(f);
    this.lastArrival = f.receivedAt;
    if (f.stamp !== null) {
      const transit = f.receivedAt - f.stamp;
      if (this.quickest === null || transit < this.quickest) this.quickest = transit;
      this.lagMs = transit - this.quickest;
    }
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
    if (closed) this.notify(closed);
    this.notify(f);
    return f;
  }

  // The feed closed, whether the gateway dropped it or the page did: what
  // the gateway sent after the last frame that came may be lost.
  feedDown(now = Date.now()) {
    if (this.missingSince !== null || this.upSince === null) return;
    this.missingSince = Math.max(this.lastArrival ?? this.upSince, this.upSince);
    this.missingWhy = 'feed';
    this.upSince = null;
  }

  // The feed is open again: the time it was down goes into the table as a
  // gap, and the figures since the page opened are incomplete from then on
  // when the feed had been open in this page before.
  feedUp(now = Date.now()) {
    const from = this.missingSince;
    const counted = this.missingWhy === 'feed';
    this.missingSince = null;
    this.upSince = now;
    this.quickest = null;
    this.lagMs = 0;
    if (from === null) return;
    const top = this.frames[0];
    if (top && top.gap) {
      top.gap.open = true; // no frame between two gaps: one gap
    } else {
      const gap = { seq: ++this.seq, gap: { from: top ? top.stamp : null, to: null, why: this.missingWhy, open: true } };
      this.push(gap);
    }
    if (counted) {
      this.incompleteSince ??= from;
      this.lastGap = { from, to: now };
    }
    this.notify(this.frames[0]);
  }

  // How far the table runs behind the gateway, in milliseconds: the lag of
  // the newest frame while frames keep coming. A feed quiet for quietMs
  // holds nothing more that was sent before.
  behindMs(quietMs, now = Date.now()) {
    return this.lastArrival !== null && now - this.lastArrival < quietMs ? this.lagMs : 0;
  }

  // Whether frames may be missing from the figures of the time since `from`.
  missedSince(from, now = Date.now()) {
    if (this.missingSince !== null && this.missingWhy === 'feed') return true;
    return this.lastGap !== null && this.lastGap.to >= Math.min(from, now);
  }

  // Since when the figures lack frames (the feed down now included), or null.
  incompleteFrom() {
    if (this.incompleteSince !== null) return this.incompleteSince;
    return this.missingSince !== null && this.missingWhy === 'feed' ? this.missingSince : null;
  }

  // Empties the table; the figures since the page opened stay.
  clear() {
    this.frames = [];
    this.frameCount = 0;
    this.notify(null);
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

  // Keeps `entries` (what the table holds, newest first) in the tab's own
  // storage for the page that replaces this one; `since` is the time after
  // which frames were no longer kept.
  hold(storage, entries, paused, since) {
    const list = entries.map((e) => (e.gap ? { gap: e.gap } : { report: e.report, at: e.receivedAt }));
    try {
      storage.setItem(HELD_KEY, JSON.stringify({ paused, since, list }));
    } catch (e) {
      // Over the tab's quota: the next page starts empty.
      storage.removeItem(HELD_KEY);
    }
  }

  // Takes back what hold() kept, once; returns whether it was paused. The
  // time the page was away becomes a gap at the next connection.
  restore(storage) {
    let held = null;
    try {
      held = JSON.parse(storage.getItem(HELD_KEY));
    } catch (e) {
      held = null;
    }
    storage.removeItem(HELD_KEY);
    if (!held || !Array.isArray(held.list)) return false;
    let frames = 0;
    const list = [];
    for (const e of held.list) {
      if (e && e.gap && typeof e.gap === 'object') {
        const time = (t) => (typeof t === 'number' && Number.isFinite(t) ? t : null);
        const why = e.gap.why === 'reload' ? 'reload' : 'feed';
        list.push({ gap: { from: time(e.gap.from), to: time(e.gap.to), why, open: e.gap.open === true } });
      } else if (e && e.report && typeof e.report === 'object' && frames < MAX_FRAMES) {
        frames++;
        const f = readReport(e.report, 0);
        if (typeof e.at === 'number') f.receivedAt = e.at;
        list.push(f);
      }
    }
    // Oldest first, so that the newest frame has the highest number.
    for (let i = list.length - 1; i >= 0; i--) {
      list[i].seq = ++this.seq;
      this.push(list[i]);
    }
    if (list.length && typeof held.since === 'number') {
      this.missingSince = held.since;
      this.missingWhy = 'reload';
    }
    return held.paused === true;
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
