// The LoRaWAN frame parsers against a fixed session (MAC header, join
// request, data frame header, data frame with MIC check and decryption):
// a parsed data frame serialises to the bytes it came from, and a frame
// built from fuzzed fields and serialised parses back to the same fields.
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "lorawan/lorawan_packet.hpp"
#include "lorawan/lorawan_session.hpp"

using namespace velmarond;

namespace {

const LoraWanSession& session() {
  static const LoraWanSessionRef s = newLoraWanSession(
      Region::EU_863_870, parseHexByteArray<4>("04030201"), parseHexByteArray<3>("000013"),
      parseHexByteArray<16>("2B7E151628AED2A6ABF7158809CF4F3C"), parseHexByteArray<16>("000102030405060708090A0B0C0D0E0F"));
  return *s;
}

void parseAsReceived(ByteView frame) {
  try {
    (void)mhdrToString(parseMHdr(frame));
  } catch (const LoraWanPacketError&) {
  }
  try {
    JoinRequest jr = parseJoinRequest(frame);
    (void)toString(jr);
    FUZZ_CHECK(frame.size() == sizeof jr, "");
  } catch (const LoraWanPacketError&) {
  }
  try {
    (void)parseDevAddr(frame);
  } catch (const LoraWanPacketError&) {
  }
  try {
    size_t pos = 1;
    FHdr h = parseFhdr(frame, pos);
    (void)toString(h);
    FUZZ_CHECK(pos <= frame.size(), "");
  } catch (const LoraWanPacketError&) {
  }
  MacPayload mp;
  try {
    mp = parseMacPayload(frame, session());
  } catch (const LoraWanPacketError&) {
    return;
  }
  (void)verifyMic(mp, session());
  (void)toString(mp);
  Bytes again = serialize(mp, session());
  FUZZ_CHECK(again == Bytes(frame.begin(), frame.end()), toHex(frame) + " -> " + toHex(again));
}

void buildAndParseBack(fuzz::ByteReader& in) {
  static constexpr MType kDataTypes[] = {MType::UNCONFIRMED_DATA_UP, MType::UNCONFIRMED_DATA_DOWN,
                                         MType::CONFIRMED_DATA_UP, MType::CONFIRMED_DATA_DOWN};
  const LoraWanSession& s = session();
  MacPayload mp;
  mp.mhdr = initMhdr(kDataTypes[in.byte() & 3]);
  mp.fHdr.devAddr = s.devAddr;
  const uint8_t fCtrl = in.byte();
  mp.fHdr.fOpts = in.bytes(fCtrl & 0x0F);
  mp.fHdr.fCtrl = fCtrl;
  mp.fHdr.fCnt = {in.byte(), in.byte()};
  const bool hasPort = in.flag();
  if (hasPort) mp.fPort = in.byte();
  if (hasPort) mp.frmPayload = in.rest(222);
  // FOpts and FPort 0 together are not a frame LoRaWAN allows.
  if (hasPort && mp.fPort == 0) {
    mp.fHdr.fOpts.clear();
    mp.fHdr.fCtrl &= 0xF0;
  }
  updateMic(mp, s);
  Bytes frame = serialize(mp, s);
  MacPayload back = parseMacPayload(frame, s);
  FUZZ_CHECK(back == mp, toHex(frame));
  FUZZ_CHECK(verifyMic(back, s), toHex(frame));
  FUZZ_CHECK(parseDevAddr(frame) == s.devAddr, toHex(frame));
}

}  // namespace

FUZZ_TARGET(lorawan_frames) {
  parseAsReceived(data);
  fuzz::ByteReader in(data);
  buildAndParseBack(in);
}
