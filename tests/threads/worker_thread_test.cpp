#include "threads/worker_thread.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>
#include <set>

#include "log.hpp"
#include "utils/buffer.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

DriverRxPacket loraRecord() {
  DriverRxPacket p = testing::record({0x40, 0x01, 0x02, 0xFF}, STAT_CRC_OK, 0x08);
  p.if_chain = 2;
  p.count_us = 123456789;
  p.rf_chain = 1;
  p.rssi = -57.4f;
  p.snr = 9.25f;
  p.snr_min = 7.0f;
  p.snr_max = 11.5f;
  p.payload[4] = 0xAA;  // beyond size: never sent
  return p;
}

const Eui kGateway = {0xAA, 0x55, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x01};

Json jsonPart(const std::string& datagram) { return Json::parse(datagram.substr(12)); }

TEST(UdpEncode, PushDataHeaderAndLoraRxpk) {
  std::string d = udpEncode(kGateway, loraRecord(), 0xBEEF);
  ASSERT_GT(d.size(), 12u);
  EXPECT_EQ(d.substr(0, 12), std::string("\x02\xEF\xBE\x00\xAA\x55\x5A\x00\x00\x00\x01\x01", 12));
  EXPECT_EQ(d.substr(12),
            R"({"rxpk":[{"tmst":123456789,"chan":2,"rfch":1,"freq":923.200000,"stat":1,"modu":"LORA",)"
            R"("datr":"SF9BW125","codr":"4/5","lsnr":9.2,"rssi":-57,"size":4,"data":"QAEC/w=="}]})");
}

TEST(UdpEncode, RadioParameterTexts) {
  struct Case {
    uint8_t status, bandwidth, coderate;
    uint32_t datarate;
    float rssi;
    int stat;
    const char *datr, *codr;
    int rssiOut;
  };
  for (const auto& c : {
           Case{STAT_CRC_BAD, 0x01, 4, 0x40, -57.5f, -1, "SF12BW500", "4/8", -58},
           Case{STAT_NO_CRC, 0x02, 0, 0x02, 57.5f, 0, "SF7BW250", "OFF", 58},
           Case{0x00, 0x07, 9, 0x7E, -0.4f, 0, "SF?BW?", "?", 0},
           Case{0x42, 0x03, 2, 0x10, -120.6f, 0, "SF10BW125", "4/6", -121},
       }) {
    DriverRxPacket r = loraRecord();
    r.status = c.status;
    r.bandwidth = c.bandwidth;
    r.coderate = c.coderate;
    r.datarate = c.datarate;
    r.rssi = c.rssi;
    Json rx = jsonPart(udpEncode(kGateway, r, 1)).at("rxpk")[0];  // strict JSON, whatever the status
    EXPECT_EQ(rx.at("stat").asInt(), c.stat);
    EXPECT_EQ(rx.at("datr").asString(), c.datr);
    EXPECT_EQ(rx.at("codr").asString(), c.codr);
    EXPECT_EQ(rx.at("rssi").asInt(), c.rssiOut);
  }
}

TEST(UdpEncode, FskHasBitRateAndNoCodingRateOrSnr) {
  DriverRxPacket r = loraRecord();
  r.modulation = MOD_FSK;
  r.datarate = 50000;
  r.freq_hz = 868300001;
  std::string d = udpEncode(kGateway, r, 7);
  EXPECT_NE(d.find(R"("freq":868.300001,"stat":1,"modu":"FSK","datr":50000,"rssi":-57,)"), std::string::npos) << d;
  Json rx = jsonPart(d).at("rxpk")[0];
  EXPECT_FALSE(rx.contains("codr"));
  EXPECT_FALSE(rx.contains("lsnr"));
}

TEST(UdpEncode, FullPayloadAndFailures) {
  DriverRxPacket r = loraRecord();
  for (int i = 0; i < 256; ++i) r.payload[i] = static_cast<uint8_t>(i);
  r.size = 256;
  Json rx = jsonPart(udpEncode(kGateway, r, 0)).at("rxpk")[0];
  std::string data = rx.at("data").asString();
  unsigned char decoded[256 + 4];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  ASSERT_EQ(n, 258);  // EVP_DecodeBlock counts the padding
  for (int i = 0; i < 256; ++i) ASSERT_EQ(decoded[i], i);
  EXPECT_EQ(rx.at("size").asInt(), 256);

  r.size = 257;
  EXPECT_THROW(udpEncode(kGateway, r, 0), RangeError);
  r.size = 0;
  EXPECT_EQ(jsonPart(udpEncode(kGateway, r, 0)).at("rxpk")[0].at("data").asString(), "");
  r.modulation = 0x30;
  try {
    udpEncode(kGateway, r, 0);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown modulation 48");
  }
}

TEST(UdpEncode, RandomTokens) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) tokens.insert(udpEncode(kGateway, loraRecord()).substr(1, 2));
  EXPECT_GT(tokens.size(), 1u);
}

TEST(PacketReport, CopiesTheMessagesMembersInOrder) {
  DriverRxPacket r = loraRecord();
  Json msg = toJson(r);
  Json content = Json::object({{"deviceType", "door_sense"}});
  Json rep = packetReport(1700000000123456789, msg, r, content);
  EXPECT_EQ(rep.toCompact(),
            R"({"timestamp":"2023-11-14T22:13:20.123Z","bandwidth":3,"datarate":8,"coderate":1,)"
            R"("freq":923200000,"modulation":16,"rssi":)" +
                msg.at("rssi").toCompact() +
                R"(,"size":4,"snr_min":7.0,"snr":9.25,"snr_max":11.5,"status":16,"payload":"400102FF",)"
                R"("content":{"deviceType":"door_sense"}})");
  EXPECT_TRUE(rep.at("rssi").isFloat());
}

}  // namespace
}  // namespace velmarond

// ---------------------------------------------------------------------------
// Pipeline, forwarding and actions

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <regex>

#include "support/test_support.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// The log lines without their leading time stamps.
std::vector<std::string> untimed(const std::string& out) {
  std::vector<std::string> lines;
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z )");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    lines.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
    start = end + 1;
  }
  return lines;
}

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
  EXPECT_EQ(ctx->getSession(parseHexByteArray<4>(kAbpDevAddr))->fCntUp.value, 5u);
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

TEST_F(Pipeline, ConfirmedUplinkShowsTheFrameAndKeepsTheCounter) {
  Bytes frame = abpFrame(MType::CONFIRMED_DATA_UP, 9, 2, {1});
  auto [content, lines] = run(record(frame));
  EXPECT_EQ(content.toCompact(), "{}");
  ASSERT_EQ(lines.size(), 1u);
  auto s = abpSession();
  EXPECT_EQ(lines[0], "recv " + toHex(frame) + toString(parseMacPayload(frame, *s)));
  EXPECT_EQ(ctx->getSession(parseHexByteArray<4>(kAbpDevAddr))->fCntUp.value, 0u);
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

TEST_F(Pipeline, AcceptedJoinIsSentTwiceFiveThenSixSecondsLater) {
  auto start = std::chrono::steady_clock::now();
  auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  ::testing::internal::CaptureStdout();
  auto f = processRxPacket(ctx, toRxPacket(*ctx, record(joinRequestFrame(4))));
  // The session exists before the first hand-over.
  EXPECT_TRUE(ctx->getSession(parseHexByteArray<4>(kOtaaDevAddr)));
  ASSERT_TRUE(runLoopUntil([&] { return f.finished() && px.loraSends.size() == 2; }, std::chrono::milliseconds(15000)));
  auto lines = untimed(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" accept OTAA")) << lines[0];
  ASSERT_EQ(px.loraSends.size(), 2u);
  EXPECT_EQ(px.loraSends[0], px.loraSends[1]);
  EXPECT_EQ(toLoraWanPacket(px.loraSends[0]).payload.size(), 17u);
  // Receipt on the "lora" side lags each hand-over by up to a poll interval.
  EXPECT_GE(px.loraSendTimes[0] - startMs, 5000);
  EXPECT_LT(px.loraSendTimes[0] - startMs, 6000);
  EXPECT_GE(px.loraSendTimes[1] - px.loraSendTimes[0], 5950);
  EXPECT_LT(px.loraSendTimes[1] - px.loraSendTimes[0], 7000);
  EXPECT_EQ(f.read().toCompact(), "{}");
}

// A local UDP sink and HTTP sink.
struct Sinks {
  udp::socket a{EventLoop::current().io()}, b{EventLoop::current().io()};
  int port = 0;
  std::vector<std::pair<int, std::string>> datagrams;
  tcp::acceptor http{EventLoop::current().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::string> bodies;
  bool answer = true;

  Sinks() {
    // Two consecutive free ports.
    for (int tries = 0; tries < 50; ++tries) {
      a.open(udp::v4());
      a.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
      boost::system::error_code ec;
      b.open(udp::v4());
      b.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port + 1)), ec);
      if (!ec) break;
      a.close();
      b.close();
    }
    receive(a, port);
    receive(b, port + 1);
    serve();
  }
  ~Sinks() {
    boost::system::error_code ec;
    a.close(ec);
    b.close(ec);
    http.close(ec);
  }
  Future<void> receive(udp::socket& s, int p) {
    for (;;) {
      char buf[5000];
      size_t n = co_await s.async_receive(asio::buffer(buf), useFuture);
      datagrams.emplace_back(p, std::string(buf, n));
    }
  }
  Future<void> serve() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(co_await http.async_accept(useFuture));
      std::string data;
      char chunk[4096];
      size_t headEnd;
      while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
        data.append(chunk, co_await sock->async_read_some(asio::buffer(chunk), useFuture));
      auto cl = data.find("Content-Length: ");
      size_t len = std::stoul(data.substr(cl + 16));
      while (data.size() < headEnd + 4 + len)
        data.append(chunk, co_await sock->async_read_some(asio::buffer(chunk), useFuture));
      bodies.push_back(data.substr(headEnd + 4));
      if (answer) {
        std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(*sock, asio::buffer(res), useFuture);
      } else {
        held.push_back(sock);
      }
    }
  }
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http.local_endpoint().port()) + "/up"; }
};

struct Forwarding : ::testing::Test {
  Proxies px;
  Sinks sinks;
  WorkerContextRef ctx;
  std::shared_ptr<HttpClientPool> pool = newHttpClientPool(3);
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ctx = newWorkerContext(px.worker, workerConf(Json::object()));
    reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId},
                                          {"server_address", "127.0.0.1"},
                                          {"serv_port_down", sinks.port},
                                          {"serv_port_up", sinks.port + 1},
                                          {"http_url", sinks.url()}})));
    ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(Forwarding, EveryForwardThenTheReport) {
  Bytes frame = abpFrame(MType::UNCONFIRMED_DATA_UP, 1, 2, {0x0B, 0x73, 0, 0, 0x80, 0x3F});
  Json msg = toJson(record(frame));
  ::testing::internal::CaptureStdout();
  auto f = handleNewPkt(ctx, pool, msg);
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1 && sinks.datagrams.size() == 2 && sinks.bodies.size() == 1; }));
  auto lines = untimed(::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(f.finished());
  ASSERT_EQ(lines.size(), 4u);
  std::string p = std::to_string(sinks.port), p1 = std::to_string(sinks.port + 1);
  EXPECT_EQ(lines[1], "UDP to 127.0.0.1:" + p + " id=AA555A0000000101");
  EXPECT_EQ(lines[2], "UDP to 127.0.0.1:" + p1 + " id=AA555A0000000101");
  EXPECT_EQ(lines[3], "POST to " + sinks.url());
  ASSERT_EQ(sinks.datagrams.size(), 2u);
  EXPECT_EQ(sinks.datagrams[0].first, sinks.port);
  EXPECT_EQ(sinks.datagrams[1].first, sinks.port + 1);
  EXPECT_EQ(sinks.datagrams[0].second.substr(3), sinks.datagrams[1].second.substr(3));
  Json rx = Json::parse(sinks.datagrams[0].second.substr(12)).at("rxpk")[0];
  EXPECT_EQ(rx.at("data").asString(), base64(frame));
  const Json& report = px.webReports[0];
  EXPECT_EQ(Json::parse(sinks.bodies[0]), report);
  EXPECT_EQ(report.at("payload").asString(), toHex(frame));
  EXPECT_EQ(report.at("content").at("temperature2").asFloat(), 21.36);
}

TEST_F(Forwarding, BadCrcIsForwardedAndReported) {
  Bytes payload = {1, 2, 3};
  ::testing::internal::CaptureStdout();
  handleNewPkt(ctx, pool, toJson(record(payload, STAT_CRC_BAD)));
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1 && sinks.datagrams.size() == 2; }));
  ::testing::internal::GetCapturedStdout();
  Json rx = Json::parse(sinks.datagrams[0].second.substr(12)).at("rxpk")[0];
  EXPECT_EQ(rx.at("stat").asInt(), -1);
  EXPECT_EQ(px.webReports[0].at("status").asInt(), 17);
  EXPECT_EQ(px.webReports[0].at("content").toCompact(), "{}");
}

TEST_F(Forwarding, NoForwardsStillReports) {
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId}})));
  handleNewPkt(ctx, pool, toJson(record({0xE0})));
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1; }));
  EXPECT_FALSE(runLoopUntil([&] { return !sinks.datagrams.empty(); }, std::chrono::milliseconds(50)));
  ::testing::internal::GetCapturedStdout();
}

TEST_F(Forwarding, AFailedSendEndsThePacketsRoadOnly) {
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId},
                                        {"server_address", "no-such-host.invalid"},
                                        {"serv_port_down", 1700},
                                        {"serv_port_up", 1700}})));
  auto f = handleNewPkt(ctx, pool, toJson(record({0xE0})));
  ASSERT_TRUE(runLoopUntil([&] { return f.finished(); }, std::chrono::milliseconds(10000)));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(f.failed());
  EXPECT_TRUE(px.webReports.empty());
  EXPECT_NE(out.find("packet dropped"), std::string::npos) << out;
}

TEST_F(Forwarding, SlowHttpTargetFailsAfterFiveSecondsWithoutHoldingTheReport) {
  sinks.answer = false;
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(Json::object({{"gateway_ID", kGatewayId}, {"http_url", sinks.url()}, {"http_method", "PUT"}})));
  handleNewPkt(ctx, pool, toJson(record({0xE0, 7})));
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == 1; }, std::chrono::milliseconds(1000)));
  std::string failed = "PUT to " + sinks.url() + " failed";
  ASSERT_TRUE(runLoopUntil([&] { return sinks.bodies.size() == 1; }));
  std::string out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runLoopUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(5500); },
                           std::chrono::milliseconds(6000)));
  out = ::testing::internal::GetCapturedStdout();
  auto lines = untimed(out);
  EXPECT_EQ(lines.back(), failed);
}

TEST_F(Forwarding, MalformedRecordsNeverFailTheHandler) {
  const Json good = toJson(record({0xE0, 1, 2, 3, 4, 5, 6, 7}));
  auto with = [&good](const char* key, Json value) {
    Json m = good;
    m.set(key, std::move(value));
    return m;
  };
  Json missing = Json::object();
  for (const auto& [k, v] : good.members())
    if (k != "crc") missing.set(k, v);
  JsonArray tooLong(257, Json(0));
  JsonArray mixed(256, Json(0));
  mixed[7] = Json("x");
  struct Case {
    Json msg;
    bool reported;  // the road reaches "web"
  };
  const Case cases[] = {
      {Json(), false},
      {Json::array(), false},
      {Json("newpkt"), false},
      {missing, false},
      {with("freq_hz", "923200000"), false},
      {with("rssi", true), false},
      {with("count_us", Json::rawNumber("184467440737095516160")), false},
      {with("payload", Json::object()), false},
      {with("payload", Json(tooLong)), false},
      {with("payload", Json(mixed)), false},
      {with("modulation", 0x30), false},   // no datagram for it
      {with("size", 300), false},          // beyond the record's bytes
      {with("freq_hz", -1), true},         // low bits
      {with("datarate", 0x7E), true},
      {with("bandwidth", 0xFF), true},
      {with("status", 0x42), true},
      {with("payload", Json::array()), true},  // short arrays leave zeros
      {with("size", 0), true},
  };
  ::testing::internal::CaptureStdout();
  size_t expectedReports = 0;
  for (const Case& c : cases) {
    const size_t datagrams = sinks.datagrams.size();
    auto f = handleNewPkt(ctx, pool, c.msg);
    ASSERT_TRUE(runLoopUntil([&] { return f.finished(); })) << c.msg.toCompact();
    EXPECT_FALSE(f.failed()) << c.msg.toCompact();
    EXPECT_TRUE(f.read().isNull());
    if (c.reported) {
      ++expectedReports;
      // Every datagram of the packet is strict JSON.
      ASSERT_TRUE(runLoopUntil([&] {
        return sinks.datagrams.size() == datagrams + 2 && px.webReports.size() == expectedReports;
      })) << c.msg.toCompact();
      for (size_t i = datagrams; i < sinks.datagrams.size(); ++i)
        EXPECT_NO_THROW(Json::parse(sinks.datagrams[i].second.substr(12))) << sinks.datagrams[i].second;
    }
    EXPECT_EQ(px.webReports.size(), expectedReports) << c.msg.toCompact();
  }
  // The worker goes on: a sound packet after all of these takes its whole road.
  auto f = handleNewPkt(ctx, pool, toJson(record({0xE0, 9, 9, 9, 9, 9, 9, 9})));
  ASSERT_TRUE(runLoopUntil([&] { return px.webReports.size() == expectedReports + 1; }));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(px.webReports.back().at("payload").asString(), "E009090909090909");
}

struct Actions : ::testing::Test {
  Proxies px{workerConf(Json::object({{"gateway_ID", kGatewayId},
                                      {"server_address", "gw"},
                                      {"serv_port_down", 1700},
                                      {"serv_port_up", 1701},
                                      {"http_url", "http://h/x"},
                                      {"http_method", "PUT"}}))};
  std::string storePath = makeTempDir() + "/velmarond-sessions.sqlite3";
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    auto f = workerMainAsync(px.worker, storePath);
    ASSERT_TRUE(runLoopUntil([&] { return f.finished(); }));
    f.read();
    start = ::testing::internal::GetCapturedStdout();
  }
  Json ask(const char* action, Json payload = Json()) {
    auto f = px.web->ask("worker", action, std::move(payload));
    EXPECT_TRUE(runLoopUntil([&] { return f.finished(); }));
    return f.read();
  }
  std::string start;
};

TEST_F(Actions, StartUpLogsAndListsForwards) {
  auto lines = untimed(start);
  EXPECT_TRUE(lines[0].starts_with("Worker thread started threadId=")) << lines[0];
  EXPECT_EQ(ask("listForwards").toCompact(),
            R"([{"proto":"udp","id":"AA555A0000000101","address":"gw","port":1700},)"
            R"({"proto":"udp","id":"AA555A0000000101","address":"gw","port":1701},)"
            R"({"proto":"tcp","id":"AA555A0000000101","method":"PUT","url":"http://h/x"}])");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ask("reload", workerConf(Json::object({{"gateway_ID", kGatewayId}}))).isNull());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ask("listForwards").toCompact(), "[]");
  auto bad = px.web->ask("worker", "reload", Json::object());
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished(); }));
  EXPECT_TRUE(bad.failed());
}

TEST_F(Actions, SessionsAddListDelete) {
  Json list = ask("listSession");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].toCompact(), R"({"netId":"000013","devAddr":"04030201","fCntUp":0,"fCntDn":0})");
  Json req = Json::object({{"devAddr", "aabbccdd"}, {"netId", "000001"}, {"nwkSKey", kAbpNwkSKey}, {"appSKey", kAbpAppSKey}});
  EXPECT_EQ(ask("addSession", req), Json(true));
  EXPECT_EQ(ask("listSession").size(), 2u);

  ::testing::internal::CaptureStdout();
  struct Bad {
    const char* key;
    Json value;
  };
  for (const auto& b : {Bad{"devAddr", "AABBCCD"}, Bad{"appSKey", "G00102030405060708090A0B0C0D0E0F"},
                        Bad{"region", "as923925"}, Bad{"region", "Mars"}}) {
    Json r = req;
    r.set("devAddr", "11223344");
    r.set(b.key, b.value);
    EXPECT_EQ(ask("addSession", r), Json(false)) << b.key;
  }
  auto lines = untimed(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Invalid enum value: as923925");
  EXPECT_EQ(ask("listSession").size(), 2u);

  EXPECT_TRUE(ask("deleteSession", Json::object()).isNull());
  EXPECT_TRUE(ask("deleteSession", Json::object({{"devAddr", ""}})).isNull());
  EXPECT_EQ(ask("listSession").size(), 2u);
  auto bad = px.web->ask("worker", "deleteSession", Json::object({{"devAddr", "123"}}));
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished(); }));
  EXPECT_TRUE(bad.failed());
  EXPECT_TRUE(ask("deleteSession", Json::object({{"devAddr", "AABBCCDD"}})).isNull());
  list = ask("listSession");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("devAddr").asString(), kAbpDevAddr);
}

// The sessions in the table at a start of the worker over the same store
// file, devAddr -> fCntDn.
std::map<std::string, int64_t> sessionsAfterRestart(const Json& conf, const std::string& storePath) {
  Proxies again(conf);
  ::testing::internal::CaptureStdout();
  auto f = workerMainAsync(again.worker, storePath);
  EXPECT_TRUE(runLoopUntil([&] { return f.finished(); }));
  ::testing::internal::GetCapturedStdout();
  f.read();
  auto list = again.web->ask("worker", "listSession");
  EXPECT_TRUE(runLoopUntil([&] { return list.finished(); }));
  std::map<std::string, int64_t> out;
  for (const Json& s : list.read().elems()) out[s.at("devAddr").asString()] = s.at("fCntDn").asInt();
  return out;
}

TEST_F(Actions, SessionsAndDownlinkCountersSurviveARestart) {
  Json req = Json::object({{"devAddr", "AABBCCDD"}, {"netId", "000001"}, {"nwkSKey", kAbpNwkSKey}, {"appSKey", kAbpAppSKey}});
  EXPECT_EQ(ask("addSession", req), Json(true));
  EXPECT_TRUE(ask("sendpkt", Json::object({{"devAddr", kAbpDevAddr}})).isNull());
  auto after = sessionsAfterRestart(px.conf, storePath);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count("AABBCCDD"), 1u);
  // Counter 0 went on air; the restart begins above it.
  EXPECT_GT(after[kAbpDevAddr], 0);

  EXPECT_TRUE(ask("deleteSession", Json::object({{"devAddr", "AABBCCDD"}})).isNull());
  after = sessionsAfterRestart(px.conf, storePath);
  EXPECT_EQ(after.count("AABBCCDD"), 0u);
  EXPECT_EQ(after.size(), 1u);
}

TEST_F(Actions, SendPacketAndSessionReplacement) {
  Json req = Json::object({{"devAddr", kAbpDevAddr}, {"netId", "000001"}, {"nwkSKey", kAbpNwkSKey}, {"appSKey", kAbpAppSKey}});
  EXPECT_TRUE(ask("sendpkt", Json::object({{"devAddr", kAbpDevAddr}})).isNull());
  ASSERT_TRUE(runLoopUntil([&] { return px.loraSends.size() == 1; }));
  EXPECT_EQ(ask("listSession")[0].at("fCntDn").asInt(), 1);
  EXPECT_EQ(ask("addSession", req), Json(true));
  Json s = ask("listSession")[0];
  EXPECT_EQ(s.at("fCntDn").asInt(), 0);
  EXPECT_EQ(s.at("netId").asString(), "000001");
  auto bad = px.web->ask("worker", "sendpkt", Json::object({{"devAddr", "0403020"}}));
  ASSERT_TRUE(runLoopUntil([&] { return bad.finished(); }));
  EXPECT_TRUE(bad.failed());
}

}  // namespace
}  // namespace velmarond
