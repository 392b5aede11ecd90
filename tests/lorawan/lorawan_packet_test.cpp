/*
 * Exercises the LoRaWAN frame parsers and serializers: MHDR bit fields and direction, the error
 * each parser raises for short, long or wrong-typed input, the FCtrl options length, text forms of
 * parsed structures, and join accept MICs, encryption and DLSettings setters. Errors are compared
 * by message text through parseError, and a call that throws nothing compares as "<no error>".
 * Truncation tests copy each prefix into a buffer of exactly that size, so an out-of-bounds read
 * would show under a memory checker. Published join frames are decoded from hex and base64 and
 * checked field by field.
 */
#include "lorawan/lorawan_packet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "lorawan/test_helpers.hpp"

namespace velmarond {
namespace {

using testing::base64Bytes;
using testing::hexBytes;

using testing::errorOf;

// Narrows errorOf to the parsing error type, so each test compares only the message of a
// LoraWanPacketParsingError.
template <typename F>
std::string parseError(F&& f) {
  return errorOf<LoraWanPacketParsingError>(std::forward<F>(f));
}

TEST(LorawanPacket, MhdrOperations) {
  // The type sits in the top 3 bits and the major version in the low 2: 0x40 is type 2, 0x41 has
  // major 1, and CONFIRMED_DATA_DOWN is type 5, giving 0xA0.
  EXPECT_EQ(mType(uint8_t{0x40}), MType::UNCONFIRMED_DATA_UP);
  EXPECT_EQ(major(uint8_t{0x41}), 1);
  EXPECT_EQ(initMhdr(MType::CONFIRMED_DATA_DOWN), 0xA0);
  EXPECT_EQ(mhdrToString(0x80), "ver=0 type=CONFIRMED_DATA_UP");
  // 0x1C sets only the bits between type and version, which the text leaves out; 0xE2 is type 7
  // with major 2.
  EXPECT_EQ(mhdrToString(0x1C), "ver=0 type=JOIN_REQUEST");
  EXPECT_EQ(mhdrToString(0xE2), "ver=2 type=PROPRIETARY");
  EXPECT_EQ(toString(MType::REJOIN_REQUEST), "REJOIN_REQUEST");
}

TEST(LorawanPacket, Direction) {
  EXPECT_EQ(dir(MType::UNCONFIRMED_DATA_UP), 0);
  EXPECT_EQ(dir(MType::CONFIRMED_DATA_UP), 0);
  EXPECT_EQ(dir(MType::UNCONFIRMED_DATA_DOWN), 1);
  EXPECT_EQ(dir(uint8_t{0xA0}), 1);
  // Only data types have a direction, 0 up and 1 down; join, rejoin and proprietary types throw
  // "Unknown direction".
  for (MType t : {MType::JOIN_REQUEST, MType::JOIN_ACCEPT, MType::REJOIN_REQUEST, MType::PROPRIETARY}) {
    try {
      dir(t);
      ADD_FAILURE() << toString(t);
    } catch (const LoraWanPacketError& e) {
      EXPECT_STREQ(e.what(), "Unknown direction");
    }
  }
}

TEST(LorawanPacket, HeaderErrorsAreSharedByEveryParser) {
  for (const Bytes& data : {Bytes{}, Bytes{0x01}}) {
    // An empty buffer has no MHDR, and 0x01 carries major version 1; all three parsers refuse both
    // before reading further.
    const char* msg = data.empty() ? "No Message Header" : "Unsupported major version";
    EXPECT_EQ(parseError([&] { parseMHdr(data); }), msg);
    EXPECT_EQ(parseError([&] { parseJoinRequest(data); }), msg);
    EXPECT_EQ(parseError([&] { parseDevAddr(data); }), msg);
  }
  Bytes data{0x40, 0x80};
  size_t pos = 1;
  // parseMHdr reads at pos and advances it; at the end of the buffer it reports a missing header,
  // as for an empty one.
  EXPECT_EQ(parseMHdr(data, pos), 0x80);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(parseError([&] { parseMHdr(data, pos); }), "No Message Header");
}

TEST(LorawanPacket, ParseJoinRequestPublishedFrame) {
  Bytes frame = hexBytes("0039363463336913AA05693574323831330489C65B1304");
  JoinRequest jr = parseJoinRequest(frame);
  EXPECT_EQ(jr.mhdr, 0x00);
  EXPECT_EQ(toHex(jr.appEui), "39363463336913AA");
  EXPECT_EQ(toHex(jr.devEui), "0569357432383133");
  EXPECT_EQ(toHex(jr.devNonce), "0489");
  EXPECT_EQ(toHex(jr.mic), "C65B1304");
  // The text form leaves out the DevNonce.
  EXPECT_EQ(toString(jr), "ver=0 type=JOIN_REQUEST appEui=39363463336913AA devEui=0569357432383133 mic=C65B1304");

  // The base64 frame decodes to the same 23-byte layout: MHDR, AppEUI, DevEUI, DevNonce, MIC.
  JoinRequest b = parseJoinRequest(base64Bytes("AAQDAgEEAwIBBQQDAgUEAwItEGqZDhI="));
  EXPECT_EQ(toHex(b.appEui), "0403020104030201");
  EXPECT_EQ(toHex(b.devEui), "0504030205040302");
  EXPECT_EQ(toHex(b.devNonce), "2D10");
  EXPECT_EQ(toHex(b.mic), "6A990E12");
}

TEST(LorawanPacket, ParseJoinRequestLengths) {
  struct Case {
    size_t length;
    const char* message;
  };
  // Each length names the first field that does not fit: AppEUI ends at byte 9, DevEUI at 17,
  // DevNonce at 19, MIC at 23; 24 bytes is one too many.
  for (const Case& c : {Case{1, "Invalid AppEUI"}, Case{8, "Invalid AppEUI"}, Case{9, "Invalid DevEUI"},
                        Case{16, "Invalid DevEUI"}, Case{17, "Invalid DevNonce"}, Case{18, "Invalid DevNonce"},
                        Case{19, "Invalid MIC"}, Case{22, "Invalid MIC"}, Case{24, "Invalid frame payload"}}) {
    Bytes data(c.length, 0xAB);
    data[0] = 0x00;
    EXPECT_EQ(parseError([&] { parseJoinRequest(data); }), c.message) << c.length;
  }
  // All zeros parse, because MHDR 0x00 is a join request of major 0 and the MIC is not checked
  // here; 0x40 makes it a data frame, refused by type.
  Bytes data(23, 0x00);
  EXPECT_NO_THROW(parseJoinRequest(data));
  data[0] = 0x40;
  EXPECT_EQ(parseError([&] { parseJoinRequest(data); }), "Not a Join Request");
}

TEST(LorawanPacket, ParseFhdrWithOptions) {
  // MHDR, DevAddr, FCtrl announcing 3 option bytes, FCnt 5, options, FPort.
  Bytes frame = hexBytes("4004030201030500AABBCC07");
  size_t pos = 1;
  // After the MHDR come DevAddr (4 bytes, kept in wire order), FCtrl whose low 4 bits give the
  // options length (0x03 gives 3), FCnt little-endian (05 00 gives 5), then the options; pos stops
  // at 11, on the FPort.
  FHdr h = parseFhdr(frame, pos);
  EXPECT_EQ(toHex(h.devAddr), "04030201");
  EXPECT_EQ(h.fCtrl, 0x03);
  EXPECT_EQ(h.fCnt16(), 5);
  EXPECT_EQ(h.fOpts, (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(pos, 11u);
  // FCtrl is shown only as "...", and the options as a list of decimal values.
  EXPECT_EQ(toString(h), "(devAddr: 04030201, fCtrl: ..., fCnt: [5, 0], fOpts: @[170, 187, 204])");
  h.fOpts.clear();
  EXPECT_EQ(toString(h), "(devAddr: 04030201, fCtrl: ..., fCnt: [5, 0], fOpts: @[])");
}

TEST(LorawanPacket, ParseDevAddrErrors) {
  struct Case {
    const char* hex;
    const char* message;
  };
  // Each frame is cut inside one field, or declares more options than follow; MHDR 0x20 (join
  // accept) and 0xE0 (proprietary) pass the header check but are no data frames.
  for (const Case& c : {Case{"40010203", "Invalid devAddr"}, Case{"4001020304", "Invalid fCtrl"},
                        Case{"4001020304000A", "Invalid fCnt"}, Case{"4001020304020A00AA", "Invalid fOpts"},
                        Case{"2001020304000A00", "Not a MAC Payload"},
                        Case{"E001020304000A00", "Not a MAC Payload"}}) {
    EXPECT_EQ(parseError([&] { parseDevAddr(hexBytes(c.hex)); }), c.message) << c.hex;
  }
  // A downlink with FCtrl 0 and FCnt 2 parses, and its DevAddr comes back in wire order.
  EXPECT_EQ(toHex(parseDevAddr(hexBytes("A0F17DBE4900"
                                        "0200"))),
            "F17DBE49");
}

// Every prefix of a valid frame, each copied into a buffer of its own size,
// so that a read past the end shows up under a memory checker.
std::string parseErrorOfPrefix(const Bytes& frame, size_t n, const std::function<void(ByteView)>& parse) {
  // The copy makes the buffer exactly n bytes long rather than a view into the longer frame.
  Bytes prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  return parseError([&] { parse(prefix); });
}

TEST(LorawanPacket, JoinRequestTruncatedAtEveryLength) {
  Bytes frame = hexBytes("0039363463336913AA05693574323831330489C65B1304");
  // The two extra bytes let lengths 24 and 25 test the too-long error as well as every short one.
  frame.insert(frame.end(), {0x01, 0x02});  // two bytes too many
  for (size_t n = 0; n <= frame.size(); ++n) {
    const char* want = n == 0    ? "No Message Header"
                       : n < 9   ? "Invalid AppEUI"
                       : n < 17  ? "Invalid DevEUI"
                       : n < 19  ? "Invalid DevNonce"
                       : n < 23  ? "Invalid MIC"
                       : n == 23 ? "<no error>"
                                 : "Invalid frame payload";
    EXPECT_EQ(parseErrorOfPrefix(frame, n, [](ByteView d) { parseJoinRequest(d); }), want) << n;
  }
}

TEST(LorawanPacket, FrameHeaderTruncatedAtEveryLength) {
  // MHDR, DevAddr, FCtrl with 3 option bytes, FCnt, options, FPort, MIC.
  Bytes frame = hexBytes("4004030201030500AABBCC0711223344");
  for (size_t n = 0; n <= frame.size(); ++n) {
    // Limits follow the header: MHDR to 1, DevAddr to 5, FCtrl to 6, FCnt to 8, the 3 options to
    // 11; FPort and MIC after that are not needed, so any prefix of 11 bytes or more parses.
    const char* want = n == 0   ? "No Message Header"
                       : n < 5  ? "Invalid devAddr"
                       : n < 6  ? "Invalid fCtrl"
                       : n < 8  ? "Invalid fCnt"
                       : n < 11 ? "Invalid fOpts"
                                : "<no error>";
    EXPECT_EQ(parseErrorOfPrefix(frame, n, [](ByteView d) { parseDevAddr(d); }), want) << n;
    // parseFhdr starts past the MHDR, so it needs at least one byte; it raises the same messages
    // as parseDevAddr and, on success, stops at 11 whatever follows.
    if (n >= 1) {
      EXPECT_EQ(parseErrorOfPrefix(frame, n,
                                   [](ByteView d) {
                                     size_t pos = 1;
                                     parseFhdr(d, pos);
                                     EXPECT_EQ(pos, 11u);
                                   }),
                want)
          << n;
    }
  }
}

TEST(LorawanPacket, EveryOptionsLengthIsHonoured) {
  for (uint8_t optsLen = 0; optsLen < 16; ++optsLen) {
    // FCtrl 0xF0 | optsLen sets the upper flag bits too, which must not change the options length
    // read from the low 4 bits; FCnt is zero.
    Bytes frame = {0x40, 1, 2, 3, 4, static_cast<uint8_t>(0xF0 | optsLen), 0, 0};
    for (uint8_t i = 0; i < optsLen; ++i) frame.push_back(static_cast<uint8_t>(0x80 + i));
    size_t pos = 1;
    FHdr h = parseFhdr(frame, pos);
    EXPECT_EQ(pos, frame.size()) << int{optsLen};
    EXPECT_EQ(h.fOpts, Bytes(frame.begin() + 8, frame.end())) << int{optsLen};
    if (optsLen > 0) {
      // Cutting off the last option byte must be caught for every length from 1 to 15.
      EXPECT_EQ(parseErrorOfPrefix(frame, frame.size() - 1, [](ByteView d) { parseDevAddr(d); }), "Invalid fOpts")
          << int{optsLen};
    }
  }
}

TEST(LorawanPacket, MacPayloadText) {
  MacPayload p;
  p.mhdr = 0x40;
  p.fHdr.devAddr = {1, 2, 3, 4};
  p.fHdr.fCnt = {5, 1};
  p.frmPayload = {0xDE, 0xAD};
  p.mic = {0xA, 0xB, 0xC, 0xD};
  // An unset fPort prints as nothing after "fPort=", and FCnt shows its two stored bytes.
  EXPECT_EQ(toString(p),
            "ver=0 type=UNCONFIRMED_DATA_UP fHdr=(devAddr: 01020304, fCtrl: ..., fCnt: [5, 1], fOpts: @[]) "
            "fPort= frmPayload=DEAD mic=0A0B0C0D");
  p.fPort = 7;
  EXPECT_NE(toString(p).find(" fPort=7 frmPayload="), std::string::npos);
}

// Fills the fields from the plain bytes: MHDR at 0, AppNonce at 1, NetID at 4, DevAddr at 7,
// DLSettings at 11, RxDelay at 12; the MIC in bytes 13 to 16 is left for updateMic to derive.
JoinAccept joinAcceptFrom(const Bytes& plain) {
  JoinAccept ja;
  ja.mhdr = plain[0];
  ja.appNonce = toByteArray<3>(ByteView(plain).subspan(1));
  ja.netId = toByteArray<3>(ByteView(plain).subspan(4));
  ja.devAddr = toByteArray<4>(ByteView(plain).subspan(7));
  ja.dlSettings = plain[11];
  ja.rxDelay = plain[12];
  return ja;
}

// Published join accepts: the plain form, its MIC, and (first case) the
// encrypted on-air form.
TEST(LorawanPacket, JoinAcceptKnownAnswers) {
  struct Case {
    const char* appKey;
    const char* plain;
    const char* onAir;
  };
  for (const Case& c : {Case{"00112233445566778899AABBCCDDEEFF", "20C70B5701112280190302000043485BBC",
                             "20493EEB51FBA2116F810EDB3742975142"},
                        Case{"98929B92C49EDBA9676D646D3B612456", "20386337CCBBAAE7CD2C010000D9D0A6E7", nullptr}}) {
    SCOPED_TRACE(c.plain);
    AesKey appKey = parseHexByteArray<16>(c.appKey);
    Bytes plain = hexBytes(c.plain);
    JoinAccept ja = joinAcceptFrom(plain);
    // The derived MIC must equal the last four plain bytes; the on-air form is 17 bytes with the
    // MHDR left in the clear.
    updateMic(ja, appKey);
    EXPECT_EQ(toHex(ja.mic), toHex(ByteView(plain).last(4)));
    Bytes onAir = serialize(ja, appKey);
    ASSERT_EQ(onAir.size(), 17u);
    EXPECT_EQ(onAir[0], 0x20);
    if (c.onAir) {
      EXPECT_EQ(toHex(onAir), c.onAir);
    }
  }
}

TEST(LorawanPacket, JoinAcceptWithCfListAndSetters) {
  AesKey appKey = parseHexByteArray<16>("00112233445566778899AABBCCDDEEFF");
  JoinAccept ja;
  ja.dlSettings = 0x80;
  // setRx1DrOffset keeps the top bit and low 4 bits and puts the offset's low 3 bits into bits 4
  // to 6: 0x80 with 0x0D (5) gives 0xD0.
  ja.setRx1DrOffset(0x0D);  // low 3 bits: 5
  EXPECT_EQ(ja.dlSettings, 0xD0);
  // setRx2DataRate takes the low 4 bits (0x1C gives 0xC) and keeps the upper half, so 0xD0 becomes
  // 0xDC.
  ja.setRx2DataRate(0x1C);
  EXPECT_EQ(ja.dlSettings, 0xDC);
  ja.setRx1DrOffset(0);
  EXPECT_EQ(ja.dlSettings, 0x8C);
  ja.rxDelay = 0xF0;
  // setRxDelay keeps only the low 4 bits of its argument and clears the rest, so 0xF0 goes and
  // 0x13 becomes 0x03.
  ja.setRxDelay(0x13);
  EXPECT_EQ(ja.rxDelay, 0x03);

  // A CFList enters the MIC, and the frame grows to 33 bytes: MHDR, 12 bytes of fields, 16 of
  // CFList and 4 of MIC.
  Mic without = deriveMic(ja, appKey);
  AesKey cf{};
  cf[0] = 0x18;
  ja.cfList = cf;
  updateMic(ja, appKey);
  EXPECT_NE(ja.mic, without);
  Bytes onAir = serialize(ja, appKey);
  ASSERT_EQ(onAir.size(), 33u);
  EXPECT_EQ(onAir[0], 0x20);
}

}  // namespace
}  // namespace velmarond
