#include "web/route.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "morbiq/chachapoly.hpp"
#include "morbiq/libsodium.hpp"
#include "support/test_support.hpp"
#include "tanvexo/http_error.hpp"
#include "web/api.hpp"
#include "web/auth.hpp"
#include "web/fake_gateway.hpp"

namespace velmarond {
namespace {

using testing::FakeGateway;
using testing::readFile;
using testing::writeFile;
using Strings = std::vector<std::string>;

const char* const kConf = R"({"SX1301_conf": {}, "gateway_conf": {"gateway_ID": "AA555A0000000000", "http_url": "u"}})";

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    loadLibsodium();
    gateway.take();
    gateway.setSessions(Json::array());
    gateway.setFailReload(false);
    dir = testing::makeTempDir();
    ctx = newContext(gateway.web(), dir + "/velmarond.sqlite3", dir + "/global_conf.json",
                     WebSettings{"admin", "plumx"});
    init(*ctx);
    session = newSession(std::any(ctx), "", HttpRequest{});
    writeFile(ctx->configPath, kConf);
  }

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
      return std::to_string(e.httpCode) + "/" + std::to_string(static_cast<int>(e.code));
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "no error";
  }

  Json login(const std::string& user, const std::string& password) {
    return wait(login_password(session, Json::object({{"username", user}, {"password", password}})));
  }

  FakeGateway& gateway = FakeGateway::instance();
  std::string dir;
  WebContextRef ctx;
  HttpSessionRef session;
};

TEST_F(Routes, LoginGivesATokenNamingTheUser) {
  Json reply = login("admin", "plumx");
  const Json& token = reply.at("output").at("auth");
  ASSERT_TRUE(token.isString());
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_EQ(decodeAuthToken(ctx->tokenKey, token.asString()), Json::object({{"username", "admin"}}));
  EXPECT_NO_THROW(checkAuthToken(*ctx, Json::object({{"auth", token}})));
}

TEST_F(Routes, LoginFailures) {
  EXPECT_THROW(login("root", "plumx"), UserNotFoundError);
  EXPECT_EQ(httpError([&] { login("admin", "wrong"); }), "403/23009");
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"password":"plumx"})", "400/21031"},
      {R"({"username":"admin"})", "400/21031"},
      {R"({"input":{"username":"admin","password":"plumx"}})", "400/21031"},
      {R"({"username":"admin","password":5})", "400/23001"},
      {R"({"username":null,"password":"plumx"})", "400/23001"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(httpError([&] { wait(login_password(session, Json::parse(c.body))); }), c.error) << c.body;
}

TEST_F(Routes, TokenCheckFailures) {
  Buffer otherKey = genChachapolyKey();
  std::string foreign = encodeAuthToken(otherKey, Json::object({{"username", "admin"}}));
  std::string noUser = encodeAuthToken(ctx->tokenKey, Json::object({{"user", "admin"}}));
  std::string notObject = encodeAuthToken(ctx->tokenKey, Json::array());
  struct Case {
    Json body;
    const char* error;
  } cases[] = {
      {Json::object(), "400/21031"},
      {Json::object({{"auth", 12}}), "400/23001"},
      {Json::object({{"auth", ""}}), "403/23010"},
      {Json::object({{"auth", "AAAAAAAAAAAAAAAA"}}), "403/23010"},
      {Json::object({{"auth", "abcde"}}), "403/28002"},
      {Json::object({{"auth", foreign}}), "403/23010"},
      {Json::object({{"auth", noUser}}), "403/28002"},
      {Json::object({{"auth", notObject}}), "403/28002"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(httpError([&] { checkAuthToken(*ctx, c.body); }), c.error) << c.body.toCompact();
}

TEST_F(Routes, PasswordUpdate) {
  std::string before = login("admin", "plumx").at("output").at("auth").asString();
  Json body = Json::parse(R"({"input":{"currentPassword":"plumx","newPassword":"n3w"}})");
  EXPECT_EQ(wait(password_update(session, body)).toCompact(), R"({"output":{}})");
  EXPECT_NO_THROW(login("admin", "n3w"));
  EXPECT_EQ(httpError([&] { login("admin", "plumx"); }), "403/23009");
  EXPECT_NO_THROW(checkAuthToken(*ctx, Json::object({{"auth", before}})));

  for (const char* bad : {R"({})", R"({"input":7})", R"({"input":{"currentPassword":"plumx","newPassword":"x"}})",
                          R"({"input":{"currentPassword":1,"newPassword":"x"}})"})
    EXPECT_EQ(httpError([&] { wait(password_update(session, Json::parse(bad))); }), "400/24004") << bad;
  EXPECT_NO_THROW(login("admin", "n3w"));
}

TEST_F(Routes, PasswordUpdateChangesTheInitialAccountOnly) {
  createAccount(ctx->db.get(), "other", "pw");
  wait(password_update(session, Json::parse(R"({"input":{"currentPassword":"plumx","newPassword":"z"}})")));
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "other", "pw"));
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", "z"));
}

TEST_F(Routes, ConfigGetReturnsTheFile) {
  EXPECT_EQ(wait(fowarderConfig_get(session, Json::object())), Json::object({{"output", Json::parse(kConf)}}));
  writeFile(ctx->configPath, "not json");
  EXPECT_THROW(wait(fowarderConfig_get(session, Json::object())), JsonParsingError);
}

TEST_F(Routes, ConfigPatchRewritesThenReloadsAndRestarts) {
  Json reply = wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":""}}})")));
  EXPECT_EQ(reply.toCompact(), R"({"output":{}})");
  Json merged = Json::parse(R"({"SX1301_conf":{},"gateway_conf":{"gateway_ID":"AA555A0000000000","http_url":""}})");
  EXPECT_EQ(Json::parse(readFile(ctx->configPath)), merged);
  EXPECT_EQ(readFile(ctx->configPath), merged.toPretty());
  EXPECT_EQ(gateway.take(), (Strings{"worker reload " + merged.toCompact(), "lora reload " + merged.toCompact(),
                                     "lora restart null"}));
}

TEST_F(Routes, ConfigPatchRefusalsTouchNothing) {
  for (const char* body : {R"({"input":7})", R"({"input":"x"})", R"({"input":[1]})", R"({"input":null})",
                           R"({"input":{"gateway_conf":{"gateway_ID":"AA55"}}})"}) {
    EXPECT_EQ(httpError([&] { wait(fowarderConfig_patch(session, Json::parse(body))); }), "400/23001") << body;
  }
  EXPECT_THROW(wait(fowarderConfig_patch(session, Json::object())), KeyError);
  EXPECT_EQ(readFile(ctx->configPath), kConf);
  EXPECT_TRUE(gateway.take().empty());
}

TEST_F(Routes, ConfigPatchStopsWhenTheWorkerFails) {
  gateway.setFailReload(true);
  EXPECT_THROW(wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"x":1}})"))), ResponseError);
  EXPECT_EQ(Json::parse(readFile(ctx->configPath)).at("x"), Json(1));
  Strings seen = gateway.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, 14), "worker reload ");
}

TEST_F(Routes, SessionList) {
  EXPECT_EQ(wait(loraSession_list(session, Json::object())).toCompact(), R"({"output":{"items":[]}})");
  Json sessions = Json::parse(R"([{"netId":"000001","devAddr":"01020304","fCntUp":3,"fCntDn":1}])");
  gateway.setSessions(sessions);
  EXPECT_EQ(wait(loraSession_list(session, Json::object())), Json::object({{"output", Json::object({{"items", sessions}})}}));
}

TEST_F(Routes, SessionDelete) {
  const std::string unknown = R"({"error":{"code":22000,"message":"Unknown"}})";
  for (const char* body : {R"({})", R"({"input":{"devAddr":"0102030"}})", R"({"input":{"devAddr":"0102030G"}})",
                           R"({"input":{"devAddr":16909060}})", R"({"input":{"devAddr":"010203040"}})"})
    EXPECT_EQ(wait(loraSession_delete(session, Json::parse(body))).toCompact(), unknown) << body;
  EXPECT_TRUE(gateway.take().empty());
  EXPECT_EQ(wait(loraSession_delete(session, Json::parse(R"({"input":{"devAddr":"0a0B0c0D","x":1}})"))).toCompact(),
            R"({"output":{}})");
  EXPECT_EQ(gateway.take(), Strings{R"(worker deleteSession {"devAddr":"0a0B0c0D"})"});
}

TEST_F(Routes, SendPacket) {
  const std::string unknown = R"({"error":{"code":22000,"message":"Unknown"}})";
  for (const char* body : {R"({})", R"({"input":null})", R"({"input":{"payload":"00"}})", R"({"input":{"devAddr":"123"}})"})
    EXPECT_EQ(wait(lora_send(session, Json::parse(body))).toCompact(), unknown) << body;
  EXPECT_TRUE(gateway.take().empty());

  Json input = Json::parse(R"({"devAddr":"01020304","payload":"ABCD","sf":12})");
  EXPECT_EQ(wait(lora_send(session, Json::object({{"input", input}}))).toCompact(), R"({"output":{}})");
  EXPECT_EQ(gateway.take(), Strings{"worker sendpkt " + input.toCompact()});

  Json failing = Json::object({{"input", Json::object({{"devAddr", FakeGateway::kSendFails}})}});
  EXPECT_EQ(wait(lora_send(session, failing)).toCompact(), unknown);
}

TEST_F(Routes, SessionAdd) {
  Json accepted = Json::object({{"devAddr", FakeGateway::kAddable}, {"netId", "000001"}});
  EXPECT_EQ(wait(loraSession_add(session, Json::object({{"input", accepted}}))).toCompact(), R"({"output":{}})");
  EXPECT_EQ(gateway.take(), Strings{"worker addSession " + accepted.toCompact()});
  const std::string invalid = R"({"error":{"code":23001,"message":"Invalid format"}})";
  EXPECT_EQ(wait(loraSession_add(session, Json::parse(R"({"input":{"devAddr":"0A0B0C0D"}})"))).toCompact(), invalid);
  EXPECT_EQ(wait(loraSession_add(session, Json::object())).toCompact(), invalid);
  EXPECT_EQ(gateway.take().back(), "worker addSession null");
}

// A systemctl stand-in first on PATH that logs its arguments and fails
// for the verb named in FAIL_VERB.
class Sshd : public Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    logPath = dir + "/systemctl.log";
    writeFile(bin + "/systemctl", "#!/bin/sh\necho \"$@\" >> '" + logPath +
                                      "'\n[ \"$1\" = \"$FAIL_VERB\" ] && exit 4\nexit 0\n");
    chmod((bin + "/systemctl").c_str(), 0755);
    oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("FAIL_VERB");
  }
  std::string logPath, oldPath;
};

TEST_F(Sshd, StartAndStopRunTheirTwoCommands) {
  EXPECT_EQ(wait(sshd_start(session, Json::object())).toCompact(), R"({"output":{}})");
  EXPECT_EQ(wait(sshd_stop(session, Json::object())).toCompact(), R"({"output":{}})");
  EXPECT_EQ(readFile(logPath), "start ssh\nenable ssh\nstop ssh\ndisable ssh\n");
}

TEST_F(Sshd, AFailedFirstCommandStopsTheRoute) {
  setenv("FAIL_VERB", "stop", 1);
  try {
    wait(sshd_stop(session, Json::object()));
    FAIL() << "no error";
  } catch (const ExecError& e) {
    EXPECT_EQ(e.command, "systemctl stop ssh");
    EXPECT_EQ(e.exitCode, 4);
  }
  EXPECT_EQ(readFile(logPath), "stop ssh\n");
}

}  // namespace
}  // namespace velmarond
