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
    ctx->dedup = newExpireHashSet(kDuplicateWindowNs, [this] { return now; });
  }
  RxPacketKind kindOf(const Bytes& payload, uint8_t status = STAT_CRC_OK) {
    return toRxPacket(*ctx, record(payload, status)).kind();
  }
};

TEST_F(Classify, KindsOfFrames) {
  Bytes up = abpFrame(MType::UNCONFIRMED_DATA_UP, 7, 2, {1, 2, 3});
  Bytes badMic = up;
  badMic.back() ^= 0x01;
  Bytes unknown = up;
  unknown[1] ^= 0xFF;
  Bytes jr = joinRequestFrame(1);
  Bytes shortJr(jr.begin(), jr.end() - 1), longJr = jr;
  longJr.push_back(0);
  Bytes malformed = {0x40, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02};  // no room for a MIC
  struct Case {
    const char* name;
    Bytes payload;
    RxPacketKind kind;
  };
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
  EXPECT_EQ(toHex(p.devAddr()), kAbpDevAddr);
  EXPECT_EQ(p.macPayload().frmPayload, (Bytes{1, 2, 3}));
  EXPECT_EQ(p.freq_hz, 923200000u);
  EXPECT_EQ(p.rssi, -57.5f);
  RxPacket jr = toRxPacket(*ctx, record(joinRequestFrame(9)));
  EXPECT_EQ(toHex(jr.joinRequest().devEui), kOtaaDevEui);
}

TEST_F(Classify, BadCrcStaysOutOfTheDuplicateFilter) {
  Bytes payload = {0xE0, 1, 2};
  EXPECT_EQ(kindOf(payload, STAT_CRC_BAD), RxPacketKind::RX_INVALID_CRC);
  EXPECT_EQ(kindOf(payload, STAT_NO_CRC), RxPacketKind::RX_INVALID_CRC);
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_PROPRIETARY);
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_DUPLICATED);
  EXPECT_EQ(kindOf(payload, STAT_CRC_BAD), RxPacketKind::RX_INVALID_CRC);
}

TEST_F(Classify, DuplicatesWithinTheWindowWhateverTheRadio) {
  Bytes payload = abpFrame(MType::UNCONFIRMED_DATA_UP, 1, 1, {9});
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_MAC_PAYLOAD);
  DriverRxPacket other = record(payload, STAT_CRC_OK, 0x40);
  other.freq_hz = 922000000;
  now = 100'000'000'000;
  EXPECT_EQ(toRxPacket(*ctx, other).kind(), RxPacketKind::RX_DUPLICATED);
  EXPECT_EQ(kindOf({}), RxPacketKind::RX_INVALID_HEADER);
  EXPECT_EQ(kindOf({}), RxPacketKind::RX_DUPLICATED);
  now = 400'000'000'000;
  EXPECT_EQ(kindOf(payload), RxPacketKind::RX_MAC_PAYLOAD);
}

TEST_F(Classify, UnexpectedFailuresAreLoggedAsInvalidCrc) {
  ::testing::internal::CaptureStdout();
  RxPacket p = toRxPacket(*ctx, record({0x40, 1, 2, 3, 4, 5}));  // shorter than a frame header
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.kind(), RxPacketKind::RX_INVALID_CRC);
  EXPECT_EQ(p.payload.size(), 6u);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1);

  DriverRxPacket tooLong = record({1});
  tooLong.size = 300;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(toRxPacket(*ctx, tooLong).kind(), RxPacketKind::RX_INVALID_CRC);
  EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
}

}  // namespace
}  // namespace velmarond
