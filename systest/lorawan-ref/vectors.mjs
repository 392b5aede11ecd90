// Writes the frame-counter test vectors of the unit tests
// (tests/fixtures/lorawan_counter_vectors.json) with lora-packet, a LoRaWAN
// implementation independent of ours: data frames whose 32-bit counters pass
// 65,535 and reach the top of the range, up and down.
//   node systest/lorawan-ref/vectors.mjs > tests/fixtures/lorawan_counter_vectors.json
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const lora = require('lora-packet');

export const SESSION = {
  devAddr: '26011F02', // frame byte order
  nwkSKey: '000102030405060708090A0B0C0D0E0F',
  appSKey: '0F0E0D0C0B0A09080706050403020100',
};

// The counter's upper half as lora-packet takes it: the bytes that follow the
// two FCnt bytes in the cipher and MIC blocks, least significant first.
export function msBytes(fCnt32) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(fCnt32 >>> 0);
  return b.subarray(2, 4);
}

// One data frame from lora-packet, returned in on-air bytes.
export function frame({ mType, fCnt32, fPort, plain, devAddr = SESSION.devAddr, nwkSKey = SESSION.nwkSKey,
  appSKey = SESSION.appSKey }) {
  const pkt = lora.fromFields({
    MType: mType,
    // lora-packet takes the DevAddr and the FCnt most significant byte first.
    DevAddr: Buffer.from(devAddr, 'hex').reverse(),
    FCnt: fCnt32 & 0xffff,
    FPort: fPort,
    payload: plain,
  }, Buffer.from(appSKey, 'hex'), Buffer.from(nwkSKey, 'hex'), undefined, msBytes(fCnt32));
  return pkt.getPHYPayload();
}

function main() {
  const cases = [];
  const plain = Buffer.from('0B730000000000000000', 'hex');
  for (const fCnt32 of [0, 1, 5, 10, 65535, 65536, 65537, 131071, 131077, 305419896, 4294967295]) {
    cases.push({ mType: 'Unconfirmed Data Up', fCnt32, fPort: 10, plain });
  }
  cases.push({ mType: 'Confirmed Data Up', fCnt32: 70000, fPort: 3, plain: Buffer.from('CAFE', 'hex') });
  for (const fCnt32 of [0, 65536, 70000]) {
    cases.push({ mType: 'Unconfirmed Data Down', fCnt32, fPort: 165, plain: Buffer.from('010203', 'hex') });
  }
  const out = {
    generator: 'lora-packet',
    session: SESSION,
    frames: cases.map((c) => ({
      mType: c.mType,
      fCnt32: c.fCnt32,
      fPort: c.fPort,
      plain: c.plain.toString('hex').toUpperCase(),
      frame: frame(c).toString('hex').toUpperCase(),
    })),
  };
  process.stdout.write(`${JSON.stringify(out, null, 2)}\n`);
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split('/').pop())) main();
