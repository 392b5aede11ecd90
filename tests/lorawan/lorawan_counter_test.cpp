// 32-bit frame counters checked against frames that an independent LoRaWAN
// implementation (the npm package lora-packet) built: see
// systest/lorawan-ref/vectors.mjs, which wrote the fixture.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "lorawan/lorawan_session.hpp"
#include "lorawan/test_helpers.hpp"

namespace velmarond {
namespace {

using testing::hexBytes;

struct Vector {
  MType type;
  uint32_t fCnt32;
  uint8_t fPort;
  Bytes plain;
  Bytes frame;
};

struct Vectors {
  LoraWanSessionRef session;
  std::vector<Vector> frames;
};

MType typeOf(const std::string& name) {
  if (name == "Unconfirmed Data Up") return MType::UNCONFIRMED_DATA_UP;
  if (name == "Confirmed Data Up") return MType::CONFIRMED_DATA_UP;
  if (name == "Unconfirmed Data Down") return MType::UNCONFIRMED_DATA_DOWN;
  throw ValueError("unknown message type in the fixture: " + name);
}

const Vectors& vectors() {
  static const Vectors v = [] {
    std::ifstream in(std::string(VELMAROND_SOURCE_DIR) + "/tests/fixtures/lorawan_counter_vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    const Json doc = Json::parse(text.str());
    const Json& s = doc.at("session");
    Vectors out;
    out.session = newLoraWanSession(Region::AS_923_925, parseHexByteArray<4>(s.at("devAddr").asString()), NetId{},
                                    parseHexByteArray<16>(s.at("nwkSKey").asString()),
                                    parseHexByteArray<16>(s.at("appSKey").asString()));
    for (const Json& f : doc.at("frames").elems())
      out.frames.push_back({typeOf(f.at("mType").asString()), static_cast<uint32_t>(f.at("fCnt32").asInt()),
                            static_cast<uint8_t>(f.at("fPort").asInt()), hexBytes(f.at("plain").asString()),
                            hexBytes(f.at("frame").asString())});
    return out;
  }();
  return v;
}

// A fresh copy of the fixture's session with the given counters.
LoraWanSessionRef sessionWith(std::optional<uint32_t> fCntUp, uint32_t fCntDn = 0) {
  auto s = std::make_shared<LoraWanSession>(*vectors().session);
  s->fCntUp = fCntUp;
  s->fCntDn = fCntDn;
  return s;
}

const Vector& frameAt(MType type, uint32_t fCnt32) {
  for (const Vector& v : vectors().frames)
    if (v.type == type && v.fCnt32 == fCnt32) return v;
  throw ValueError("no such frame in the fixture");
}

TEST(FrameCounters, FixtureIsThere) { ASSERT_GE(vectors().frames.size(), 12u); }

// Each uplink is read by a session whose last counter is just below it: the
// 32-bit counter is inferred from the 16 bits on air, the MIC checks and
// the payload decrypts; a frame we build with that counter is the same bytes.
TEST(FrameCounters, UplinksAcrossTheWholeRange) {
  for (const Vector& v : vectors().frames) {
    if (dir(v.type) != 0) continue;
    SCOPED_TRACE(v.fCnt32);
    auto s = sessionWith(v.fCnt32 == 0 ? std::nullopt : std::optional<uint32_t>(v.fCnt32 - 1));
    MacPayload p = parseMacPayload(v.frame, *s);
    EXPECT_EQ(p.fCnt32(), v.fCnt32);
    EXPECT_TRUE(verifyMic(p, *s));
    EXPECT_EQ(p.frmPayload, v.plain);
    EXPECT_EQ(serialize(initMacPayload(*s, v.type, v.fCnt32, v.fPort, v.plain), *s), v.frame);
    EXPECT_TRUE(takeFCntUp(*s, p.fCnt32()));
    EXPECT_EQ(s->fCntUp, v.fCnt32);
  }
}

// The smallest value above the last one taken with the frame's low bits,
// wherever the last one lies; the frame then checks with it.
TEST(FrameCounters, InferredAboveTheLastTaken) {
  struct Case {
    std::optional<uint32_t> last;
    uint32_t fCnt32;  // of the frame on air
  };
  for (const Case& c : {Case{std::nullopt, 5}, Case{0, 1}, Case{1, 5}, Case{65534, 65535}, Case{65535, 65536},
                        Case{65535, 65537}, Case{65536, 65537}, Case{70000, 131071}, Case{131070, 131077},
                        Case{10, 65536}, Case{0x12345600u, 305419896}, Case{0xFFFFFFF0u, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(std::to_string(c.last.value_or(0)) + " -> " + std::to_string(c.fCnt32));
    const Vector& v = frameAt(MType::UNCONFIRMED_DATA_UP, c.fCnt32);
    auto s = sessionWith(c.last);
    EXPECT_EQ(extendFCntUp(*s, static_cast<uint16_t>(c.fCnt32)), c.fCnt32);
    MacPayload p = parseMacPayload(v.frame, *s);
    EXPECT_EQ(p.fCnt32(), c.fCnt32);
    EXPECT_TRUE(verifyMic(p, *s));
    EXPECT_EQ(p.frmPayload, v.plain);
  }
}

// A replayed frame (its counter not above the last one taken) does not check
// with the counter inferred above; it does with the one below, which is
// where a replay is recognised.
TEST(FrameCounters, ReplayedFramesCheckOnlyBelowTheLastTaken) {
  struct Case {
    uint32_t last;
    uint32_t fCnt32;  // of the replayed frame
  };
  for (const Case& c : {Case{10, 5}, Case{10, 10}, Case{65537, 5}, Case{65537, 65536}, Case{131077, 131071},
                        Case{4294967295u, 4294967295u}}) {
    SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.fCnt32));
    const Vector& v = frameAt(MType::UNCONFIRMED_DATA_UP, c.fCnt32);
    auto s = sessionWith(c.last);
    MacPayload p = parseMacPayload(v.frame, *s);
    EXPECT_FALSE(verifyMic(p, *s));
    EXPECT_EQ(replayedFCntUp(*s, static_cast<uint16_t>(c.fCnt32)), c.fCnt32);
    MacPayload replayed = parseMacPayload(v.frame, *s, static_cast<uint16_t>(c.fCnt32 >> 16));
    EXPECT_TRUE(verifyMic(replayed, *s));
    EXPECT_FALSE(takeFCntUp(*s, replayed.fCnt32()));
    EXPECT_EQ(s->fCntUp, c.last);
  }
  // A frame more than one 65,536 window below checks with neither counter:
  // it is refused all the same, as a bad MIC.
  for (const Case& c : {Case{131077, 65537}, Case{4294967295u, 305419896}}) {
    SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.fCnt32));
    auto s = sessionWith(c.last);
    const Bytes& frame = frameAt(MType::UNCONFIRMED_DATA_UP, c.fCnt32).frame;
    EXPECT_FALSE(verifyMic(parseMacPayload(frame, *s), *s));
    const std::optional<uint32_t> below = replayedFCntUp(*s, static_cast<uint16_t>(c.fCnt32));
    ASSERT_TRUE(below.has_value());
    EXPECT_FALSE(verifyMic(parseMacPayload(frame, *s, static_cast<uint16_t>(*below >> 16)), *s));
  }
  EXPECT_EQ(replayedFCntUp(*sessionWith(std::nullopt), 5), std::nullopt);
  EXPECT_EQ(replayedFCntUp(*sessionWith(10), 11), std::nullopt);
  EXPECT_EQ(extendFCntUp(*sessionWith(0xFFFFFFFFu), 0), std::nullopt);
}

// Downlinks carry the session's 32-bit counter in cipher and MIC.
TEST(FrameCounters, DownlinksAsTheDeviceReadsThem) {
  for (const Vector& v : vectors().frames) {
    if (dir(v.type) != 1) continue;
    SCOPED_TRACE(v.fCnt32);
    auto s = sessionWith(std::nullopt, v.fCnt32);
    const uint32_t fCnt = incFCntDn(*s);
    EXPECT_EQ(serialize(initMacPayload(*s, v.type, fCnt, v.fPort, v.plain), *s), v.frame);
    EXPECT_EQ(s->fCntDn, v.fCnt32 + 1);
  }
}

}  // namespace
}  // namespace velmarond
