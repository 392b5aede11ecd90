// The device's side of LoRaWAN 1.0 for the system tests: join requests,
// reading a join accept and deriving the session keys, uplinks, and the
// counter of a downlink on air.
import crypto from 'node:crypto';

// The devices of the sample configuration: one that joins over the air, one
// personalised.
export const OTAA = {
  appEui: '70B3D57ED0000001',
  devEui: '0004A30B001C0530',
  appKey: '2B7E151628AED2A6ABF7158809CF4F3C',
  netId: '000013',
  devAddr: '26011F01',
};
export const ABP = {
  devAddr: '26011F02',
  netId: '000013',
  nwkSKey: '000102030405060708090A0B0C0D0E0F',
  appSKey: '0F0E0D0C0B0A09080706050403020100',
};

export const hex = (b) => Buffer.from(b).toString('hex').toUpperCase();
export const bytes = (h) => Buffer.from(h, 'hex');

export function aesEncrypt(key, block) {
  const c = crypto.createCipheriv('aes-128-ecb', key, null);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(block), c.final()]);
}

function shiftLeft1(b) {
  const out = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) out[i] = ((b[i] << 1) | (i < 15 ? b[i + 1] >> 7 : 0)) & 0xff;
  return out;
}

function xor16(a, b) {
  const out = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) out[i] = a[i] ^ b[i];
  return out;
}

// AES-CMAC (RFC 4493).
export function aesCmac(key, msg) {
  const l = aesEncrypt(key, Buffer.alloc(16));
  const k1 = shiftLeft1(l);
  if (l[0] & 0x80) k1[15] ^= 0x87;
  const k2 = shiftLeft1(k1);
  if (k1[0] & 0x80) k2[15] ^= 0x87;
  const n = Math.max(1, Math.ceil(msg.length / 16));
  let last;
  if (msg.length > 0 && msg.length % 16 === 0) {
    last = xor16(msg.subarray(16 * (n - 1)), k1);
  } else {
    const pad = Buffer.alloc(16);
    msg.copy(pad, 0, 16 * (n - 1));
    pad[msg.length - 16 * (n - 1)] = 0x80;
    last = xor16(pad, k2);
  }
  let x = Buffer.alloc(16);
  for (let i = 0; i < n - 1; i++) x = aesEncrypt(key, xor16(x, msg.subarray(16 * i, 16 * i + 16)));
  return aesEncrypt(key, xor16(x, last));
}

// The 4-byte MIC of a frame.
export const mic = (key, msg) => aesCmac(key, msg).subarray(0, 4);

// A join request of dev ({appEui, devEui, appKey} as hex) with a 2-byte
// DevNonce (a Buffer).
export function joinRequest(dev, devNonce) {
  const body = Buffer.concat([Buffer.from([0x00]), bytes(dev.appEui), bytes(dev.devEui), devNonce]);
  return Buffer.concat([body, mic(bytes(dev.appKey), body)]);
}

// The session a device makes of the join accept it received (hex payload),
// or throws when its MIC does not check.
export function sessionFromJoinAccept(dev, devNonce, payloadHex) {
  const frame = bytes(payloadHex);
  const appKey = bytes(dev.appKey);
  // The network encrypts with AES decryption, so the device decrypts with
  // AES encryption.
  const plain = aesEncrypt(appKey, frame.subarray(1, 17));
  const body = Buffer.concat([frame.subarray(0, 1), plain.subarray(0, 12)]);
  if (!mic(appKey, body).equals(plain.subarray(12, 16))) throw new Error('join accept MIC does not check');
  const appNonce = plain.subarray(0, 3);
  const netId = plain.subarray(3, 6);
  const key = (kind) =>
    hex(aesEncrypt(appKey, Buffer.concat([Buffer.from([kind]), appNonce, netId, devNonce, Buffer.alloc(7)])));
  return { devAddr: hex(plain.subarray(6, 10)), netId: hex(netId), nwkSKey: key(0x01), appSKey: key(0x02) };
}

// Unconfirmed data up: MHDR, DevAddr, FCtrl 0, FCnt, FPort, encrypted
// FRMPayload, MIC; fCnt is the device's 32-bit counter.
export function uplink({ devAddr, nwkSKey, appSKey }, fCnt, fPort, plain) {
  const addr = bytes(devAddr);
  const cnt32 = Buffer.alloc(4);
  cnt32.writeUInt32LE(fCnt);
  const enc = Buffer.alloc(plain.length);
  for (let i = 0; i < plain.length; i += 16) {
    const a = Buffer.concat([Buffer.from([0x01, 0, 0, 0, 0, 0]), addr, cnt32, Buffer.from([0, i / 16 + 1])]);
    const s = aesEncrypt(bytes(appSKey), a);
    for (let k = i; k < Math.min(i + 16, plain.length); k++) enc[k] = plain[k] ^ s[k - i];
  }
  const msg = Buffer.concat([Buffer.from([0x40]), addr, Buffer.from([0x00]), cnt32.subarray(0, 2), Buffer.from([fPort]), enc]);
  const b0 = Buffer.concat([Buffer.from([0x49, 0, 0, 0, 0, 0]), addr, cnt32, Buffer.from([0, msg.length])]);
  return Buffer.concat([msg, mic(bytes(nwkSKey), Buffer.concat([b0, msg]))]);
}

// The DevAddr and the 16-bit FCnt of a data-down frame on air (hex), or
// null for any other frame.
export function downlinkHeader(payloadHex) {
  const f = bytes(payloadHex);
  if (f.length < 12 || (f[0] >> 5) !== 3) return null;
  return { devAddr: hex(f.subarray(1, 5)), fCnt: f.readUInt16LE(6) };
}
