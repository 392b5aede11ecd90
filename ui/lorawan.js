// LoRaWAN 1.0 frame headers read from a received payload, for display: the
// message type, DevAddr, FCnt and FPort of data frames, the EUIs of join
// requests. Identifiers stay in frame order, as the gateway writes them; the
// views turn them round when the operator asks. Nothing is decrypted and no
// MIC is checked here.

export const MTYPES = [
  ['JOIN_REQUEST', 'Join request'],
  ['JOIN_ACCEPT', 'Join accept'],
  ['UNCONFIRMED_DATA_UP', 'Unconfirmed up'],
  ['UNCONFIRMED_DATA_DOWN', 'Unconfirmed down'],
  ['CONFIRMED_DATA_UP', 'Confirmed up'],
  ['CONFIRMED_DATA_DOWN', 'Confirmed down'],
  ['REJOIN_REQUEST', 'Rejoin request'],
  ['PROPRIETARY', 'Proprietary'],
];
// Frames whose first byte is no LoRaWAN 1.0 header.
export const NOT_LORAWAN = 'NOT_LORAWAN';
// The door sensor's bare 6-byte frames, which the gateway decodes whatever
// their first byte reads as.
export const DOOR_SENSE = 'DOOR_SENSE';
// Frames that failed the CRC: their header bytes cannot be trusted.
export const UNKNOWN = 'UNKNOWN';
export const TYPE_LABELS = Object.fromEntries([...MTYPES, [NOT_LORAWAN, 'Not LoRaWAN'], [DOOR_SENSE, 'Door sensor'], [UNKNOWN, 'Unknown (bad CRC)']]);

const JOIN_REQUEST_SIZE = 23;
const MIC_SIZE = 4;

export function hexBytes(hex) {
  if (typeof hex !== 'string' || hex.length % 2 || /[^0-9A-Fa-f]/.test(hex)) return null;
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();

// Returns {type, label, ...fields, problem}; problem says why a frame of the
// type could not be read further.
export function decodeFrame(payloadHex) {
  const b = hexBytes(payloadHex);
  if (!b) return { type: NOT_LORAWAN, label: TYPE_LABELS[NOT_LORAWAN], problem: 'payload is not hex' };
  if (b.length === 0) return { type: NOT_LORAWAN, label: TYPE_LABELS[NOT_LORAWAN], problem: 'empty payload' };
  if ((b[0] & 3) !== 0)
    return { type: NOT_LORAWAN, label: TYPE_LABELS[NOT_LORAWAN], problem: 'unsupported major version' };
  const m = b[0] >> 5;
  const [type, label] = MTYPES[m];
  const f = { type, label };
  if (type === 'JOIN_REQUEST') {
    if (b.length !== JOIN_REQUEST_SIZE) return { ...f, problem: `join request of ${b.length} bytes, not 23` };
    return {
      ...f,
      appEui: hex(b.subarray(1, 9)),
      devEui: hex(b.subarray(9, 17)),
      devNonce: hex(b.subarray(17, 19)),
      mic: hex(b.subarray(19, 23)),
    };
  }
  if (m < 2 || m > 5) return f;
  f.direction = m % 2 === 0 ? 'up' : 'down';
  if (b.length < 8) return { ...f, problem: 'frame header incomplete' };
  const fCtrl = b[5];
  const fOptsLen = fCtrl & 0x0f;
  f.devAddr = hex(b.subarray(1, 5));
  f.fCtrl = fCtrl;
  f.fCnt = b[6] | (b[7] << 8);
  const headerEnd = 8 + fOptsLen;
  if (fOptsLen) f.fOpts = hex(b.subarray(8, Math.min(headerEnd, b.length)));
  if (b.length < headerEnd + MIC_SIZE) return { ...f, problem: 'frame shorter than its header and MIC' };
  if (b.length > headerEnd + MIC_SIZE) {
    f.fPort = b[headerEnd];
    f.frmPayload = hex(b.subarray(headerEnd + 1, b.length - MIC_SIZE));
  }
  f.mic = hex(b.subarray(b.length - MIC_SIZE));
  return f;
}
