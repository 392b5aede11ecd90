// The fixture of the JSON API's route tests: a web context on a fake
// gateway with the initial account, a configuration it can run with and a
// request from one address.
#pragma once

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "lorawan/test_helpers.hpp"
#include "morbiq/blake2.hpp"
#include "morbiq/chachapoly.hpp"
#include "morbiq/libsodium.hpp"
#include "morbiq/pwhash.hpp"
#include "support/test_support.hpp"
#include "tanvexo/http_error.hpp"
#include "web/api.hpp"
#include "web/auth.hpp"
#include "web/config_check.hpp"
#include "web/fake_gateway.hpp"

#include "web/route.hpp"

namespace velmarond {

// A configuration the gateway can run with.
const char* const kRunnableConf = R"({"SX1301_conf": {"radio_0": {"enable": true, "type": "SX1257", "freq": 923600000}, "radio_1": {}},
  "gateway_conf": {"gateway_ID": "AA555A0000000000", "http_url": "http://u/"},
  "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []}})";

class Routes : public ::testing::Test {
 protected:
  // The fake gateway is one object shared by every test, so its sessions, reload failure and
  // restart hold are reset here; otherwise a setting made in one test would carry into the next.
  // The cheapest hash cost keeps each password check in the tests short.
  void SetUp() override {
    loadLibsodium();
    setPasswordHashCost(kCheapestPasswordHashCost);
    gateway.take();
    gateway.setSessions(Json::array());
    gateway.setFailReload(false);
    gateway.setHoldRestart(false);
    dir = testing::makeTempDir();
    ctx = newContext(gateway.web(), dir + "/velmarond.sqlite3", dir + "/global_conf.json",
                     WebSettings{"admin", "plumx"});
    // The context must be initialised before any session is made from it.
    init(*ctx);
    session = sessionFrom("192.0.2.7");
    testing::writeFile(ctx->configPath, kRunnableConf);
  }

  // The request carries only a peer address. This lets a test act from another address than the
  // fixture's own session, and the session reaches this test's context through the std::any.
  HttpSessionRef sessionFrom(const std::string& address) {
    HttpRequest request;
    request.peerAddress = address;
    return newSession(std::any(ctx), "", request);
  }

  // If the loop gives up, EXPECT_TRUE records a failure but the future is still read.
  static Json wait(Future<Json> f) {
    EXPECT_TRUE(testing::runLoopUntil([&] { return f.finished(); }));
    return f.read();
  }

  // "<httpCode>/<code>" of the HttpException that running fn raises.
  template <class F>
  static std::string httpError(F&& fn) {
    try {
      fn();
    } catch (const HttpException& e) {
      // The code is cast to int so that the enum prints as a number: a 403 with code 23009 gives
      // "403/23009".
      return std::to_string(e.httpCode) + "/" + std::to_string(static_cast<int>(e.code));
    } catch (const std::exception& e) {
      // Other exceptions are returned as text instead of thrown, so a string comparison in the
      // test shows them.
      return std::string("other: ") + e.what();
    }
    return "no error";
  }

  // A null session means the fixture's own session. The call waits for the reply through wait.
  Json login(const std::string& user, const std::string& password, HttpSessionRef from = nullptr) {
    return wait(login_password(from ? from : session, Json::object({{"username", user}, {"password", password}})));
  }

  // This is a process-wide singleton, which is why SetUp resets the state that each test can
  // change.
  testing::FakeGateway& gateway = testing::FakeGateway::instance();
  std::string dir;
  WebContextRef ctx;
  HttpSessionRef session;
};

}  // namespace velmarond
