/*
 * Tests WorkerContext in two parts. The first is reload, which turns a gateway entry into an
 * ordered list of forwards: one UDP forward per port from serv_port_down to serv_port_up, then the
 * HTTP forward when a URL is given. The same part covers how reload and newWorkerContext refuse
 * bad configuration. The second part covers downlinks sent with send(ctx, DownlinkRequest): the
 * frame that reaches the radio, how sf and cr are mapped, which requests fail before sending, and
 * how fCntDn is taken and given back. Proxies records each radio send in loraSends and refuses
 * sends while loraRefuses is set. Standard output is captured around calls that log, either to
 * compare it or to keep it out of the test output.
 */
#include "worker/worker_context.hpp"

#include <gtest/gtest.h>

#include <set>

#include <algorithm>

#include "lorawan/lorawan_session.hpp"
#include "support/test_support.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;

// http_method is set only when a non-null method is passed, so the default exercises a missing
// method. The default ports 1700 and 1700 give a single UDP forward.
Json gateway(Json server = "gw.example", int down = 1700, int up = 1700, Json url = "", Json method = Json()) {
  Json g = Json::object({{"gateway_ID", kGatewayId},
                         {"server_address", std::move(server)},
                         {"serv_port_up", up},
                         {"serv_port_down", down},
                         {"http_url", std::move(url)}});
  if (!method.isNull()) g.set("http_method", std::move(method));
  return g;
}

// Renders each forward as one string so a whole list, order included, can be compared at once. UDP
// forwards show address:port, HTTP forwards show method and URL, and both end with the gateway id
// in hex.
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
  // newWorkerContext leaves the list empty even though the configuration names a gateway; only
  // reload fills it.
  EXPECT_TRUE(ctx->forwards.empty());
  ::testing::internal::CaptureStdout();
  // Ports 1700 to 1702 inclusive give three UDP forwards, with the PUT forward last. Each gets one
  // log line in that same order.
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
  // serv_port_up is the largest int64. The test's name and checks require the loop to stop after
  // port 65535, giving 65536 forwards from 0 and one log line for each.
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
  // A down port above the up port gives no UDP forward, and so does an empty server address. A
  // lower-case "put", "PATCH" and a missing method all end up as POST. Each reload replaces the
  // list, so no case sees the previous case's forwards.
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
  // The first reload sets the list that the two failing reloads must leave untouched.
  reload(*ctx, workerConf(gateway()));
  Json bad = gateway("other", 1, 2);
  // A gateway ID one hex digit short, and then a configuration with no entries at all, must both
  // throw ValueError.
  bad.set("gateway_ID", "AA555A000000010");
  EXPECT_THROW(reload(*ctx, workerConf(bad)), ValueError);
  EXPECT_THROW(reload(*ctx, Json::object()), ValueError);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(describe(*ctx), (std::vector<std::string>{"udp gw.example:1700 AA555A0000000101"}));
}

TEST(WorkerContext, RefusesABadLorawanConf) {
  Proxies px;
  Json conf = workerConf(gateway());
  // Without the abp entry the session manager refuses the configuration, and newWorkerContext
  // passes its error on.
  conf.at("lorawan_conf").erase("abp");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(newWorkerContext(px.worker, conf), LoraWanSessionManagerError);
  ::testing::internal::GetCapturedStdout();
}

// run waits on the event loop until the send finishes, failing the test if it never does, and
// returns the future so the caller can read its value or its failure.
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
  // Looks the session up afresh on each call instead of keeping a reference.
  LoraWanSessionRef session() { return ctx->getSession(parseHexByteArray<4>(kAbpDevAddr)); }
};

TEST_F(DownlinkTest, DefaultsAndTheFrame) {
  ASSERT_TRUE(session());
  // The frame must carry counter 5, after which the session holds 6.
  session()->fCntDn = 5;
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
  // 15 bytes: MHDR 1 + DevAddr 4 + FCtrl 1 + FCnt 2 + FPort 1 + two payload bytes + MIC 4.
  ASSERT_EQ(pkt.payload.size(), 15u);
  // 0x60 is the LoRaWAN MHDR of an unconfirmed data down frame.
  EXPECT_EQ(pkt.payload[0], 0x60);
  EXPECT_EQ(toHex(ByteView(pkt.payload).subspan(1, 4)), kAbpDevAddr);
  EXPECT_EQ(pkt.payload[5], 0);   // FCtrl
  EXPECT_EQ(pkt.payload[6], 5);   // FCnt
  EXPECT_EQ(pkt.payload[8], 165);  // FPort
  // A fresh abpSession decrypts the payload. The MIC is checked against a copy with fCntDn put
  // back to 5, because the live session has already moved on to 6.
  MacPayload back = parseMacPayload(pkt.payload, *abpSession());
  EXPECT_EQ(toHex(back.frmPayload), "CAFE");
  auto s = abpSession();
  s->fCntDn = 5;
  EXPECT_TRUE(verifyMic(back, *s));
  EXPECT_EQ(session()->fCntDn, 6u);
}

TEST_F(DownlinkTest, RadioParameterMapping) {
  struct Case {
    int sf, cr;
    SpreadingFactor wantSf;
    CodingRate wantCr;
  };
  // Values outside the range are clamped: sf 6 and 13 become SF_7 and SF_12, and cr 9 and 1 become
  // 4/8 and 4/5. cr 6 and 7 map directly to 4/6 and 4/7.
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
    // 13 bytes is the 15 of the default frame minus its two payload bytes. FPort is still present.
    EXPECT_EQ(pkt.payload.size(), 13u);  // empty FRMPayload
  }
}

// Requests the worker cannot carry out fail before anything is sent, and
// leave the counter where it was.
TEST_F(DownlinkTest, RequestsThatCannotBeCarriedOutFail) {
  // 243 payload bytes plus 13 bytes of framing make 256, one over the limit; 242 makes exactly
  // 255.
  Json big = Json(std::string(2 * 243, 'A'));  // 243 bytes: a 256-byte frame
  Json fits = Json(std::string(2 * 242, 'A'));
  struct Case {
    Json req;
    const char* message;
  };
  const auto with = [](const char* key, Json v) {
    Json r = Json::object({{"devAddr", kAbpDevAddr}});
    r.set(key, std::move(v));
    return r;
  };
  // Cases with a null message only need to fail. The others must fail with exactly that text. The
  // band and gain-table checks come after the integer range checks on freq and power.
  const Case cases[] = {
      {Json::object({{"devAddr", "DEADBEEF"}, {"payload", "odd"}}), "No session for DevAddr DEADBEEF"},
      {Json::object({{"devAddr", "0403020"}}), nullptr},
      {Json::object(), nullptr},
      {with("payload", "abc"), "Incorrect hex string len"},
      {with("payload", "zz"), nullptr},
      {with("payload", big), "Frame of 256 bytes exceeds 255"},
      {with("freq", -1), "freq out of range: -1"},
      {with("freq", int64_t{4294967296}), "freq out of range: 4294967296"},
      {with("freq", int64_t{4294967296} + 868100000), "freq out of range: 5163067296"},
      {with("freq", "868100000"), "freq must be an integer"},
      {with("freq", 868.1e6), "freq must be an integer"},
      {with("power", 128), "power out of range: 128"},
      {with("power", -129), "power out of range: -129"},
      {with("power", "14"), "power must be an integer"},
      {with("freq", 868100000), "Frequency 868100000 Hz is outside the AS_923_925 band (915000000-928000000 Hz)"},
      {with("freq", 914999999), "Frequency 914999999 Hz is outside the AS_923_925 band (915000000-928000000 Hz)"},
      {with("freq", 928000001), "Frequency 928000001 Hz is outside the AS_923_925 band (915000000-928000000 Hz)"},
      {with("power", 28), "Power 28 dBm is above the gain table's highest entry (27 dBm)"},
      {with("power", 100), "Power 100 dBm is above the gain table's highest entry (27 dBm)"},
      {with("sf", "7"), "sf must be an integer"},
      {with("cr", true), "cr must be an integer"},
      {with("invert", 1), "invert must be true or false"},
  };
  for (const Case& c : cases) {
    auto f = run(c.req);
    ASSERT_TRUE(f.failed()) << c.req.toCompact();
    if (c.message) {
      try {
        // Only failed futures get here, so read throws and the catch compares its message.
        f.read();
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // None of the refused requests used up a downlink counter, and nothing reached the radio within
  // 50 ms.
  EXPECT_EQ(session()->fCntDn, 0u);
  EXPECT_FALSE(runLoopUntil([&] { return !px.loraSends.empty(); }, std::chrono::milliseconds(50)));

  // The edges themselves are carried out.
  for (const Json& req : {with("payload", fits), with("freq", 915000000), with("freq", 928000000),
                          with("power", -128), with("power", 27), with("freq", Json())}) {
    auto f = run(req);
    EXPECT_FALSE(f.failed()) << req.toCompact();
  }
  ASSERT_TRUE(runLoopUntil([&] { return px.loraSends.size() == 6; }));
  EXPECT_EQ(toLoraWanPacket(px.loraSends[0]).payload.size(), 255u);
  // Index 2 is the 928000000 request because the sends keep the order of the loop.
  EXPECT_EQ(toLoraWanPacket(px.loraSends[2]).freq, 928000000u);
  EXPECT_EQ(session()->fCntDn, 6u);
}

// Downlinks served at once each take a counter of their own, before any of
// them waits for the radio; a refused frame gives its counter back only when
// no later frame has taken the next one.
TEST_F(DownlinkTest, ConcurrentDownlinksTakeDistinctCounters) {
  std::vector<Future<void>> sends;
  // All eight are started before the loop runs, yet fCntDn is already 8: each request takes its
  // counter when the call is made.
  for (int i = 0; i < 8; ++i)
    sends.push_back(send(ctx, DownlinkRequest{Json::object({{"devAddr", kAbpDevAddr}, {"payload", "01"}})}));
  EXPECT_EQ(session()->fCntDn, 8u);
  ASSERT_TRUE(runLoopUntil([&] { return px.loraSends.size() == 8; }));
  std::set<uint32_t> counters;
  for (const Json& j : px.loraSends) {
    const Bytes frame = toLoraWanPacket(j).payload;
    // FCnt is read little-endian from bytes 6 and 7 of the frame.
    counters.insert(uint32_t{frame[6]} | (uint32_t{frame[7]} << 8));
  }
  EXPECT_EQ(counters, (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  px.loraRefuses = true;
  auto alone = run(Json::object({{"devAddr", kAbpDevAddr}}));
  EXPECT_TRUE(alone.failed());
  // A lone refused downlink had nothing taken after it, so its counter 8 is given back.
  EXPECT_EQ(session()->fCntDn, 8u) << "nothing went on air: the counter is used again";
  auto a = send(ctx, DownlinkRequest{Json::object({{"devAddr", kAbpDevAddr}})});
  // a takes 8 and b takes 9. a's counter cannot come back because 9 above it was taken, so fCntDn
  // ends at 9 rather than 8.
  auto b = send(ctx, DownlinkRequest{Json::object({{"devAddr", kAbpDevAddr}})});
  ASSERT_TRUE(runLoopUntil([&] { return a.finished() && b.finished(); }));
  EXPECT_TRUE(a.failed());
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(session()->fCntDn, 9u) << "the first refused counter lies below one that was taken";
}

}  // namespace
}  // namespace velmarond
