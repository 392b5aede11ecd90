// What a configuration patch tells the other threads, and how long it may
// wait for them while it holds the change lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morbiq/libsodium.hpp"
#include "support/test_support.hpp"
#include "tanvexo/http_error.hpp"
#include "web/api.hpp"
#include "web/fake_gateway.hpp"
#include "web/route.hpp"

namespace velmarond {
namespace {

using testing::FakeGateway;
using Strings = std::vector<std::string>;

// Every test starts from this file. A patch of "radio_1":{} repeats what is already here, so the
// SX1301_conf section stays equal and the radio is not restarted.
const char* const kConf = R"({"SX1301_conf": {"radio_0": {"enable": true, "type": "SX1257", "freq": 923600000},
  "radio_1": {}}, "gateway_conf": {"gateway_ID": "AA555A0000000000", "http_url": "http://up.example/"},
  "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []}})";

class Patch : public ::testing::Test {
 protected:
  // FakeGateway is one shared instance, so take() first drops messages left by earlier tests and
  // the three flags are reset. Each test gets its own temporary directory for the account store
  // and configuration, and its session comes from a fixed peer address.
  void SetUp() override {
    loadLibsodium();
    gateway.take();
    gateway.setFailReload(false);
    gateway.setHoldReload(false);
    gateway.setHoldRestart(false);
    const std::string dir = testing::makeTempDir();
    ctx = newContext(gateway.web(), dir + "/velmarond.sqlite3", dir + "/global_conf.json");
    HttpRequest request;
    request.peerAddress = "192.0.2.7";
    session = newSession(std::any(ctx), "", request);
    testing::writeFile(ctx->configPath, kConf);
  }
  // Releases a held reload so that a failed test cannot leave the shared gateway stuck for the
  // tests after it.
  void TearDown() override { gateway.setHoldReload(false); }

  Future<Json> patch(const char* input) {
    return fowarderConfig_patch(session, Json::object({{"input", Json::parse(input)}}));
  }
  // Runs the event loop until the future settles; the expectation fails if runLoopUntil gives up
  // first.
  static void finish(const Future<Json>& f) { EXPECT_TRUE(testing::runLoopUntil([&] { return f.finished(); })); }
  // The actions the fakes received, without their payloads.
  Strings actions() {
    Strings out;
    // Keeps each message up to its second space, e.g. "worker reload {...}" becomes "worker
    // reload".
    for (const std::string& m : gateway.take()) out.push_back(m.substr(0, m.find(' ', m.find(' ') + 1)));
    return out;
  }

  FakeGateway& gateway = FakeGateway::instance();
  WebContextRef ctx;
  HttpSessionRef session;
};

TEST_F(Patch, TheRadioRestartsOnlyWhenItsOwnSectionChanged) {
  const Strings workerOnly{"worker reload"};
  const Strings all{"worker reload", "lora reload", "lora restart"};
  struct Case {
    const char* input;
    bool restarted;
  } cases[] = {
      {R"({"gateway_conf":{"http_method":"PUT"}})", false},
      {R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_up":1700,"serv_port_down":1700}})", false},
      {R"({"lorawan_conf":{"region":"EU_863_870"}})", false},
      {R"({"SX1301_conf":{"radio_1":{}}})", false},  // the section as it was
      {"{}", false},
      {R"({"SX1301_conf":{"radio_0":{"rssi_offset":-160}}})", true},
      {R"({"SX1301_conf":{"tx_lut_0":{"rf_power":14}}})", true},
      {R"({"SX1301_conf":{"clksrc":0},"gateway_conf":{"http_method":"POST"}})", true},
  };
  // Each case checks both the reply's radioRestarted flag and the actions sent: a worker reload
  // alone, or that reload followed by a lora reload and a lora restart.
  for (const Case& c : cases) {
    Future<Json> reply = patch(c.input);
    finish(reply);
    ASSERT_FALSE(reply.failed()) << c.input << ": " << errorMessage(reply.error());
    EXPECT_EQ(reply.read(), Json::object({{"output", Json::object({{"radioRestarted", c.restarted}})}})) << c.input;
    EXPECT_EQ(actions(), c.restarted ? all : workerOnly) << c.input;
  }
}

TEST_F(Patch, AWorkerThatNeverAnswersFailsThePatchAndFreesTheLock) {
  // With the reload held, the worker never answers, so the 200 ms limit set here is what ends the
  // patch.
  ctx->settings.changeAskLimitMs = 200;
  gateway.setHoldReload(true);
  Future<Json> stuck = patch(R"({"SX1301_conf":{"clksrc":0}})");
  finish(stuck);
  ASSERT_TRUE(stuck.failed());
  try {
    stuck.read();
  } catch (const HttpException& e) {
    ADD_FAILURE() << "answered as the client's fault: " << e.what();
  } catch (const CatchableError& e) {
    // The error hook answers it 500 with API error 10000, this logged.
    EXPECT_EQ(std::string(e.what()), "worker reload not done within 200 ms");
  }
  // The radio was not told a document the worker may not have.
  EXPECT_EQ(actions(), Strings{"worker reload"});
  // The lock is free: the next change goes through.
  gateway.setHoldReload(false);
  // This patch succeeds only if the failed one released the change lock.
  Future<Json> next = patch(R"({"gateway_conf":{"http_method":"PUT"}})");
  finish(next);
  EXPECT_FALSE(next.failed());
  EXPECT_EQ(actions(), Strings{"worker reload"});
  // The file holds the second patch, so the write after the stuck one went through.
  EXPECT_EQ(Json::parse(testing::readFile(ctx->configPath)).at("gateway_conf").at("http_method"), Json("PUT"));
}

}  // namespace
}  // namespace velmarond
