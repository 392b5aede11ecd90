/*
 * Checks the per-session frame layer: region names, the two session constructors, parsing,
 * building and serialising data frames, FRMPayload encryption, MIC derivation and checks, frame
 * counters and the join accept. Published frames and keys anchor the crypto. Every test builds a
 * session with newLoraWanSession and passes it to free functions that read its keys and counters,
 * and in some cases advance the counters. errorOf turns an expected failure into its message, or
 * "<no error>" when nothing is thrown, so each case compares a single string.
 */
#include "lorawan/lorawan_session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lorawan/lorawan_crypto.hpp"
#include "lorawan/test_helpers.hpp"

namespace velmarond {
namespace {

using testing::base64Bytes;
using testing::filledKey;
using testing::hexBytes;

using testing::errorOf;

// Region names follow the enum rule: the first character must match exactly, then case and
// underscores are ignored. A prefix such as AS_923 is not a name.
TEST(LorawanSession, RegionParsing) {
  EXPECT_EQ(parseRegion("AS_923_925"), Region::AS_923_925);
  EXPECT_EQ(parseRegion("AS923925"), Region::AS_923_925);
  EXPECT_EQ(parseRegion("As_923_925"), Region::AS_923_925);
  EXPECT_EQ(parseRegion("EU_863_870"), Region::EU_863_870);
  EXPECT_EQ(parseRegion("U_S_902928"), Region::US_902_928);
  EXPECT_EQ(toString(Region::KR_920_923), "KR_920_923");
  for (const char* bad : {"as_923_925", "", "AS_923", "XX"}) {
    EXPECT_EQ(errorOf<ValueError>([&] { parseRegion(bad); }), std::string("Invalid enum value: ") + bad);
  }
}

TEST(LorawanSession, Constructors) {
  DevAddr addr{1, 2, 3, 4};
  NetId net{5, 6, 7};
  // The ABP overload takes NwkSKey before AppSKey, as the filledKey(2) and filledKey(1) checks
  // show. A new session has no uplink counter, downlink counter 0, DLSettings 0 and RxDelay 1.
  auto abp = newLoraWanSession(Region::EU_433, addr, net, filledKey(2), filledKey(1));
  EXPECT_EQ(abp->region, Region::EU_433);
  EXPECT_EQ(abp->devAddr, addr);
  EXPECT_EQ(abp->netId, net);
  EXPECT_EQ(abp->nwkSKey, filledKey(2));
  EXPECT_EQ(abp->appSKey, filledKey(1));
  EXPECT_EQ(abp->fCntUp, std::nullopt);
  EXPECT_EQ(abp->fCntDn, 0u);
  EXPECT_EQ(abp->dlSettings, 0x00);
  EXPECT_EQ(abp->rxDelay, 0x01);

  // The OTAA overload takes AppKey, AppNonce and DevNonce and derives both session keys; the hex
  // strings are the expected results for these inputs.
  auto otaa = newLoraWanSession(Region::AS_923_925, addr, NetId{0xCC, 0xBB, 0xAA},
                                parseHexByteArray<16>("9893C9E56F3092134F39F8671A666426"),
                                AppNonce{0x38, 0x63, 0x37}, DevNonce{0x8E, 0xF1});
  EXPECT_EQ(toHex(otaa->nwkSKey), "4E3D6E6AFBCC67AF2BA3C8E8EC4ACF4B");
  EXPECT_EQ(toHex(otaa->appSKey), "610897AA6F1460623443B527D3AC6A9D");
  EXPECT_EQ(otaa->rxDelay, 0x01);
  EXPECT_EQ(otaa->fCntUp, std::nullopt);
}

// Published data frames, decrypted and checked with their session keys.
TEST(LorawanSession, ParsePublishedDataFrames) {
  struct Case {
    Bytes frame;
    const char* nwkSKey;
    const char* appSKey;
    const char* devAddr;
    uint16_t fCnt;
    const char* plain;
    const char* mic;
  };
  const Case cases[] = {
      {base64Bytes("QAQDAgGAAQABppRkJhXWw7WC"), "02020202020202020202020202020202",
       "01010101010101010101010101010101", "04030201", 1, "hello", "D6C3B582"},
      {hexBytes("40F17DBE4900020001954378762B11FF0D"), "44024241ED4CE9A68C6A8BC055233FD3",
       "EC925802AE430CA77FD3DD73CB2CC588", "F17DBE49", 2, "test", "2B11FF0D"},
  };
  // Each frame must parse, decrypt to the plain text, carry a valid MIC and serialise back to
  // identical bytes. The devAddr text is in frame byte order right after the 0x40 MHDR, and the
  // counter bytes 02 00 read as 2, low byte first.
  for (const Case& c : cases) {
    SCOPED_TRACE(toHex(c.frame));
    DevAddr addr = parseHexByteArray<4>(c.devAddr);
    auto s = newLoraWanSession(Region::EU_863_870, addr, NetId{}, parseHexByteArray<16>(c.nwkSKey),
                               parseHexByteArray<16>(c.appSKey));
    MacPayload p = parseMacPayload(c.frame, *s);
    EXPECT_EQ(mType(p), MType::UNCONFIRMED_DATA_UP);
    EXPECT_EQ(p.fHdr.devAddr, addr);
    EXPECT_EQ(p.fHdr.fCnt16(), c.fCnt);
    ASSERT_TRUE(p.fPort.has_value());
    EXPECT_EQ(*p.fPort, 1);
    EXPECT_EQ(std::string(p.frmPayload.begin(), p.frmPayload.end()), c.plain);
    EXPECT_EQ(toHex(p.mic), c.mic);
    EXPECT_TRUE(verifyMic(p, *s));
    EXPECT_EQ(serialize(p, *s), c.frame);
  }
}

TEST(LorawanSession, PublishedDownlinkMic) {
  // MHDR 0x60, DevAddr, FCtrl 0x20, FCnt 2, FPort 1 and no payload, then the MIC, so here the MIC
  // covers a frame that has a port but zero payload bytes.
  Bytes frame = hexBytes("60F17DBE4920020001F9D65D27");
  auto s = newLoraWanSession(Region::EU_863_870, parseHexByteArray<4>("F17DBE49"), NetId{},
                             parseHexByteArray<16>("44024241ED4CE9A68C6A8BC055233FD3"),
                             parseHexByteArray<16>("EC925802AE430CA77FD3DD73CB2CC588"));
  MacPayload p = parseMacPayload(frame, *s);
  EXPECT_EQ(mType(p), MType::UNCONFIRMED_DATA_DOWN);
  EXPECT_EQ(p.fHdr.fCtrl, 0x20);
  EXPECT_EQ(p.fPort, std::optional<uint8_t>(1));
  EXPECT_TRUE(p.frmPayload.empty());
  EXPECT_EQ(toHex(deriveMic(p, *s)), "F9D65D27");
  EXPECT_TRUE(verifyMic(p, *s));
}

// Builds each of the four data types, serialises it and parses it back. Uplinks take fCntUp + 1 =
// 0x1234 and downlinks take the current fCntDn 7; both uplink cases expect 0x1234, so building
// does not store the counter.
TEST(LorawanSession, RoundTripAndEveryByteFlipped) {
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{0x11, 0x22, 0x33, 0x44}, NetId{1, 2, 3},
                             filledKey(0x5A), filledKey(0xA5));
  s->fCntUp = 0x1233;  // uplinks are built with the next counter
  s->fCntDn = 7;
  struct Case {
    MType type;
    uint8_t port;
    size_t length;
  };
  for (const Case& c : {Case{MType::UNCONFIRMED_DATA_UP, 1, 5}, Case{MType::CONFIRMED_DATA_UP, 0, 17},
                        Case{MType::UNCONFIRMED_DATA_DOWN, 255, 0}, Case{MType::CONFIRMED_DATA_DOWN, 9, 33}}) {
    SCOPED_TRACE(std::string(toString(c.type)) + " length " + std::to_string(c.length));
    Bytes payload(c.length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    MacPayload built = initMacPayload(*s, c.type, c.port, payload);
    EXPECT_EQ(built.fHdr.fCnt16(), dir(c.type) == 0 ? 0x1234 : 7);
    Bytes frame = serialize(built, *s);
    // MHDR, a 7-byte FHDR with no options, FPort, the payload and a 4-byte MIC.
    ASSERT_EQ(frame.size(), 1 + 7 + 1 + c.length + 4);

    MacPayload parsed = parseMacPayload(frame, *s);
    EXPECT_EQ(parsed, built);
    EXPECT_TRUE(verifyMic(parsed, *s));

    // Every single-bit change must be caught, either by the parser throwing a LoraWanPacketError
    // or by the MIC check failing.
    for (size_t i = 0; i < frame.size(); ++i) {
      Bytes bad = frame;
      bad[i] ^= 0x01;
      bool accepted = false;
      try {
        accepted = verifyMic(parseMacPayload(bad, *s), *s);
      } catch (const LoraWanPacketError&) {
      }
      EXPECT_FALSE(accepted) << "byte " << i;
    }
  }
}

// Port 1 with a 17-byte zero payload needs two key-stream blocks, so both A_1 and the first byte
// of A_2 are checked.
TEST(LorawanSession, FrmPayloadCipher) {
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{1, 2, 3, 4}, NetId{}, filledKey(0x0F), filledKey(0xF0));
  MacPayload p;
  p.mhdr = initMhdr(MType::UNCONFIRMED_DATA_UP);
  p.fHdr.devAddr = s->devAddr;
  p.fHdr.fCnt = {0x05, 0x01};
  p.fPort = 1;
  p.frmPayload = Bytes(17, 0x00);

  // With a zero payload the output is the key stream itself: A_1 then A_2.
  Bytes stream = xorFrmPayload(p, *s);
  ASSERT_EQ(stream.size(), 17u);
  // The expected block holds the DevAddr as 01 02 03 04 and the FCnt bytes 05 01, and its last
  // byte is the block index, 1 for the first block.
  AesKey a = parseHexByteArray<16>("01000000000001020304050100000001");
  EXPECT_EQ(toHex(ByteView(stream).first(16)), toHex(aes128Encrypt(s->appSKey, a)));
  // Index 2 selects the block whose first byte encrypts payload byte 16.
  a[15] = 2;
  EXPECT_EQ(stream[16], aes128Encrypt(s->appSKey, a)[0]);

  // Port 0 takes the NwkSKey, every other port the AppSKey.
  for (int port : {0, 1, 255}) {
    p.fPort = static_cast<uint8_t>(port);
    // Reset to the first block, since index 2 was left in place above.
    a[15] = 1;
    const AesKey& key = port == 0 ? s->nwkSKey : s->appSKey;
    EXPECT_EQ(xorFrmPayload(p, *s)[0], aes128Encrypt(key, a)[0]) << port;
  }

  // Applying it twice restores the payload.
  p.frmPayload = toByteSeq("a secret payload of 31 bytes!!!");
  // XOR with the same key stream undoes itself, and 31 bytes span two blocks.
  MacPayload enc = p;
  enc.frmPayload = xorFrmPayload(p, *s);
  EXPECT_NE(enc.frmPayload, p.frmPayload);
  EXPECT_EQ(xorFrmPayload(enc, *s), p.frmPayload);
}

// A non-empty payload without a port is refused the same way by the cipher, serialize and
// deriveMic, while verifyMic returns false instead of throwing. Only data types are encrypted, so
// a join accept type is refused even when it has a port.
TEST(LorawanSession, FrmPayloadCipherErrors) {
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{}, NetId{}, AesKey{}, AesKey{});
  MacPayload p;
  p.mhdr = initMhdr(MType::UNCONFIRMED_DATA_UP);
  EXPECT_TRUE(xorFrmPayload(p, *s).empty());  // empty payload needs no port
  p.frmPayload = {1};
  const char* needPort = "FPort is required for non-empty FrmPayload";
  EXPECT_EQ(errorOf<LoraWanPacketSerializationError>([&] { xorFrmPayload(p, *s); }), needPort);
  EXPECT_EQ(errorOf<LoraWanPacketSerializationError>([&] { serialize(p, *s); }), needPort);
  EXPECT_EQ(errorOf<LoraWanPacketSerializationError>([&] { deriveMic(p, *s); }), needPort);
  EXPECT_FALSE(verifyMic(p, *s));
  p.mhdr = initMhdr(MType::JOIN_ACCEPT);
  p.fPort = 1;
  EXPECT_EQ(errorOf<LoraWanPacketSerializationError>([&] { xorFrmPayload(p, *s); }), "No frame payload to encrypt");

  // Without a port and payload a frame is header and MIC only.
  MacPayload bare;
  bare.mhdr = initMhdr(MType::UNCONFIRMED_DATA_DOWN);
  bare.mic = {9, 9, 9, 9};
  // 12 bytes: MHDR 0x60, a zero DevAddr, FCtrl and FCnt, then the MIC exactly as stored, since
  // serialize writes it without recomputing.
  EXPECT_EQ(toHex(serialize(bare, *s)), "600000000000000009090909");
  // A proprietary frame has neither an uplink nor a downlink direction, and deriving a MIC needs
  // one.
  bare.mhdr = initMhdr(MType::PROPRIETARY);
  EXPECT_EQ(errorOf<LoraWanPacketError>([&] { deriveMic(bare, *s); }), "Unknown direction");
}

// After the 8 bytes of MHDR and FHDR, the last four bytes are the MIC. A single byte left over is
// the port alone, and no bytes left means no port.
TEST(LorawanSession, ParseMacPayloadLengths) {
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{1, 2, 3, 4}, NetId{}, AesKey{}, AesKey{});
  MacPayload noPort = parseMacPayload(hexBytes("400102030400010011223344"), *s);
  EXPECT_FALSE(noPort.fPort.has_value());
  EXPECT_TRUE(noPort.frmPayload.empty());
  EXPECT_EQ(toHex(noPort.mic), "11223344");

  MacPayload portOnly = parseMacPayload(hexBytes("40010203040001000711223344"), *s);
  EXPECT_EQ(portOnly.fPort, std::optional<uint8_t>(7));
  EXPECT_TRUE(portOnly.frmPayload.empty());

  struct Case {
    const char* hex;
    const char* message;
  };
  // Failures: three bytes after the FHDR cannot hold a MIC; MHDR 0x00 is not a data type; 0x41
  // sets the major version bits; FCtrl 0x01 announces one option byte, but the FCnt is already cut
  // short.
  for (const Case& c : {Case{"4001020304000100112233", "Invalid FrmPayload"},
                        Case{"0001020304000100112233445566", "Not a MacPayload"},
                        Case{"", "No Message Header"}, Case{"41010203040001000011223344", "Unsupported major version"},
                        Case{"400102", "Invalid devAddr"}, Case{"400102030401AA", "Invalid fCnt"}}) {
    EXPECT_EQ(errorOf<LoraWanPacketParsingError>([&] { parseMacPayload(hexBytes(c.hex), *s); }), c.message)
        << c.hex;
  }
}

TEST(LorawanSession, DataFrameTruncatedAtEveryLength) {
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{4, 3, 2, 1}, NetId{}, filledKey(0x22), filledKey(0x11));
  // MHDR, DevAddr, FCtrl with 2 option bytes, FCnt, options, FPort, 3 payload bytes, MIC.
  Bytes frame = hexBytes("400403020102070099880A1B2C3D11223344");
  // Below 5 bytes the DevAddr is cut; after that come the FCtrl, FCnt and the two option bytes in
  // turn, and from 10 to 13 bytes there is no room for the MIC. For example, n = 16 parses as port
  // 0x0A, one payload byte and the MIC 2C 3D 11 22.
  for (size_t n = 0; n <= frame.size(); ++n) {
    Bytes prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    const char* want = n == 0   ? "No Message Header"
                       : n < 5  ? "Invalid devAddr"
                       : n < 6  ? "Invalid fCtrl"
                       : n < 8  ? "Invalid fCnt"
                       : n < 10 ? "Invalid fOpts"
                       : n < 14 ? "Invalid FrmPayload"
                                : "<no error>";
    MacPayload p;
    EXPECT_EQ(errorOf<LoraWanPacketParsingError>([&] { p = parseMacPayload(prefix, *s); }), want) << n;
    if (n < 14) continue;
    // Whatever the length, the last four bytes are the MIC and the byte after
    // the options (if any is left before them) is the port.
    EXPECT_EQ(p.mic, toByteArray<4>(ByteView(prefix).last(4))) << n;
    EXPECT_EQ(p.fPort.has_value(), n > 14) << n;
    EXPECT_EQ(p.frmPayload.size(), n > 15 ? n - 15 : 0u) << n;
    EXPECT_EQ(p.fHdr.fOpts, (Bytes{0x99, 0x88})) << n;
  }
}

// incFCntDn returns the value it had before incrementing, across the full 32-bit range; at
// 0xFFFFFFFF it throws and leaves the counter unchanged.
TEST(LorawanSession, FrameCounters) {
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{}, NetId{}, AesKey{}, AesKey{});
  // Downlink counters are 32 bits: no wrap at 65,536, none at the top.
  for (uint32_t from : {255u, 65535u, 0x12345678u}) {
    s->fCntDn = from;
    EXPECT_EQ(incFCntDn(*s), from);
    EXPECT_EQ(s->fCntDn, from + 1);
  }
  s->fCntDn = 0xFFFFFFFEu;
  EXPECT_EQ(incFCntDn(*s), 0xFFFFFFFEu);
  EXPECT_EQ(s->fCntDn, 0xFFFFFFFFu);
  EXPECT_EQ(errorOf<LoraWanPacketError>([&] { incFCntDn(*s); }), "Downlink frame counter used up");
  EXPECT_EQ(s->fCntDn, 0xFFFFFFFFu);
  s->fCntDn = 3;

  MacPayload up;
  up.mhdr = initMhdr(MType::CONFIRMED_DATA_UP);
  // The FCnt bytes 34 12 read low byte first as 0x1234, and fCntHigh 1 supplies the upper 16 bits,
  // giving 0x11234.
  up.fHdr.fCnt = {0x34, 0x12};
  up.fCntHigh = 1;
  // An uplink counter is taken only if it is above the last one, so syncing the same frame a
  // second time returns false and leaves the counter as it was.
  EXPECT_TRUE(syncFCnt(*s, up));
  EXPECT_EQ(s->fCntUp, 0x11234u);
  EXPECT_EQ(s->fCntDn, 3u);
  EXPECT_FALSE(syncFCnt(*s, up));  // not above the last one taken
  EXPECT_EQ(s->fCntUp, 0x11234u);
  MacPayload down = up;
  down.mhdr = initMhdr(MType::UNCONFIRMED_DATA_DOWN);
  down.fHdr.fCnt = {9, 0};
  down.fCntHigh = 0;
  // A downlink heard with counter 9 sets the next downlink counter to 10.
  syncFCnt(*s, down);
  EXPECT_EQ(s->fCntDn, 10u);
  down.fHdr.fCnt = {2, 0};
  syncFCnt(*s, down);
  EXPECT_EQ(s->fCntDn, 10u) << "a downlink heard on the air never moves the counter back";
  MacPayload join = up;
  // MHDR 0 is a join request type, which has no direction.
  join.mhdr = 0;
  EXPECT_EQ(errorOf<LoraWanPacketError>([&] { syncFCnt(*s, join); }), "Unknown direction");
}

// initMacPayload builds data frames only; any other type throws.
TEST(LorawanSession, InitMacPayloadRejectsOtherTypes) {
  auto s = newLoraWanSession(Region::AS_923_925, DevAddr{}, NetId{}, AesKey{}, AesKey{});
  EXPECT_EQ(errorOf<LoraWanPacketError>([&] { initMacPayload(*s, MType::JOIN_ACCEPT, 1, Bytes{1}); }),
            "only MT_MAC_PAYLOAD is accepted");
}

// The published join accept 20 386337 CCBBAA E7CD2C01 00 00 (MIC D9D0A6E7).
TEST(LorawanSession, InitJoinAccept) {
  AesKey appKey = parseHexByteArray<16>("9893C9E56F3092134F39F8671A666426");
  AppNonce nonce{0x38, 0x63, 0x37};
  auto s = newLoraWanSession(Region::AS_923_925, parseHexByteArray<4>("E7CD2C01"), NetId{0xCC, 0xBB, 0xAA}, appKey,
                             nonce, DevNonce{0x8E, 0xF1});
  // RxDelay is set to 0 to match the last byte of the published accept; sessions otherwise default
  // to 1.
  s->rxDelay = 0x00;
  // The MIC is computed under the AppKey passed here, and the expected value is the published one.
  JoinAccept ja = initJoinAccept(*s, appKey, nonce);
  EXPECT_EQ(ja.mhdr, 0x20);
  EXPECT_EQ(ja.appNonce, nonce);
  EXPECT_EQ(ja.netId, s->netId);
  EXPECT_EQ(ja.devAddr, s->devAddr);
  EXPECT_FALSE(ja.cfList.has_value());
  EXPECT_EQ(toHex(ja.mic), "D9D0A6E7");
}

}  // namespace
}  // namespace velmarond
