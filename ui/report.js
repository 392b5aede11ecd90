// The gateway's packet report (one per received packet, from the live feed)
// read into what the console shows: CRC state, radio settings in words, the
// decoded LoRaWAN header and the device readings.
import { decodeFrame, DOOR_SENSE, UNKNOWN, TYPE_LABELS } from './lorawan.js';

// Concentrator codes, as the report carries them.
const CRC_STATES = { 0x10: 'ok', 0x11: 'bad', 0x01: 'none' };
const MODULATIONS = { 0x10: 'LoRa', 0x20: 'FSK' };
const SPREADING_FACTORS = { 0x02: 7, 0x04: 8, 0x08: 9, 0x10: 10, 0x20: 11, 0x40: 12 };
const MULTI_SF = 0x7e;
const BANDWIDTHS = { 0x01: 500, 0x02: 250, 0x03: 125 };
const CODING_RATES = { 0x01: '4/5', 0x02: '4/6', 0x03: '4/7', 0x04: '4/8' };

export const crcState = (status) => CRC_STATES[status] || 'unknown';

export function spreadingFactor(r) {
  if (r.modulation === 0x20) return 'FSK';
  if (r.datarate === MULTI_SF) return 'multi-SF';
  const sf = SPREADING_FACTORS[r.datarate];
  return sf ? 'SF' + sf : '?';
}

export function radioSettings(r) {
  if (r.modulation === 0x20) return { sfBw: `${(r.datarate / 1000).toFixed(1)} kbps`, cr: '' };
  const bw = BANDWIDTHS[r.bandwidth];
  return { sfBw: `${spreadingFactor(r)} ${bw ? bw + ' kHz' : '?'}`, cr: CODING_RATES[r.coderate] || '?' };
}

export const freqMHz = (hz) => (typeof hz === 'number' ? (hz / 1e6).toFixed(3) : '?');

// A short line for the device readings of the report's "content".
export function contentSummary(c) {
  if (!c || typeof c !== 'object' || !Object.keys(c).length) return '';
  const n = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(d) : String(v));
  if (c.deviceType === 'door_sense')
    return `door ${c.deviceId} state ${c.state} ${n(c.vcc, 2)} V v${c.version}`;
  if (c.deviceType === 'climate_sensor') {
    const parts = ['climate'];
    if ('temperature2' in c) parts.push(`${n(c.temperature2, 1)} °C`, `${n(c.pressure, 1)} hPa`);
    if ('temperature1' in c) parts.push(`${n(c.temperature1, 1)} °C`);
    if ('vcc' in c) parts.push(`${c.vcc} mV`);
    return parts.join(' ');
  }
  return JSON.stringify(c);
}

// The moment the gateway took the frame, in milliseconds, or null.
export function gatewayTime(text) {
  const t = typeof text === 'string' ? Date.parse(text) : NaN;
  return Number.isFinite(t) ? t : null;
}

// One frame as the console keeps it.
export function readReport(report, seq) {
  const r = report && typeof report === 'object' ? report : {};
  const crc = crcState(r.status);
  const doorSense = r.content && r.content.deviceType === 'door_sense';
  let frame;
  if (crc === 'bad') frame = { type: UNKNOWN, label: TYPE_LABELS[UNKNOWN], problem: 'the CRC failed, so no header byte can be trusted' };
  else if (doorSense) frame = { type: DOOR_SENSE, label: TYPE_LABELS[DOOR_SENSE] };
  else frame = decodeFrame(r.payload);
  return {
    seq,
    report: r,
    receivedAt: Date.now(),
    stamp: gatewayTime(r.timestamp),
    crc,
    modulation: MODULATIONS[r.modulation] || '?',
    sf: spreadingFactor(r),
    ...radioSettings(r),
    frame,
    content: contentSummary(r.content),
  };
}
