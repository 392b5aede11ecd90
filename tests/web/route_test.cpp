/*
 * Tests the web routes on the Routes fixture: login and token checks, stored-password upgrades, a
 * closed account store, and the forwarder configuration routes, which merge, validate and rewrite
 * the file and then reload the worker and radio. They also test the LoRa session and send routes,
 * which forward requests to the gateway fake. The fixture provides ctx, session, dir, gateway and
 * kRunnableConf. Tests call gateway.take() to read and drain the messages the fake recorded, and
 * it also serves to drop old ones before the next step. HeldPort occupies TCP ports so the patch
 * checks meet ports that are busy or free.
 */
#include "web/route.hpp"

#include "web/routes_fixture.hpp"

namespace velmarond {
namespace {

using testing::FakeGateway;
using testing::readFile;
using testing::writeFile;
using Strings = std::vector<std::string>;

// reply.size() of 1 means the reply has no member besides "output". The token, opened with the
// context's key, holds exactly {"username":"admin"}.
TEST_F(Routes, LoginGivesATokenNamingTheUser) {
  Json reply = login("admin", "plumx");
  const Json& token = reply.at("output").at("auth");
  ASSERT_TRUE(token.isString());
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_EQ(decodeAuthToken(ctx->tokenKey, token.asString()), Json::object({{"username", "admin"}}));
  EXPECT_NO_THROW(checkAuthToken(*ctx, Json::object({{"auth", token}})));
}

// An unknown user name raises UserNotFoundError, not an HTTP error. The cases show that username
// and password are read at the top level: nested under "input" they count as missing (21031),
// while present but non-text they give 23001.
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

// Tokens sealed with another key, an empty text and a well-formed random text all give 23010.
// "abcde", a sealed object without "username" and a sealed array give 28002.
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

// This plants the older form of stored password, a hex blake2b digest with a hex salt, in the
// account row.
TEST_F(Routes, LoginReplacesADigestOfTheOlderForm) {
  Buffer salt = genBlake2bSalt();
  const std::string legacy = hex(blake2b(newBuffer(std::string("plumx")), salt));
  dbExecute(ctx->db.get(), "update account set password_hash = ?, password_salt = ?", {legacy, hex(salt)});
  // A wrong password leaves the old digest in place.
  EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_EQ(getAccount(ctx->db.get(), "admin").passwordHash, legacy);

  // A right password rewrites the row: the hash passes isPasswordHash and the salt becomes empty.
  // Later logins work against the new form, and wrong passwords are still refused.
  EXPECT_NO_THROW(login("admin", "plumx"));
  Account upgraded = getAccount(ctx->db.get(), "admin");
  EXPECT_TRUE(isPasswordHash(upgraded.passwordHash)) << upgraded.passwordHash;
  EXPECT_EQ(upgraded.passwordSalt, "");
  EXPECT_NO_THROW(login("admin", "plumx"));
  EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
}

// With the store closed, the reason stored in dbFailure is carried into the DatabaseError message.
TEST_F(Routes, RequestsNeedingTheAccountStoreFailWhileItIsClosed) {
  ctx->db.reset();
  ctx->dbFailure = "database or disk is full";
  EXPECT_EQ(testing::errorOf<DatabaseError>([&] { login("admin", "plumx"); }),
            "account store unavailable: database or disk is full");
  EXPECT_THROW(wait(password_update(session, Json::parse(R"({"input":{"currentPassword":"plumx","newPassword":"x"}})"))),
               DatabaseError);
  // Routes that need no accounts go on.
  EXPECT_EQ(wait(loraSession_list(session, Json::object())).toCompact(), R"({"output":{"items":[]}})");
}

TEST_F(Routes, ConfigGetReturnsTheFile) {
  // The reply is the file parsed under "output"; when the file is not JSON, the route throws
  // JsonParsingError instead.
  EXPECT_EQ(wait(fowarderConfig_get(session, Json::object())), Json::object({{"output", Json::parse(kRunnableConf)}}));
  writeFile(ctx->configPath, "not json");
  EXPECT_THROW(wait(fowarderConfig_get(session, Json::object())), JsonParsingError);
}

TEST_F(Routes, ConfigPatchRewritesThenReloadsAndRestarts) {
  Json reply = wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"SX1301_conf":{"clksrc":0}}})")));
  EXPECT_EQ(reply.toCompact(), R"({"output":{"radioRestarted":true}})");
  // The expected document is built by copying SX1301_conf, setting clksrc in the copy and putting
  // it back.
  Json merged = Json::parse(kRunnableConf);
  Json radio = merged.at("SX1301_conf");
  radio.set("clksrc", 0);
  merged.erase("SX1301_conf");
  merged.set("SX1301_conf", radio);
  EXPECT_EQ(Json::parse(readFile(ctx->configPath)), merged);
  // The file is compared both as JSON and as exact text, so the rewrite must use toPretty's
  // layout.
  EXPECT_EQ(readFile(ctx->configPath), merged.toPretty());
  // Order matters: worker reload first, then lora reload, then lora restart. Both reloads carry
  // the merged document in compact form.
  EXPECT_EQ(gateway.take(), (Strings{"worker reload " + merged.toCompact(), "lora reload " + merged.toCompact(),
                                     "lora restart null"}));
}

TEST_F(Routes, ConcurrentPatchesAreAllKept) {
  // The first waits for its name look-up; the second, sent meanwhile, must
  // not be read, merged and written between the first one's reading and
  // writing of the file.
  Future<Json> first = fowarderConfig_patch(session, Json::parse(
      R"({"input":{"gateway_conf":{"server_address":"localhost","serv_port_up":1700,"serv_port_down":1700}}})"));
  // Started before the first has finished, so both patches are in flight at once.
  Future<Json> second = fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://b/"}}})"));
  EXPECT_EQ(wait(first).toCompact(), R"({"output":{"radioRestarted":false}})");
  EXPECT_EQ(wait(second).toCompact(), R"({"output":{"radioRestarted":false}})");
  Json gw = Json::parse(readFile(ctx->configPath)).at("gateway_conf");
  EXPECT_EQ(gw.at("server_address"), Json("localhost"));
  EXPECT_EQ(gw.at("http_url"), Json("http://b/"));
  // Each reload carried the file as it was after its own patch; the radio's
  // section stayed as it was.
  Strings seen = gateway.take();
  // Neither patch touches SX1301_conf, so only two worker reloads are sent.
  ASSERT_EQ(seen.size(), 2u);
  for (const char* reload : {"worker reload "}) {
    Strings bodies;
    for (const std::string& m : seen)
      if (m.starts_with(reload)) bodies.push_back(m.substr(std::string_view(reload).size()));
    ASSERT_EQ(bodies.size(), 2u) << reload;
    // The first reload has the first change only, and the second has both, so the second patch
    // read the file after the first patch wrote it.
    EXPECT_NE(bodies[0].find(R"("server_address":"localhost")"), std::string::npos) << reload;
    EXPECT_EQ(bodies[0].find(R"("http_url":"http://b/")"), std::string::npos) << reload;
    EXPECT_NE(bodies[1].find(R"("server_address":"localhost")"), std::string::npos) << reload;
    EXPECT_NE(bodies[1].find(R"("http_url":"http://b/")"), std::string::npos) << reload;
  }
}

TEST_F(Routes, ARadioThatDoesNotRestartHoldsUpNoOtherChange) {
  // The restart is held, so the patch never finishes. The loop waits for its three messages, the
  // last being the restart.
  gateway.setHoldRestart(true);
  Future<Json> stuck = fowarderConfig_patch(
      session, Json::parse(R"({"input":{"SX1301_conf":{"clksrc":0},"gateway_conf":{"http_url":"http://a/"}}})"));
  Strings seen;
  ASSERT_TRUE(testing::runLoopUntil([&] {
    for (std::string& m : gateway.take()) seen.push_back(std::move(m));
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen.back(), "lora restart null");
  EXPECT_FALSE(stuck.finished());
  // The file has the first patch; the next change goes ahead.
  wait(password_update(session, Json::parse(R"({"input":{"currentPassword":"plumx","newPassword":"z"}})")));
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", "z"));
  gateway.setHoldRestart(false);
  // After the release, a later patch keeps the earlier http_url and adds http_method.
  EXPECT_EQ(wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_method":"PUT"}}})"))).toCompact(),
            R"({"output":{"radioRestarted":false}})");
  Json gw = Json::parse(readFile(ctx->configPath)).at("gateway_conf");
  EXPECT_EQ(gw.at("http_url"), Json("http://a/"));
  EXPECT_EQ(gw.at("http_method"), Json("PUT"));
}

TEST_F(Routes, ConfigPatchRefusalsTouchNothing) {
  // Non-object input and a too-short gateway_ID are HTTP 400/23001. A body with no "input" at all
  // throws KeyError instead.
  for (const char* body : {R"({"input":7})", R"({"input":"x"})", R"({"input":[1]})", R"({"input":null})",
                           R"({"input":{"gateway_conf":{"gateway_ID":"AA55"}}})"}) {
    EXPECT_EQ(httpError([&] { wait(fowarderConfig_patch(session, Json::parse(body))); }), "400/23001") << body;
  }
  EXPECT_THROW(wait(fowarderConfig_patch(session, Json::object())), KeyError);
  // After every refusal the file is byte-for-byte unchanged and the gateway received nothing.
  EXPECT_EQ(readFile(ctx->configPath), kRunnableConf);
  EXPECT_TRUE(gateway.take().empty());
}

// A free TCP port of address (127.0.0.1 unless said) and, while held, one
// that is taken; port 0: any free one. With mayFail, a port that cannot be
// had is no test failure: held() tells.
class HeldPort {
 public:
  // Binds and listens, so the port is really taken. getsockname then reads back the bound port,
  // which is how port 0 yields the one the kernel chose.
  explicit HeldPort(const char* address = "127.0.0.1", int port = 0, bool mayFail = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As a listening program binds, so that connections of earlier tests
    // still closing on the port are no hindrance.
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // held_ records whether bind succeeded. Without mayFail, a failed bind is also a test failure.
    held_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!mayFail) {
      EXPECT_TRUE(held_) << address << ":" << port;
    }
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port again.
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }
  bool held() const { return held_; }

 private:
  int fd_;
  int port_;
  bool held_ = false;
};

TEST_F(Routes, ConfigPatchesTheGatewayCouldNotRunWithAreRefusedNamingTheMember) {
  HeldPort taken;
  struct Case {
    std::string patch;
    std::string message;
  } cases[] = {
      {R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_up":"1700","serv_port_down":1700}})",
       "gateway_conf.serv_port_up must be an integer from 1 to 65535"},
      {R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_up":1700,"serv_port_down":"1700"}})",
       "gateway_conf.serv_port_down must be an integer from 1 to 65535"},
      {R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_up":1700}})",
       "gateway_conf.serv_port_down must be an integer from 1 to 65535"},
      {R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_up":70000,"serv_port_down":1}})",
       "gateway_conf.serv_port_up must be an integer from 1 to 65535"},
      {R"({"gateway_conf":{"server_address":"127.0.0.1","serv_port_up":1700,"serv_port_down":1701}})",
       "gateway_conf.serv_port_down must be at most serv_port_up"},
      {R"({"gateway_conf":{"server_address":7}})", "gateway_conf.server_address must be a text"},
      {R"({"gateway_conf":{"server_address":"no-such-host.invalid","serv_port_up":1,"serv_port_down":1}})",
       "gateway_conf.server_address must be an IP address or a host name that resolves"},
      {R"({"gateway_conf":{"gateway_ID":"AA555A000000000"}})", "gateway_conf.gateway_ID must be 16 hex digits"},
      {R"({"gateway_conf":{"http_url":false}})", "gateway_conf.http_url must be a text"},
      {R"({"gateway_conf":{"http_method":1}})", "gateway_conf.http_method must be a text"},
      {R"({"gateway_conf":{"listen":"8.8.8.8"}})", "gateway_conf.listen must be an address of this host"},
      {R"({"gateway_conf":{"listen":"192.0.2.1"}})", "gateway_conf.listen must be an address of this host"},
      {R"({"gateway_conf":{"listen":"1.2.3.4.5"}})", R"(gateway_conf.listen must be an IP address or "localhost")"},
      {R"({"gateway_conf":{"listen":"not an address"}})", R"(gateway_conf.listen must be an IP address or "localhost")"},
      {R"({"gateway_conf":{"port":"8080"}})", "gateway_conf.port must be an integer from 1 to 65535"},
      {R"({"gateway_conf":{"port":0}})", "gateway_conf.port must be an integer from 1 to 65535"},
      {R"({"gateway_conf":{"listen":"127.0.0.1","port":)" + std::to_string(taken.port()) + "}}",
       "gateway_conf.port must be a port that can be bound on 127.0.0.1"},
      {R"({"gateway_conf":7})", "gateway_conf must be an object"},
      {R"({"SX1301_conf":{"BCM_PIN":1099511627776}})", "SX1301_conf.BCM_PIN must be an integer from 0 to 2047"},
      {R"({"SX1301_conf":{"BCM_PIN":"17"}})", "SX1301_conf.BCM_PIN must be an integer from 0 to 2047"},
      {R"({"SX1301_conf":{"radio_0":{"freq":"abc"}}})", "SX1301_conf.radio_0.freq must be an integer from 0 to 2147483647"},
      {R"({"SX1301_conf":{"radio_0":{"type":"sx1257"}}})", R"(SX1301_conf.radio_0.type must be "SX1255" or "SX1257")"},
      {R"({"SX1301_conf":{"radio_0":{"enable":"yes"}}})", "SX1301_conf.radio_0.enable must be true or false"},
      {R"({"SX1301_conf":{"radio_0":{"rssi_offset":"-166"}}})", "SX1301_conf.radio_0.rssi_offset must be a number"},
      {R"({"SX1301_conf":{"radio_1":null}})", "SX1301_conf.radio_1 must be an object"},
      {R"({"SX1301_conf":{"clksrc":257}})", "SX1301_conf.clksrc must be an integer from 0 to 255"},
      {R"({"SX1301_conf":{"chan_multiSF_3":{"enable":true,"radio":2}}})",
       "SX1301_conf.chan_multiSF_3.radio must be an integer from 0 to 1"},
      {R"({"SX1301_conf":{"chan_Lora_std":{"enable":true,"bandwidth":125000,"spread_factor":"7"}}})",
       "SX1301_conf.chan_Lora_std.spread_factor must be an integer from 7 to 12"},
      {R"({"SX1301_conf":{"chan_FSK":{"enable":true,"datarate":-1}}})",
       "SX1301_conf.chan_FSK.datarate must be an integer from 500 to 250000"},
      {R"({"SX1301_conf":{"tx_lut_2":{"rf_power":128}}})", "SX1301_conf.tx_lut_2.rf_power must be an integer from -128 to 127"},
      {R"({"SX1301_conf":{"tx_lut_2":3}})", "SX1301_conf.tx_lut_2 must be an object"},
      {R"({"SX1301_conf":null})", "SX1301_conf must be an object"},
      {R"({"lorawan_conf":{"region":"as_923_925"}})", "lorawan_conf.region must be the name of a region"},
      {R"({"lorawan_conf":{"otaa":{}}})", "lorawan_conf.otaa must be an array"},
      {R"({"lorawan_conf":{"abp":[{"devAddr":"01020304","netId":"000013","appSKey":"00","nwkSKey":"00"}]}})",
       "lorawan_conf.abp[0].appSKey must be 32 hex digits"},
      {R"({"lorawan_conf":{"otaa":[7]}})", "lorawan_conf.otaa[0] must be an object"},
  };
  ::testing::internal::CaptureStdout();
  // Each refusal must be an HttpException with status 400, errInvalidFormat, and a message naming
  // the member's path, e.g. "SX1301_conf.radio_0.freq" or "lorawan_conf.abp[0].appSKey".
  for (const Case& c : cases) {
    try {
      wait(fowarderConfig_patch(session, Json::object({{"input", Json::parse(c.patch)}})));
      ADD_FAILURE() << "accepted: " << c.patch;
    } catch (const HttpException& e) {
      EXPECT_EQ(e.httpCode, 400) << c.patch;
      EXPECT_EQ(e.code, ApiErrorCode::errInvalidFormat) << c.patch;
      EXPECT_EQ(e.message, c.message) << c.patch;
    }
  }
  // Checking writes nothing to the log.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // None of the refused patches changed the file or reached the gateway.
  EXPECT_EQ(readFile(ctx->configPath), kRunnableConf);
  EXPECT_TRUE(gateway.take().empty());
}

std::string freePortPatch() {
  // The HeldPort is a temporary, closed at the end of this statement, so the port it found is free
  // again when the patch is applied.
  int port = HeldPort().port();
  return R"({"gateway_conf":{"listen":"localhost","port":)" + std::to_string(port) + "}}";
}

TEST_F(Routes, ConfigPatchesTheGatewayCanRunWithAreTaken) {
  // These are accepted: an IPv6 loopback, an empty server address with zero ports, a disabled
  // radio whose other fields would fail, and hex keys in either case.
  for (const std::string& patch : std::vector<std::string>{
           R"({"gateway_conf":{"server_address":"::1","serv_port_up":1701,"serv_port_down":1700}})",
           R"({"gateway_conf":{"server_address":"localhost","serv_port_up":1700,"serv_port_down":1700}})",
           R"({"gateway_conf":{"server_address":"","serv_port_up":0,"serv_port_down":0}})",
           freePortPatch(),
           R"({"gateway_conf":{"listen":"0.0.0.0","port":)" + std::to_string(HeldPort().port()) + "}}",
           R"({"SX1301_conf":{"BCM_PIN":0,"radio_0":{"rssi_offset":-166,"tx_enable":true,"tx_notch_freq":129000}}})",
           R"({"SX1301_conf":{"radio_1":{"enable":false,"type":"anything","freq":"ignored when disabled"}}})",
           R"({"lorawan_conf":{"abp":[{"devAddr":"01020304","netId":"000013","appSKey":"000102030405060708090a0b0c0d0e0f","nwkSKey":"000102030405060708090A0B0C0D0E0F"}]}})",
       }) {
    EXPECT_TRUE(wait(fowarderConfig_patch(session, Json::object({{"input", Json::parse(patch)}}))).at("output").isObject())
        << patch;
  }
}

TEST_F(Routes, ANewListenAddressMustBeFreeAtThePortTheServiceWillUse) {
  // Other tests running beside this one may use the chosen port on
  // 127.0.0.2 for a moment (as a client's own port): the cases are tried
  // again on another port then.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "no port stayed free on 127.0.0.2";
    // The service itself, listening on 127.0.0.1 at a port of its own.
    HeldPort service;
    const int port = service.port();
    ctx->listening = {"127.0.0.1", port};
    Json conf = Json::parse(kRunnableConf);
    conf.at("gateway_conf").set("listen", "127.0.0.1");
    conf.at("gateway_conf").set("port", port);
    // The busy refusal names the port, e.g. "... on which port 40123 is free".
    const std::string busy = "gateway_conf.listen must be an address on which port " + std::to_string(port) + " is free";
    struct Case {
      std::string patch;
      bool otherProgram;  // another program listens on 127.0.0.2 at the port
      std::string refusal;  // empty: taken
    } cases[] = {
        {R"({"listen":"127.0.0.2"})", true, busy},
        // A wildcard address overlaps the other program's.
        {R"({"listen":"0.0.0.0"})", true, busy},
        {R"({"listen":"127.0.0.3"})", true, ""},
        // Only the service itself is in the way: gone by the next start.
        {R"({"listen":"0.0.0.0"})", false, ""},
        {R"({"listen":"127.0.0.2"})", false, ""},
        // Its own address and port, written another way.
        {R"({"listen":"localhost"})", true, ""},
        // A changed port is checked where the service will listen.
        {R"({"listen":"127.0.0.2","port":)" + std::to_string(port) + "}", true, busy},
    };
    std::vector<std::pair<std::string, std::string>> outcomes;  // got, wanted
    bool portStayedFree = true;
    for (const Case& c : cases) {
      std::optional<HeldPort> other;
      // mayFail lets this bind fail quietly. held() false means someone else took the port, and
      // the whole attempt is retried.
      if (c.otherProgram) other.emplace("127.0.0.2", port, true);
      if (other && !other->held()) {
        portStayedFree = false;
        break;
      }
      writeFile(ctx->configPath, conf.toPretty());
      const std::string body = R"({"input":{"gateway_conf":)" + c.patch + "}}";
      std::string outcome = "taken";
      try {
        wait(fowarderConfig_patch(session, Json::parse(body)));
      } catch (const HttpException& e) {
        outcome = e.message;
      }
      // Outcomes are collected and checked only after all cases ran on one port. An attempt cut
      // short by a busy port is then discarded as a whole.
      outcomes.emplace_back(outcome, c.refusal.empty() ? "taken" : c.refusal);
    }
    // Drops the reload messages from the accepted cases before a retry or the next test.
    gateway.take();
    if (!portStayedFree) continue;
    for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].first, outcomes[i].second) << cases[i].patch;
    break;
  }
}

TEST_F(Routes, TheSampleConfigurationPassesTheChecks) {
  // configProblem returns an empty text when it finds no problem.
  EXPECT_EQ(configProblem(Json::parse(readFile(VELMAROND_SOURCE_DIR "/conf/sample_conf.json"))), "");
}

TEST_F(Routes, ConfigRewriteKeepsModeAndNeverFollowsASymlink) {
  // A link planted where a temporary file might be made, pointing at a
  // file of someone else.
  const std::string victim = dir + "/victim";
  writeFile(victim, "precious");
  // Both of these possible temporary names are links to the victim file.
  for (const char* planted : {"/global_conf.json.tmp", "/.global_conf.json.tmp"})
    ASSERT_EQ(symlink(victim.c_str(), (dir + planted).c_str()), 0);
  // This mode must survive the rewrite.
  chmod(ctx->configPath.c_str(), 0640);
  wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://v/"}}})")));
  // The victim is unchanged, and the configuration is still a regular file with mode 0640 holding
  // the new value.
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(ctx->configPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Json::parse(readFile(ctx->configPath)).at("gateway_conf").at("http_url"), Json("http://v/"));

  // The configuration file itself a link: refused, the target untouched.
  gateway.take();
  // The configuration path itself becomes a link to a valid document. The patch must throw
  // OSError, leave the target as it was and send nothing.
  unlink(ctx->configPath.c_str());
  writeFile(victim, kRunnableConf);
  ASSERT_EQ(symlink(victim.c_str(), ctx->configPath.c_str()), 0);
  EXPECT_THROW(wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://w/"}}})"))),
               OSError);
  EXPECT_EQ(readFile(victim), kRunnableConf);
  EXPECT_TRUE(gateway.take().empty());
  // No temporary file is left behind.
  EXPECT_EQ(system(("test -z \"$(ls -A " + dir + " | grep -v -e victim -e global_conf -e velmarond.sqlite3)\"").c_str()), 0);
}

TEST_F(Routes, AFileTheProgramMayNotWriteStaysAsItWas) {
  // The directory is opened to everyone while the file is read-only, so only the file's own mode
  // blocks the write.
  chmod(dir.c_str(), 0777);
  chmod(ctx->configPath.c_str(), 0444);
  // As root every file is writable: the check runs with another user's
  // rights on this thread.
  const bool root = geteuid() == 0;
  // setfsuid acts on this thread's file rights, and it is restored before the expectations run.
  if (root) setfsuid(65534);
  std::string error = "no error";
  try {
    wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://v/"}}})")));
  } catch (const OSError& e) {
    error = e.what();
  }
  if (root) setfsuid(0);
  // The error names the path, and neither the file nor the gateway was touched.
  EXPECT_EQ(error, "Permission denied: " + ctx->configPath);
  EXPECT_EQ(readFile(ctx->configPath), kRunnableConf);
  EXPECT_TRUE(gateway.take().empty());
}

TEST_F(Routes, ConfigPatchStopsWhenTheWorkerFails) {
  gateway.setFailReload(true);
  // When the worker's reload fails, the patch throws ResponseError. The file already holds the
  // change, since "x" reads as 1.
  EXPECT_THROW(wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"x":1}})"))), ResponseError);
  EXPECT_EQ(Json::parse(readFile(ctx->configPath)).at("x"), Json(1));
  Strings seen = gateway.take();
  // Only the worker reload was sent: no lora reload or restart follows a failed worker.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, 14), "worker reload ");
}

TEST_F(Routes, SessionList) {
  EXPECT_EQ(wait(loraSession_list(session, Json::object())).toCompact(), R"({"output":{"items":[]}})");
  Json sessions = Json::parse(R"([{"netId":"000001","devAddr":"01020304","fCntUp":3,"fCntDn":1}])");
  // The list comes from the gateway fake, so the sessions set there come back unchanged as items.
  gateway.setSessions(sessions);
  EXPECT_EQ(wait(loraSession_list(session, Json::object())), Json::object({{"output", Json::object({{"items", sessions}})}}));
}

TEST_F(Routes, SessionDelete) {
  const std::string unknown = R"({"error":{"code":22000,"message":"Unknown"}})";
  // A bad or missing devAddr is answered in the reply body with error 22000 "Unknown", not thrown,
  // and nothing is sent to the worker.
  for (const char* body : {R"({})", R"({"input":{"devAddr":"0102030"}})", R"({"input":{"devAddr":"0102030G"}})",
                           R"({"input":{"devAddr":16909060}})", R"({"input":{"devAddr":"010203040"}})"})
    EXPECT_EQ(wait(loraSession_delete(session, Json::parse(body))).toCompact(), unknown) << body;
  EXPECT_TRUE(gateway.take().empty());
  // Hex in mixed case is accepted. Only devAddr is forwarded; the extra "x" is dropped.
  EXPECT_EQ(wait(loraSession_delete(session, Json::parse(R"({"input":{"devAddr":"0a0B0c0D","x":1}})"))).toCompact(),
            R"({"output":{}})");
  EXPECT_EQ(gateway.take(), Strings{R"(worker deleteSession {"devAddr":"0a0B0c0D"})"});
}

TEST_F(Routes, SendPacket) {
  const std::string unknown = R"({"error":{"code":22000,"message":"Unknown"}})";
  // The same "Unknown" body answers send requests missing devAddr or with a short one.
  for (const char* body : {R"({})", R"({"input":null})", R"({"input":{"payload":"00"}})", R"({"input":{"devAddr":"123"}})"})
    EXPECT_EQ(wait(lora_send(session, Json::parse(body))).toCompact(), unknown) << body;
  EXPECT_TRUE(gateway.take().empty());

  Json input = Json::parse(R"({"devAddr":"01020304","payload":"ABCD","sf":12})");
  EXPECT_EQ(wait(lora_send(session, Json::object({{"input", input}}))).toCompact(), R"({"output":{}})");
  // The whole input is forwarded as given, in compact form.
  EXPECT_EQ(gateway.take(), Strings{"worker sendpkt " + input.toCompact()});

  Json failing = Json::object({{"input", Json::object({{"devAddr", FakeGateway::kSendFails}})}});
  // A send the fake refuses becomes an error body carrying its reason, not an exception.
  EXPECT_EQ(wait(lora_send(session, failing)).toCompact(), R"({"error":{"code":22000,"message":"cannot send"}})");
}

TEST_F(Routes, SessionAdd) {
  Json accepted = Json::object({{"devAddr", FakeGateway::kAddable}, {"netId", "000001"}});
  EXPECT_EQ(wait(loraSession_add(session, Json::object({{"input", accepted}}))).toCompact(), R"({"output":{}})");
  EXPECT_EQ(gateway.take(), Strings{"worker addSession " + accepted.toCompact()});
  const std::string invalid = R"({"error":{"code":23001,"message":"Invalid format"}})";
  // Both of these are answered 23001 in the body. The last message shows the empty request still
  // reached the worker with a null input.
  EXPECT_EQ(wait(loraSession_add(session, Json::parse(R"({"input":{"devAddr":"0A0B0C0D"}})"))).toCompact(), invalid);
  EXPECT_EQ(wait(loraSession_add(session, Json::object())).toCompact(), invalid);
  EXPECT_EQ(gateway.take().back(), "worker addSession null");
  // A session the worker could not store fails the request: 500 and 10000
  // through the error hook, the worker's reason in the message it logs.
  try {
    // A store failure is thrown as IOError carrying the worker's reason.
    wait(loraSession_add(session, Json::parse(R"({"input":{"devAddr":"DEADBEEF"}})")));
    ADD_FAILURE() << "no failure";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "session not stored: database or disk is full");
  }
}

}  // namespace
}  // namespace velmarond
