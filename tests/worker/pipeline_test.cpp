#include "worker/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/murmur3.hpp"
#include "support/test_support.hpp"
#include "worker/forward.hpp"
#include "worker/format/door_sense.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;

struct Pipeline : ::testing::Test {
  Proxies px;
  WorkerContextRef ctx;
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ctx = newWorkerContext(px.worker, workerConf(Json::object()));
    ::testing::internal::GetCapturedStdout();
  }
  // Runs the pipeline on one record; the content and the log lines.
  std::pair<Json, std::vector<std::string>> run(const DriverRxPacket& rec) {
    ::testing::internal::CaptureStdout();
    auto f = processRxPacket(ctx, toRxPacket(*ctx, rec));
    EXPECT_TRUE(runLoopUntil([&] { return f.finished(); }));
    std::string out = ::testing::internal::GetCapturedStdout();
    return {f.read(), untimed(out)};
  }
};

TEST_F(Pipeline, ClimateUplinkLineContentAndCounter) {
  Bytes plain = {0x0B, 0x73, 0, 0, 0, 0, 0x6A, 0x66, 0x2C, 0x01};
  float pressure = 1013.2f;
  std::memcpy(plain.data() + 2, &pressure, 4);
  Bytes frame = abpFrame(MType::UNCONFIRMED_DATA_UP, 5, 2, plain);
  auto [content, lines] = run(record(frame));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "recv " + toHex(frame) +
                          " devAddr=04030201 fCnt=[5, 0] fPort=2 freq=923.2 rssi=-57.5 data_rate=10 snr=9.5"
                          " snr_min=8.0 snr_max=11.0 temperature2=21.36 pressure=1013.200012207031"
                          " temperature1=23.44765258789062 vcc=300 payload[10]=" + toHex(plain));
  EXPECT_EQ(content.at("deviceType").asString(), "climate_sensor");
  EXPECT_EQ(content.at("vcc").asInt(), 300);
  EXPECT_EQ(ctx->getSession(parseHexByteArray<4>(kAbpDevAddr))->fCntUp, 5u);
}

// Uplinks whose payloads have equal 32-bit hashes are two packets: both are
// decoded and both counters taken. The pair is searched for among uplinks of
// eight sessions, one counter value each.
TEST_F(Pipeline, UplinksWhosePayloadsHashAlikeAreBothDecoded) {
  constexpr uint32_t kCounters = 65535;
  std::vector<LoraWanSessionRef> sessions;
  for (uint8_t k = 0; k < 8; k++) {
    sessions.push_back(abpSession());
    sessions.back()->devAddr[0] = static_cast<uint8_t>(0x10 + k);
    ctx->sessionManager->sessions[sessions.back()->devAddr] = sessions.back();
  }
  // Candidate i: session i / kCounters, counter 1 + i % kCounters.
  auto uplink = [&](uint32_t i) -> Bytes {
    LoraWanSession& s = *sessions[i / kCounters];
    return serialize(initMacPayload(s, MType::UNCONFIRMED_DATA_UP, 1 + i % kCounters, 2, Bytes{0x2A}), s);
  };
  const auto pair = findMurmur3Collision(static_cast<uint32_t>(sessions.size()) * kCounters, uplink);
  ASSERT_TRUE(pair);
  const Bytes first = uplink(pair->first), second = uplink(pair->second);
  ASSERT_EQ(murmur3_32(first), murmur3_32(second));
  ASSERT_NE(first, second);
  for (const Bytes& frame : {first, second}) {
    auto [content, lines] = run(record(frame));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" payload[1]=2A")) << lines[0];
  }
  EXPECT_EQ(sessions[pair->second / kCounters]->fCntUp, 1 + pair->second % kCounters);
  // The same bytes again are a duplicate.
  auto [content, lines] = run(record(second));
  EXPECT_EQ(lines, std::vector<std::string>{"recv " + toHex(second) + " duplicated"});
}

TEST_F(Pipeline, EmptyUplinkWithoutPort) {
  auto s = abpSession();
  MacPayload mp = initMacPayload(*s, MType::UNCONFIRMED_DATA_UP, 1, {});
  mp.fPort.reset();
  updateMic(mp, *s);
  Bytes frame = serialize(mp, *s);
  auto [content, lines] = run(record(frame));
  EXPECT_EQ(content.toCompact(), R"({"deviceType":"climate_sensor","devAddr":"04030201"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" fCnt=[0, 0] fPort= freq="), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" payload[0]=")) << lines[0];
}

// A confirmed uplink is shown as a frame; its counter is taken like any
// uplink's, so the counters that follow are inferred from it.
TEST_F(Pipeline, ConfirmedUplinkShowsTheFrameAndTakesTheCounter) {
  Bytes frame = abpFrame(MType::CONFIRMED_DATA_UP, 9, 2, {1});
  auto [content, lines] = run(record(frame));
  EXPECT_EQ(content.toCompact(), "{}");
  ASSERT_EQ(lines.size(), 1u);
  auto s = abpSession();
  EXPECT_EQ(lines[0], "recv " + toHex(frame) + toString(parseMacPayload(frame, *s)));
  EXPECT_EQ(ctx->getSession(parseHexByteArray<4>(kAbpDevAddr))->fCntUp, 9u);
}

// Replayed and rolled-over counters through the whole reaction: a replay is
// logged with its own word, decoded into nothing and changes no counter; a
// device past 65,535 goes on being decoded.
TEST_F(Pipeline, ReplayedCounterIsRefusedAndRollOverDecoded) {
  auto session = ctx->getSession(parseHexByteArray<4>(kAbpDevAddr));
  const Bytes plain = {0x0B, 0x73};
  const Bytes f10 = abpFrame(MType::UNCONFIRMED_DATA_UP, 10, 2, plain);
  const Bytes f5 = abpFrame(MType::UNCONFIRMED_DATA_UP, 5, 2, plain);
  auto [c10, l10] = run(record(f10));
  EXPECT_EQ(c10.at("deviceType").asString(), "climate_sensor");
  EXPECT_EQ(session->fCntUp, 10u);
  auto [c5, l5] = run(record(f5));
  EXPECT_EQ(l5, std::vector<std::string>{"recv " + toHex(f5) + " replayed fCnt"});
  EXPECT_EQ(c5.toCompact(), "{}");
  EXPECT_EQ(session->fCntUp, 10u);

  session->fCntUp = 65535;
  const Bytes f65536 = abpFrame(MType::UNCONFIRMED_DATA_UP, 65536, 2, plain);
  auto [c, l] = run(record(f65536));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" fCnt=[0, 0] fPort=2 "), std::string::npos) << l[0];
  EXPECT_TRUE(l[0].ends_with(" payload[2]=0B73")) << l[0];
  EXPECT_EQ(session->fCntUp, 65536u);
}

TEST_F(Pipeline, KindWordsAndDoorSense) {
  Bytes door = {0x20, 1, 2, 3, 4, 5};  // reads as a join accept
  auto [c1, l1] = run(record(door, STAT_CRC_OK, 0x08));
  ASSERT_EQ(l1.size(), 1u);
  EXPECT_TRUE(l1[0].starts_with("recv 200102030405 door sense freq=923200000 sf=9 deviceId=")) << l1[0];
  EXPECT_EQ(c1.at("deviceType").asString(), "door_sense");
  EXPECT_EQ(c1.size(), 5u);
  // The same bytes again: a duplicate, still a door-sense reading.
  auto [c2, l2] = run(record(door, STAT_CRC_OK, 0x08));
  EXPECT_EQ(c2, c1);
  // In FSK no door sense: the kind's own word.
  auto [c3, l3] = run(record({0x20, 9, 9, 9, 9, 9}, STAT_CRC_OK, 50000));
  EXPECT_EQ(l3, std::vector<std::string>{"recv 200909090909 Join Accept"});
  EXPECT_EQ(c3.toCompact(), "{}");
  auto [c4, l4] = run(record(door, STAT_CRC_BAD, 0x08));
  EXPECT_EQ(l4, std::vector<std::string>{"recv 200102030405 invalid CRC"});
  auto [c5, l5] = run(record({}, STAT_CRC_OK));
  EXPECT_EQ(l5, std::vector<std::string>{"recv  invalid message header"});
  auto [c6, l6] = run(record({0xE0, 1}, STAT_CRC_OK));
  EXPECT_EQ(l6, std::vector<std::string>{"recv E001 Proprietary"});
  auto [c7, l7] = run(record({0xE0, 1}, STAT_CRC_OK));
  EXPECT_EQ(l7, std::vector<std::string>{"recv E001 duplicated"});
  // A reading whose first byte reads as a data header too short for its
  // frame header is a reading all the same; only a bad CRC is not read.
  const Bytes dataLike = {0x40, 0x9C, 0x21, 0x07, 0x5E, 0x13};
  auto [c8, l8] = run(record(dataLike, STAT_CRC_OK, 0x10));
  ASSERT_EQ(l8.size(), 1u);
  EXPECT_TRUE(l8[0].starts_with("recv 409C21075E13 door sense freq=923200000 sf=10 deviceId=")) << l8[0];
  EXPECT_EQ(c8.at("deviceType").asString(), "door_sense");
  auto [c9, l9] = run(record({0x40, 1, 2, 3, 4, 5}, STAT_CRC_BAD, 0x10));
  EXPECT_EQ(l9, std::vector<std::string>{"recv 400102030405 invalid CRC"});
  EXPECT_EQ(c9.toCompact(), "{}");
  // Not 6 bytes: the kind's own word.
  auto [c10, l10] = run(record({0x40, 1, 2, 3, 4}, STAT_CRC_OK, 0x10));
  EXPECT_EQ(l10, std::vector<std::string>{"recv 4001020304 invalid MacPayload"});
}

// A zero voltage field reads as an infinite voltage: the log line says
// "inf", the report (and so the upload and the websocket event) is still
// JSON, with null for the voltage.
TEST_F(Pipeline, EveryDoorSenseVoltageGivesAJsonReport) {
  for (uint32_t field = 0; field < 1024; ++field) {
    SCOPED_TRACE(field);
    DriverRxPacket rec = record(scrambleDoorSense(9, doorSenseFields(0x0101, field, 5), 1, 0x3C), STAT_CRC_OK, 0x08);
    auto [content, lines] = run(rec);
    ASSERT_EQ(lines.size(), 1u);
    const std::string vccText = field == 0 ? "inf" : floatText(1095.68 / field);
    EXPECT_NE(lines[0].find(" vcc=" + vccText + " "), std::string::npos) << lines[0];
    Json report = packetReport(1700000000123456789, toJson(rec), rec, content);
    Json read = Json::parse(report.toCompact());
    EXPECT_EQ(Json::parse(report.toPretty()), read);
    const Json& vcc = read.at("content").at("vcc");
    if (field == 0)
      EXPECT_TRUE(vcc.isNull());
    else
      EXPECT_DOUBLE_EQ(vcc.asFloat(), 1095.68 / field);  // written with sixteen digits
  }
}

TEST_F(Pipeline, JoinRequestWithoutDevice) {
  Bytes jr = joinRequestFrame(3);
  jr[9] ^= 1;  // another DevEUI
  auto [content, lines] = run(record(jr));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" no OTAA record")) << lines[0];
  EXPECT_NE(lines[0].find(" appEui=70B3D57ED0000001"), std::string::npos);
  EXPECT_TRUE(px.loraSends.empty());
}

// A join request that repeats a DevNonce the device used before is not
// answered and leaves the session alone, even after the duplicate filter has
// forgotten it (the filter's clock runs on here, the test's own).
TEST_F(Pipeline, ReplayedJoinRequestIsNotAnswered) {
  int64_t now = 0;
  ctx->dedup = newExpireHashSet(kDuplicateWindowNs, kDuplicateFilterBytes, [&now] { return now; });
  const DevAddr otaaAddr = parseHexByteArray<4>(kOtaaDevAddr);
  const Bytes jr = joinRequestFrame(0x0102);
  RxPacket firstSighting = toRxPacket(*ctx, record(jr));
  ASSERT_EQ(ctx->accept(firstSighting.joinRequest()).outcome, JoinOutcome::ACCEPTED);
  auto joined = ctx->getSession(otaaAddr);
  ASSERT_TRUE(joined);

  now = 400'000'000'000;  // beyond two windows of the duplicate filter
  auto [content, lines] = run(record(jr));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("recv " + toHex(jr) + " ver=0 type=JOIN_REQUEST appEui=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" DevNonce reused")) << lines[0];
  EXPECT_EQ(content.toCompact(), "{}");
  EXPECT_EQ(ctx->getSession(otaaAddr), joined);
  // Within the window the same bytes are a duplicate, as before.
  now = 401'000'000'000;
  auto [c2, l2] = run(record(jr));
  EXPECT_EQ(l2, std::vector<std::string>{"recv " + toHex(jr) + " duplicated"});
  EXPECT_TRUE(px.loraSends.empty());
}

TEST_F(Pipeline, AcceptedJoinIsSentTwiceFiveThenSixSecondsLater) {
  // The pipeline's clock is the test's: each wait ends when the test says.
  std::vector<int64_t> asked;
  std::vector<Future<void>> waits;
  ctx->sleep = [&](int64_t ms) {
    asked.push_back(ms);
    waits.emplace_back();
    return waits.back();
  };
  ::testing::internal::CaptureStdout();
  auto f = processRxPacket(ctx, toRxPacket(*ctx, record(joinRequestFrame(4))));
  // The session exists before the first hand-over.
  EXPECT_TRUE(ctx->getSession(parseHexByteArray<4>(kOtaaDevAddr)));
  ASSERT_TRUE(runLoopUntil([&] { return asked.size() == 1; }));
  EXPECT_EQ(asked[0], 5000);
  EXPECT_TRUE(px.loraSends.empty());
  waits[0].complete();
  ASSERT_TRUE(runLoopUntil([&] { return px.loraSends.size() == 1 && asked.size() == 2; }));
  EXPECT_EQ(asked[1], 6000);
  EXPECT_FALSE(f.finished());
  waits[1].complete();
  ASSERT_TRUE(runLoopUntil([&] { return f.finished() && px.loraSends.size() == 2; }));
  auto lines = untimed(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" accept OTAA")) << lines[0];
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(px.loraSends[0], px.loraSends[1]);
  EXPECT_EQ(toLoraWanPacket(px.loraSends[0]).payload.size(), 17u);
  EXPECT_EQ(f.read().toCompact(), "{}");
}

}  // namespace
}  // namespace velmarond
