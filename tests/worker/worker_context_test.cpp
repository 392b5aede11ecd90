#include "worker/worker_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "lorawan/lorawan_session.hpp"
#include "support/test_support.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;

Json gateway(Json server = "gw.example", int down = 1700, int up = 1700, Json url = "", Json method = Json()) {
  Json g = Json::object({{"gateway_ID", kGatewayId},
                         {"server_address", std::move(server)},
                         {"serv_port_up", up},
                         {"serv_port_down", down},
                         {"http_url", std::move(url)}});
  if (!method.isNull()) g.set("http_method", std::move(method));
  return g;
}

std::vector<std::string> describe(const WorkerContext& ctx) {
  std::vector<std::string> out;
  for (const auto& f : ctx.forwards) {
    if (f.proto == ForwardProto::UDP)
      out.push_back("udp " + f.address + ":" + std::to_string(f.port) + " " + toHex(f.id));
    else
      out.push_back(std::string(toString(f.meth)) + " " + f.url + " " + toHex(f.id));
  }
  return out;
}

TEST(WorkerContext, ReloadBuildsUdpForwardsPerPortThenTheHttpForward) {
  Proxies px;
  auto ctx = newWorkerContext(px.worker, workerConf(gateway()));
  EXPECT_TRUE(ctx->forwards.empty());
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(gateway("gw.example", 1700, 1702, "http://up.example/x", "PUT")));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(describe(*ctx), (std::vector<std::string>{"udp gw.example:1700 AA555A0000000101",
                                                       "udp gw.example:1701 AA555A0000000101",
                                                       "udp gw.example:1702 AA555A0000000101",
                                                       "PUT http://up.example/x AA555A0000000101"}));
  EXPECT_EQ(out,
            "forward to udp://gw.example:1700 id=AA555A0000000101\n"
            "forward to udp://gw.example:1701 id=AA555A0000000101\n"
            "forward to udp://gw.example:1702 id=AA555A0000000101\n"
            "forward to PUT http://up.example/x id=AA555A0000000101\n");
}

TEST(WorkerContext, ReloadOfAnEndlessPortRangeStopsAfterEveryPortOnce) {
  Proxies px;
  auto ctx = newWorkerContext(px.worker, workerConf(gateway()));
  Json gw = gateway("gw", 0, 0);
  gw.set("serv_port_up", Json(int64_t{9223372036854775807}));
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(gw));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(ctx->forwards.size(), 65536u);
  EXPECT_EQ(ctx->forwards.front().port, 0);
  EXPECT_EQ(ctx->forwards.back().port, 65535);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 65536);
}

TEST(WorkerContext, ReloadEdgeCases) {
  Proxies px;
  auto ctx = newWorkerContext(px.worker, workerConf(gateway()));
  struct Case {
    Json gw;
    std::vector<std::string> forwards;
  };
  for (const auto& c : {
           Case{gateway("gw", 1700, 1700), {"udp gw:1700 AA555A0000000101"}},
           Case{gateway("gw", 1701, 1700), {}},
           Case{gateway("", 1700, 1701), {}},
           Case{gateway("", 1, 1, "http://h/", "put"), {"POST http://h/ AA555A0000000101"}},
           Case{gateway("", 1, 1, "http://h/", "PATCH"), {"POST http://h/ AA555A0000000101"}},
           Case{gateway("", 1, 1, "http://h/"), {"POST http://h/ AA555A0000000101"}},
       }) {
    ::testing::internal::CaptureStdout();
    reload(*ctx, workerConf(c.gw));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(describe(*ctx), c.forwards) << c.gw.toCompact();
  }
}

TEST(WorkerContext, BadGatewayIdKeepsTheOldList) {
  Proxies px;
  auto ctx = newWorkerContext(px.worker, workerConf(gateway()));
  ::testing::internal::CaptureStdout();
  reload(*ctx, workerConf(gateway()));
  Json bad = gateway("other", 1, 2);
  bad.set("gateway_ID", "AA555A000000010");
  EXPECT_THROW(reload(*ctx, workerConf(bad)), ValueError);
  EXPECT_THROW(reload(*ctx, Json::object()), ValueError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(describe(*ctx), (std::vector<std::string>{"udp gw.example:1700 AA555A0000000101"}));
}

TEST(WorkerContext, RefusesABadLorawanConf) {
  Proxies px;
  Json conf = workerConf(gateway());
  conf.at("lorawan_conf").erase("abp");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(newWorkerContext(px.worker, conf), LoraWanSessionManagerError);
  ::testing::internal::GetCapturedStdout();
}

struct DownlinkTest : ::testing::Test {
  Proxies px;
  WorkerContextRef ctx;
  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ctx = newWorkerContext(px.worker, workerConf(gateway()));
    ::testing::internal::GetCapturedStdout();
  }
  Future<void> run(Json req) {
    auto f = send(ctx, DownlinkRequest{std::move(req)});
    EXPECT_TRUE(runLoopUntil([&] { return f.finished(); }));
    return f;
  }
  LoraWanSessionRef session() { return ctx->getSession(parseHexByteArray<4>(kAbpDevAddr)); }
};

TEST_F(DownlinkTest, DefaultsAndTheFrame) {
  ASSERT_TRUE(session());
  session()->fCntDn.value = 5;
  auto f = run(Json::object({{"devAddr", kAbpDevAddr}, {"payload", "cafe"}}));
  f.read();
  ASSERT_TRUE(runLoopUntil([&] { return px.loraSends.size() == 1; }));
  LoraWanPacket pkt = toLoraWanPacket(px.loraSends[0]);
  EXPECT_EQ(pkt.freq, 923200000u);
  EXPECT_EQ(pkt.power, 14);
  EXPECT_EQ(pkt.mode(), PM_LORA);
  EXPECT_TRUE(pkt.lora().invert);
  EXPECT_EQ(pkt.lora().bw, BW_125);
  EXPECT_EQ(pkt.lora().sf, SF_10);
  EXPECT_EQ(pkt.lora().cr, CR_4_5);
  ASSERT_EQ(pkt.payload.size(), 15u);
  EXPECT_EQ(pkt.payload[0], 0x60);
  EXPECT_EQ(toHex(ByteView(pkt.payload).subspan(1, 4)), kAbpDevAddr);
  EXPECT_EQ(pkt.payload[5], 0);   // FCtrl
  EXPECT_EQ(pkt.payload[6], 5);   // FCnt
  EXPECT_EQ(pkt.payload[8], 165);  // FPort
  MacPayload back = parseMacPayload(pkt.payload, *abpSession());
  EXPECT_EQ(toHex(back.frmPayload), "CAFE");
  auto s = abpSession();
  s->fCntDn.value = 5;
  EXPECT_TRUE(verifyMic(back, *s));
  EXPECT_EQ(session()->fCntDn.value, 6u);
}

TEST_F(DownlinkTest, RadioParameterMapping) {
  struct Case {
    int sf, cr;
    SpreadingFactor wantSf;
    CodingRate wantCr;
  };
  for (auto c : {Case{6, 9, SF_7, CR_4_8}, Case{13, 1, SF_12, CR_4_5}, Case{9, 6, SF_9, CR_4_6},
                 Case{11, 7, SF_11, CR_4_7}}) {
    px.loraSends.clear();
    run(Json::object({{"devAddr", kAbpDevAddr}, {"sf", c.sf}, {"cr", c.cr}, {"freq", 922000000}, {"invert", false},
                      {"power", -3}}))
        .read();
    ASSERT_TRUE(runLoopUntil([&] { return px.loraSends.size() == 1; }));
    LoraWanPacket pkt = toLoraWanPacket(px.loraSends[0]);
    EXPECT_EQ(pkt.lora().sf, c.wantSf);
    EXPECT_EQ(pkt.lora().cr, c.wantCr);
    EXPECT_EQ(pkt.freq, 922000000u);
    EXPECT_FALSE(pkt.lora().invert);
    EXPECT_EQ(pkt.power, -3);
    EXPECT_EQ(pkt.payload.size(), 13u);  // empty FRMPayload
  }
}

TEST_F(DownlinkTest, UnknownDeviceSendsNothing) {
  auto f = run(Json::object({{"devAddr", "DEADBEEF"}, {"payload", "odd"}}));
  f.read();
  EXPECT_FALSE(runLoopUntil([&] { return !px.loraSends.empty(); }, std::chrono::milliseconds(50)));
}

TEST_F(DownlinkTest, BadRequestsFailAndLeaveTheCounter) {
  for (const Json& req : {Json::object({{"devAddr", "0403020"}}), Json::object(),
                          Json::object({{"devAddr", kAbpDevAddr}, {"payload", "abc"}}),
                          Json::object({{"devAddr", kAbpDevAddr}, {"payload", "zz"}}),
                          Json::object({{"devAddr", kAbpDevAddr}, {"power", 128}})}) {
    auto f = run(req);
    EXPECT_TRUE(f.failed()) << req.toCompact();
  }
  try {
    run(Json::object({{"devAddr", kAbpDevAddr}, {"payload", "abc"}})).read();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Incorrect hex string len");
  }
  EXPECT_THROW(run(Json::object({{"devAddr", kAbpDevAddr}, {"power", -129}})).read(), RangeError);
  EXPECT_EQ(session()->fCntDn.value, 0u);
  EXPECT_TRUE(px.loraSends.empty());
}

}  // namespace
}  // namespace velmarond
