/*
 * Tests how toRxPacket turns a raw radio record into an RxPacket kind: CRC status, header type,
 * join request length, session lookup, MIC, frame counter replay, and a duplicate filter keyed on
 * payload. The fixture builds a worker context with default configuration and replaces its
 * duplicate filter with one whose clock is the fixture's now. Tests move time forward by assigning
 * now, in nanoseconds. Because the filter keeps state across calls within a test, the order of
 * classifications matters.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "worker/rx_packet.hpp"
#include "worker/worker_context.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;

struct Classify : ::testing::Test {
  Proxies px;
  WorkerContextRef ctx;
  int64_t now = 0;
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ctx = newWorkerContext(px.worker, workerConf(Json::object()));
    ::testing::internal::GetCapturedStdout();
    // The filter reads the clock through this lambda, so time passes only when a test changes now.
    ctx->dedup = newExpireHashSet(kDuplicateWindowNs, kDuplicateFilterBytes, [this] { return now; });
  }
  // Builds a record with the given status, CRC OK by default, and returns only the kind.
  RxPacketKind kindOf(const Bytes& payload, uint8_t status = STAT_CRC_OK) {
    return toRxPacket(*ctx, record(payload, status)).kind();
  }
};

TEST_F(Classify, KindsOfFrames) {
  Bytes up = abpFrame(MType::UNCONFIRMED_DATA_UP, 7, 2, {1, 2, 3});
  Bytes badMic = up;
  // Flipping the last bit breaks the MIC while keeping the frame's length and address.
  badMic.back() ^= 0x01;
  Bytes unknown = up;
  // Inverting byte 1 changes the address so that no session matches, which the "no session" case
  // expects.
  unknown[1] ^= 0xFF;
  Bytes jr = joinRequestFrame(1);
  // The case names say a valid join request is 23 bytes. One byte fewer or one more is refused.
  Bytes shortJr(jr.begin(), jr.end() - 1), longJr = jr;
  longJr.push_back(0);
  Bytes malformed = {0x40, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02};  // no room for a MIC
  struct Case {
    const char* name;
    Bytes payload;
    RxPacketKind kind;
  };
  // The duplicate filter persists across these cases with now at 0, so every payload must differ.
  // Otherwise a later case would come back as duplicated.
  for (const auto& c : {
           Case{"empty", {}, RxPacketKind::RX_INVALID_HEADER},
           Case{"major 1", {0x41, 1, 2}, RxPacketKind::RX_INVALID_HEADER},
           Case{"proprietary", {0xE0, 9}, RxPacketKind::RX_PROPRIETARY},
           Case{"rejoin", {0xC0, 9}, RxPacketKind::RX_REJOIN_REQUEST},
           Case{"join accept", {0x20, 1, 2, 3}, RxPacketKind::RX_JOIN_ACCEPT},
           Case{"join request 22", shortJr, RxPacketKind::RX_INVALID_JOIN_REQUEST},
           Case{"join request 24", longJr, RxPacketKind::RX_INVALID_JOIN_REQUEST},
           Case{"join request", jr, RxPacketKind::RX_JOIN_REQUEST},
           Case{"no session", unknown, RxPacketKind::RX_NO_SESSION},
           Case{"bad mic", badMic, RxPacketKind::RX_INVALID_MIC},
           Case{"malformed", malformed, RxPacketKind::RX_INVALID_MAC_PAYLOAD},
           Case{"good", up, RxPacketKind::RX_MAC_PAYLOAD},
       }) {
    EXPECT_EQ(kindOf(c.payload), c.kind) << c.name;
  }
}

TEST_F(Classify, GoodFrameCarriesItsDecryptedPayload) {
  RxPacket p = toRxPacket(*ctx, record(abpFrame(MType::CONFIRMED_DATA_UP, 7, 2, {1, 2, 3})));
  ASSERT_EQ(p.kind(), RxPacketKind::RX_MAC_PAYLOAD);
  // The frequency and RSSI expected here are the values the record helper fills in.
  EXPECT_EQ(toHex(p.devAddr()), kAbpDevAddr);
  EXPECT_EQ(p.macPayload().frmPayload, (Bytes{1, 2, 3}));
  EXPECT_EQ(p.freq_hz, 923200000u);
  EXPECT_EQ(p.rssi, -57.5f);
  RxPacket jr = toRxPacket(*ctx, record(joinRequestFrame(9)));
  EXPECT_EQ(toHex(jr.joinRequest().devEui), kOtaaDevEui);
}

TEST_F(Classify, BadCrcStaysOutOfTheDuplicateFilter) {
  Bytes payload = {0xE0, 1, 2};
  // Frames with a bad CRC or no CRC are classified before the duplicate check and are never added
  // to the filter. So the first OK copy is proprietary and only the second is a duplicate.
  EXPECT_EQ(kindOf(payload, STAT_CRC_BAD), RxPacketKind::RX_INVALID_CRC);
  EXPECT_EQ(kindOf(payload, STAT_NO_CRC), RxPacketKind::RX_INVALID_CRC);
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_PROPRIETARY);
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_DUPLICATED);
  // Even after the payload is in the filter, a bad CRC is still reported as a bad CRC.
  EXPECT_EQ(kindOf(payload, STAT_CRC_BAD), RxPacketKind::RX_INVALID_CRC);
}

TEST_F(Classify, DuplicatesWithinTheWindowWhateverTheRadio) {
  Bytes payload = abpFrame(MType::UNCONFIRMED_DATA_UP, 1, 1, {9});
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_MAC_PAYLOAD);
  // The same payload with a different frequency and a different third record argument still counts
  // as a duplicate.
  DriverRxPacket other = record(payload, STAT_CRC_OK, 0x40);
  other.freq_hz = 922000000;
  // 100 s later it is still a duplicate. By 400 s the filter has forgotten it, and the frame
  // classifies fresh.
  now = 100'000'000'000;
  EXPECT_EQ(toRxPacket(*ctx, other).kind(), RxPacketKind::RX_DUPLICATED);
  EXPECT_EQ(kindOf({}), RxPacketKind::RX_INVALID_HEADER);
  EXPECT_EQ(kindOf({}), RxPacketKind::RX_DUPLICATED);
  now = 400'000'000'000;
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_MAC_PAYLOAD);
}

// A data frame cut short inside its own header is a malformed data frame,
// not a bad CRC: its 6-byte door-sensor look-alikes must reach the decoder.
TEST_F(Classify, DataFrameShorterThanItsHeaderIsAnInvalidMacPayload) {
  ::testing::internal::CaptureStdout();
  // Six bytes with a data-frame header produce no log output. The whole payload is kept for later
  // decoding.
  RxPacket p = toRxPacket(*ctx, record({0x40, 1, 2, 3, 4, 5}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(p.kind(), RxPacketKind::RX_INVALID_MAC_PAYLOAD);
  EXPECT_EQ(p.payload.size(), 6u);
  EXPECT_EQ(kindOf({0x80, 1, 2}), RxPacketKind::RX_INVALID_MAC_PAYLOAD);
}

TEST_F(Classify, UnexpectedFailuresAreLoggedAsInvalidCrc) {
  DriverRxPacket tooLong = record({1});
  // A size of 300 against a one-byte payload makes classification fail unexpectedly. The failure
  // is reported as a bad CRC and logged as exactly one line.
  tooLong.size = 300;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(toRxPacket(*ctx, tooLong).kind(), RxPacketKind::RX_INVALID_CRC);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

// MAC commands travel in FOpts or on port 0, never in both: such a frame is
// malformed even with a good MIC.
TEST_F(Classify, PortZeroWithFrameOptionsIsAnInvalidMacPayload) {
  auto s = abpSession();
  const auto frameWith = [&](uint8_t port, Bytes fOpts) {
    MacPayload p = initMacPayload(*s, MType::UNCONFIRMED_DATA_UP, 3, port, Bytes{0x02});
    p.fHdr.fOpts = fOpts;
    // The frame control carries the options length, and the MIC is recomputed after editing, so
    // only the rule about port 0 and options can reject the frame.
    p.fHdr.fCtrl = static_cast<uint8_t>(fOpts.size());
    updateMic(p, *s);
    return serialize(p, *s);
  };
  EXPECT_EQ(kindOf(frameWith(0, {0x02, 0x03})), RxPacketKind::RX_INVALID_MAC_PAYLOAD);
  EXPECT_EQ(kindOf(frameWith(0, {})), RxPacketKind::RX_MAC_PAYLOAD);
  EXPECT_EQ(kindOf(frameWith(1, {0x02, 0x03})), RxPacketKind::RX_MAC_PAYLOAD);
}

// Counters as the session has taken them: a frame whose MIC checks only
// with a counter not above the last one taken is a replay; the session is
// not changed by classifying.
TEST_F(Classify, ReplayedCountersAndRollOver) {
  auto session = ctx->getSession(parseHexByteArray<4>(kAbpDevAddr));
  struct Case {
    std::optional<uint32_t> last;
    uint32_t fCnt;
    RxPacketKind kind;
  };
  // Each case sets the session's last taken counter and sends a frame with counter fCnt. For
  // example, a last value of 65535 followed by 65536 crosses the 16-bit rollover and is accepted.
  // A last value of 65540 makes 65536 a replay.
  for (const Case& c : {Case{std::nullopt, 0, RxPacketKind::RX_MAC_PAYLOAD},
                        // A new session reads the low bits alone, as a device
                        // that starts from 0 sends them.
                        Case{std::nullopt, 70000, RxPacketKind::RX_INVALID_MIC},
                        Case{10, 11, RxPacketKind::RX_MAC_PAYLOAD},
                        Case{10, 5, RxPacketKind::RX_REPLAYED_FCNT},
                        Case{10, 10, RxPacketKind::RX_REPLAYED_FCNT},
                        Case{65535, 65536, RxPacketKind::RX_MAC_PAYLOAD},
                        Case{65540, 65536, RxPacketKind::RX_REPLAYED_FCNT},
                        Case{65540, 5, RxPacketKind::RX_REPLAYED_FCNT},
                        Case{0xFFFFFFFFu, 5, RxPacketKind::RX_REPLAYED_FCNT},
                        Case{0xFFFFFFFFu, 0xFFFFFFFFu, RxPacketKind::RX_REPLAYED_FCNT}}) {
    SCOPED_TRACE(std::to_string(c.last.value_or(0)) + " then " + std::to_string(c.fCnt));
    session->fCntUp = c.last;
    now += 400'000'000'000;  // the duplicate filter forgets the frames of the last case
    for (MType type : {MType::UNCONFIRMED_DATA_UP, MType::CONFIRMED_DATA_UP}) {
      Bytes frame = abpFrame(type, c.fCnt, 2, {0x01, 0x02});
      RxPacket p = toRxPacket(*ctx, record(frame));
      EXPECT_EQ(p.kind(), c.kind);
      if (p.kind() == RxPacketKind::RX_MAC_PAYLOAD) {
        // An accepted frame reports its full 32-bit counter, not just the 16 bits on the air.
        EXPECT_EQ(p.macPayload().fCnt32(), c.fCnt);
      }
      Bytes badMic = frame;
      badMic.back() ^= 0x01;
      EXPECT_EQ(kindOf(badMic), RxPacketKind::RX_INVALID_MIC);
    }
    // Classifying never advances the session's counter, whatever the outcome.
    EXPECT_EQ(session->fCntUp, c.last);
  }
}

}  // namespace
}  // namespace velmarond
