#include "web/route.hpp"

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

namespace velmarond {
namespace {

using testing::FakeGateway;
using testing::readFile;
using testing::writeFile;
using Strings = std::vector<std::string>;

// A configuration the gateway can run with.
const char* const kConf = R"({"SX1301_conf": {"radio_0": {"enable": true, "type": "SX1257", "freq": 923600000}, "radio_1": {}},
  "gateway_conf": {"gateway_ID": "AA555A0000000000", "http_url": "http://u/"},
  "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []}})";

class Routes : public ::testing::Test {
 protected:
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
    init(*ctx);
    session = sessionFrom("192.0.2.7");
    writeFile(ctx->configPath, kConf);
  }

  HttpSessionRef sessionFrom(const std::string& address) {
    HttpRequest request;
    request.peerAddress = address;
    return newSession(std::any(ctx), "", request);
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

  Json login(const std::string& user, const std::string& password, HttpSessionRef from = nullptr) {
    return wait(login_password(from ? from : session, Json::object({{"username", user}, {"password", password}})));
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

// A guard on a clock of the test's own: each wait it asks for moves the
// clock on at once and is recorded.
class Guarded : public Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    ctx->loginGuard = std::make_shared<LoginGuard>([this] { return nowMs; },
                                                   [this](int64_t ms) {
                                                     waits.push_back(ms);
                                                     nowMs += ms;
                                                     return readyFuture();
                                                   });
  }
  int64_t waited() const {
    int64_t sum = 0;
    for (int64_t w : waits) sum += w;
    return sum;
  }
  Json update(const std::string& body, HttpSessionRef from = nullptr) {
    return wait(password_update(from ? from : session, Json::parse(body)));
  }
  int64_t nowMs = 1000000;
  std::vector<int64_t> waits;
};

TEST_F(Guarded, PasswordUpdate) {
  std::string before = login("admin", "plumx").at("output").at("auth").asString();
  EXPECT_EQ(update(R"({"input":{"currentPassword":"plumx","newPassword":"n3w"}})").toCompact(), R"({"output":{}})");
  EXPECT_NO_THROW(login("admin", "n3w"));
  EXPECT_EQ(httpError([&] { login("admin", "plumx"); }), "403/23009");
  // The change ends the logins made before it, not those made after.
  EXPECT_EQ(httpError([&] { checkAuthToken(*ctx, Json::object({{"auth", before}})); }), "403/27002");
  std::string after = login("admin", "n3w").at("output").at("auth").asString();
  EXPECT_NO_THROW(checkAuthToken(*ctx, Json::object({{"auth", after}})));
}

// The current password is checked first: whatever the new one, a wrong or
// missing current password is a mismatch; only then is the new one looked at.
TEST_F(Guarded, PasswordUpdateChecksTheCurrentPasswordBeforeTheNewOne) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({})", "400/24004"},
      {R"({"input":7})", "400/24004"},
      {R"({"input":{"newPassword":"x"}})", "400/24004"},
      {R"({"input":{"currentPassword":1,"newPassword":"x"}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumy","newPassword":"x"}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumy"}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumy","newPassword":""}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumx"}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","new_password":"x"}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":""}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":null}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":["x"]}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":5}})", "400/23001"},
  };
  const Account before = getAccount(ctx->db.get(), "admin");
  for (const auto& c : cases) EXPECT_EQ(httpError([&] { update(c.body); }), c.error) << c.body;
  try {
    update(R"({"input":{"currentPassword":"plumx","newPassword":""}})");
  } catch (const HttpException& e) {
    EXPECT_EQ(e.message, "newPassword must be a non-empty text");
  }
  EXPECT_EQ(getAccount(ctx->db.get(), "admin").passwordHash, before.passwordHash);
  EXPECT_EQ(httpError([&] { login("admin", ""); }), "403/23009");
  EXPECT_NO_THROW(login("admin", "plumx"));
}

TEST_F(Guarded, PasswordUpdateIsSlowedByFailuresLikeALogin) {
  const char* wrong = R"({"input":{"currentPassword":"guess","newPassword":"x"}})";
  for (int i = 0; i < 5; i++) EXPECT_EQ(httpError([&] { update(wrong); }), "400/24004");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000}));
  // Logins from that address share its count, and another address is not held up.
  EXPECT_EQ(httpError([&] { login("admin", "guess"); }), "403/23009");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000}));
  EXPECT_NO_THROW(update(R"({"input":{"currentPassword":"plumx","newPassword":"n3w"}})", sessionFrom("198.51.100.9")));
  EXPECT_EQ(waits.size(), 3u);
  // A right current password clears the count.
  EXPECT_NO_THROW(update(R"({"input":{"currentPassword":"n3w","newPassword":"n4w"}})"));
  waits.clear();
  for (int i = 0; i < 3; i++) EXPECT_EQ(httpError([&] { update(wrong); }), "400/24004");
  EXPECT_TRUE(waits.empty());
}

TEST_F(Guarded, PasswordUpdateChangesTheInitialAccountOnly) {
  createAccount(ctx->db.get(), "other", "pw");
  update(R"({"input":{"currentPassword":"plumx","newPassword":"z"}})");
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "other", "pw"));
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", "z"));
}

TEST_F(Routes, LoginReplacesADigestOfTheOlderForm) {
  Buffer salt = genBlake2bSalt();
  const std::string legacy = hex(blake2b(newBuffer(std::string("plumx")), salt));
  dbExecute(ctx->db.get(), "update account set password_hash = ?, password_salt = ?", {legacy, hex(salt)});
  EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_EQ(getAccount(ctx->db.get(), "admin").passwordHash, legacy);

  EXPECT_NO_THROW(login("admin", "plumx"));
  Account upgraded = getAccount(ctx->db.get(), "admin");
  EXPECT_TRUE(isPasswordHash(upgraded.passwordHash)) << upgraded.passwordHash;
  EXPECT_EQ(upgraded.passwordSalt, "");
  EXPECT_NO_THROW(login("admin", "plumx"));
  EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
}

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

TEST_F(Guarded, FailedLoginsFromOneAddressAreDelayedMoreAndMore) {
  for (int i = 0; i < 40; i++) EXPECT_EQ(httpError([&] { login("admin", "guess"); }), "403/23009");
  EXPECT_GE(waited(), 10000);
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 6), (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000}));
  for (int64_t w : waits) EXPECT_LE(w, LoginGuard::kLongestDelayMs);

  // Another client is not held up, unknown user names count as guesses,
  // and the replies keep their codes.
  waits.clear();
  auto other = sessionFrom("198.51.100.1");
  EXPECT_NO_THROW(login("admin", "plumx", other));
  for (int i = 0; i < 3; i++) EXPECT_THROW(login("nobody", "x", other), UserNotFoundError);
  EXPECT_TRUE(waits.empty());
  EXPECT_THROW(login("nobody", "x", other), UserNotFoundError);
  EXPECT_EQ(waits, std::vector<int64_t>{1000});
  // A malformed request is no guess.
  EXPECT_EQ(httpError([&] { wait(login_password(other, Json::parse(R"({"username":"admin"})"))); }), "400/21031");
}

TEST_F(Guarded, ASuccessResetsTheCount) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000}));
  EXPECT_NO_THROW(login("admin", "plumx"));
  waits.clear();
  for (int i = 0; i < 3; i++) EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_TRUE(waits.empty());
}

TEST_F(Guarded, ATimeWithoutGuessesCountsAgainstTheDelay) {
  for (int i = 0; i < 4; i++) EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_EQ(waits, std::vector<int64_t>{1000});
  nowMs += 1500;  // the 2 s earned by the fourth failure are mostly over
  login("admin", "plumx");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 500}));
}

// Many clients at once on the test's own time: the guard's delays are
// timers that fire as the test moves its clock on, and the hash lane's
// thread is the test itself, which runs each check it started when told.
class Crowded : public Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    ctx->loginGuard = std::make_shared<LoginGuard>([this] { return nowMs; },
                                                   [this](int64_t ms) {
                                                     Future<void> timer;
                                                     timers.emplace(nowMs + ms, timer);
                                                     return timer;
                                                   });
    ctx->hashLane = std::make_shared<BlockingLane>([this] { return nowMs; },
                                                   [this](std::function<void()> body) {
                                                     if (threadsFail) throw std::system_error(EAGAIN, std::generic_category());
                                                     started.push_back(std::move(body));
                                                   });
  }

  // Runs the check started first, and delivers its result.
  void runOneCheck() {
    std::function<void()> body = std::move(started.front());
    started.pop_front();
    body();
    checksRun++;
    EventLoop::current().runPending();
  }
  // Runs every check started and those they let start.
  void runChecks() {
    EventLoop::current().runPending();
    while (!started.empty()) runOneCheck();
  }
  // Moves the clock to t, firing the timers due by then.
  void moveClockTo(int64_t t) {
    nowMs = t;
    while (!timers.empty() && timers.begin()->first <= nowMs) {
      Future<void> timer = timers.begin()->second;
      timers.erase(timers.begin());
      timer.complete();
    }
    EventLoop::current().runPending();
  }

  Future<Json> attempt(const HttpSessionRef& from, const std::string& password = "guess") {
    Future<Json> reply = login_password(from, Json::object({{"username", "admin"}, {"password", password}}));
    EventLoop::current().runPending();
    return reply;
  }
  // "pending", "200", or "<status>/<code>" of the reply.
  static std::string outcome(const Future<Json>& reply) {
    if (!reply.finished()) return "pending";
    if (!reply.failed()) return "200";
    return httpError([&] { reply.read(); });
  }
  static int64_t retryAfterOf(const Future<Json>& reply) {
    try {
      reply.read();
    } catch (const HttpRetryLater& e) {
      return e.retryAfterS;
    } catch (...) {
    }
    return -1;
  }

  int64_t nowMs = 1000000;
  std::multimap<int64_t, Future<void>> timers;
  std::deque<std::function<void()>> started;
  int checksRun = 0;
  bool threadsFail = false;
};

TEST_F(Crowded, AFurtherAttemptFromAHeldBackAddressIsRefusedAtOnce) {
  for (int i = 0; i < 3; i++) {
    Future<Json> guess = attempt(session);
    runChecks();
    EXPECT_EQ(outcome(guess), "403/23009");
  }
  Future<Json> fourth = attempt(session);
  EXPECT_EQ(outcome(fourth), "pending");
  // Held back: answered at once, told when to come back, and not counted,
  // whether it guesses or knows the password.
  for (const char* password : {"guess", "plumx"}) {
    Future<Json> refused = attempt(session, password);
    EXPECT_EQ(outcome(refused), "429/25000") << password;
    EXPECT_EQ(retryAfterOf(refused), 2) << password;
  }
  // Another address is not held up.
  Future<Json> other = attempt(sessionFrom("198.51.100.1"), "plumx");
  runChecks();
  EXPECT_EQ(outcome(other), "200");

  moveClockTo(nowMs + 1000);
  EXPECT_EQ(started.size(), 1u);
  // While it is checked, the address is still held back, for a second.
  EXPECT_EQ(retryAfterOf(attempt(session)), 1);
  runChecks();
  EXPECT_EQ(outcome(fourth), "403/23009");
  // The refusals counted nothing: the next wait is the 2 s of a fourth failure.
  Future<Json> login = attempt(session, "plumx");
  EXPECT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers.begin()->first, nowMs + 2000);
  moveClockTo(nowMs + 2000);
  runChecks();
  EXPECT_EQ(outcome(login), "200");
}

TEST_F(Crowded, WhenTooManyChecksWaitAttemptsAreRefusedAtOnceWithoutCounting) {
  // Addresses that failed once each: one check runs, kMaxWaiting wait.
  std::vector<HttpSessionRef> guessers;
  for (size_t i = 0; i < BlockingLane::kMaxWaiting + 2; i++) {
    guessers.push_back(sessionFrom("10.0.0." + std::to_string(i)));
    Future<Json> guess = attempt(guessers.back());
    runChecks();
    ASSERT_EQ(outcome(guess), "403/23009");
  }
  std::vector<Future<Json>> guesses;
  for (auto& g : guessers) guesses.push_back(attempt(g));
  // One checked, kMaxWaiting waiting, the last refused.
  EXPECT_EQ(outcome(guesses.back()), "503/25000");
  EXPECT_EQ(retryAfterOf(guesses.back()), 1);
  for (size_t i = 0; i + 1 < guesses.size(); i++) EXPECT_EQ(outcome(guesses[i]), "pending");

  // An address without failures takes the place of the last guess waiting
  // and is checked next.
  Future<Json> operatorLogin = attempt(sessionFrom("192.0.2.200"), "plumx");
  EXPECT_EQ(outcome(guesses[BlockingLane::kMaxWaiting]), "503/25000");
  runOneCheck();
  EXPECT_EQ(outcome(guesses[0]), "403/23009");
  runOneCheck();
  EXPECT_EQ(outcome(operatorLogin), "200");
  EXPECT_EQ(outcome(guesses[1]), "pending");
  runChecks();

  // The refused attempt was not counted: that address has two more free
  // failures.
  for (int i = 0; i < 2; i++) {
    Future<Json> guess = attempt(guessers.back());
    runChecks();
    EXPECT_EQ(outcome(guess), "403/23009");
  }
  EXPECT_TRUE(timers.empty());
  Future<Json> delayed = attempt(guessers.back());
  ASSERT_EQ(timers.size(), 1u);
  moveClockTo(timers.begin()->first);
  runChecks();
  EXPECT_EQ(outcome(delayed), "403/23009");
}

// Hundreds of addresses guess without pause, as a script would, while each
// check takes a small board's quarter second. The operator's login from an
// address that logged in before is answered within a check or two; one from
// a new address, sent again a second after each refusal, waits at most for
// the addresses that asked before it while the guessers are new, and is
// answered within a check or two once every one of them has failed.
TEST_F(Crowded, TheOperatorLogsInWithinSecondsWhileHundredsOfAddressesGuess) {
  constexpr int kGuessers = 300;
  constexpr int64_t kCheckMs = 250;
  constexpr int64_t kResendMs = 1000;  // a refused or answered guesser is back a second later

  struct Client {
    HttpSessionRef from;
    Future<Json> reply = readyFuture(Json());  // each guesser sends at once
    int64_t resendAtMs = 0;
    bool checked = false;  // a check of its password has been answered
  };
  std::vector<Client> guessers(kGuessers);
  for (int i = 0; i < kGuessers; i++)
    guessers[i].from = sessionFrom("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  std::map<std::string, int> replies;
  int64_t checkEndsAtMs = -1;

  // The next event on the clock: a check ending, a guesser coming back, a
  // delay of the guard ending.
  auto step = [&] {
    int64_t next = INT64_MAX;
    if (!timers.empty()) next = std::min(next, timers.begin()->first);
    if (checkEndsAtMs >= 0) next = std::min(next, checkEndsAtMs);
    for (const Client& g : guessers)
      if (g.reply.finished()) next = std::min(next, g.resendAtMs);
    moveClockTo(std::max(next, nowMs));
    if (checkEndsAtMs >= 0 && nowMs >= checkEndsAtMs) {
      runOneCheck();
      checkEndsAtMs = -1;
    }
    for (Client& g : guessers) {
      if (g.reply.finished() && g.resendAtMs <= nowMs) {
        g.reply = attempt(g.from);
        g.resendAtMs = INT64_MAX;
      }
      if (g.reply.finished() && g.resendAtMs == INT64_MAX) {
        const std::string got = outcome(g.reply);
        replies[got]++;
        if (got == "403/23009") g.checked = true;
        g.resendAtMs = nowMs + kResendMs;
      }
    }
    if (checkEndsAtMs < 0 && !started.empty()) checkEndsAtMs = nowMs + kCheckMs;
  };
  // The operator logs in, sending again a second after a refusal: how long
  // until the answer.
  auto operatorLogsIn = [&](const std::string& address) -> int64_t {
    const HttpSessionRef from = sessionFrom(address);
    const int64_t sentAtMs = nowMs;
    Future<Json> login = attempt(from, "plumx");
    int64_t resendAtMs = INT64_MAX;
    while (outcome(login) != "200" && nowMs - sentAtMs < 2 * kGuessers * kCheckMs) {
      if (checkEndsAtMs < 0 && !started.empty()) checkEndsAtMs = nowMs + kCheckMs;
      if (login.finished() && resendAtMs == INT64_MAX) resendAtMs = nowMs + kResendMs;
      if (resendAtMs <= nowMs) {
        login = attempt(from, "plumx");
        resendAtMs = INT64_MAX;
        continue;
      }
      step();
    }
    EXPECT_EQ(outcome(login), "200") << address;
    return nowMs - sentAtMs;
  };
  auto checkedEveryOne = [&] {
    for (const Client& g : guessers)
      if (!g.checked) return false;
    return true;
  };

  Future<Json> before = attempt(sessionFrom("192.0.2.9"), "plumx");
  runChecks();
  ASSERT_EQ(outcome(before), "200");
  const int64_t start = nowMs;
  while (nowMs - start < 5000) step();
  EXPECT_FALSE(checkedEveryOne());
  EXPECT_LE(operatorLogsIn("192.0.2.9"), 2 * kCheckMs);
  EXPECT_LE(operatorLogsIn("192.0.2.10"), (kGuessers + 2) * kCheckMs + kResendMs);

  while (!checkedEveryOne() && nowMs - start < 600000) step();
  ASSERT_TRUE(checkedEveryOne());
  for (const int64_t until = nowMs + 10000; nowMs < until;) step();
  EXPECT_LE(operatorLogsIn("192.0.2.11"), 2 * kCheckMs);

  // Each guess was checked and refused, or refused at once without a check
  // ("try again later"); none was let in.
  int refusedUnchecked = 0;
  for (const auto& [got, n] : replies) {
    EXPECT_TRUE(got == "403/23009" || got == "429/25000" || got == "503/25000") << got << " x" << n;
    if (got != "403/23009") refusedUnchecked += n;
  }
  EXPECT_GT(refusedUnchecked, 0);
  EXPECT_EQ(replies["403/23009"] + 4, checksRun);

  // Every guess still under way ends.
  while (!timers.empty() || !started.empty()) {
    if (!timers.empty()) moveClockTo(timers.rbegin()->first);
    runChecks();
  }
}

TEST_F(Crowded, AHashThreadThatCannotStartFailsTheLoginUncountedAndTheNextOneWorks) {
  for (int i = 0; i < 2; i++) {
    Future<Json> guess = attempt(session);
    runChecks();
    ASSERT_EQ(outcome(guess), "403/23009");
  }
  threadsFail = true;
  Future<Json> failed = attempt(session, "plumx");
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(errorTypeName(failed.error()), "ResourceExhaustedError");
  EXPECT_EQ(errorMessage(failed.error()),
            "cannot start the password hash thread: Resource temporarily unavailable");

  threadsFail = false;
  // Not counted: a third failure is still free.
  Future<Json> guess = attempt(session);
  runChecks();
  EXPECT_EQ(outcome(guess), "403/23009");
  EXPECT_TRUE(timers.empty());
  Future<Json> login = attempt(session, "plumx");
  moveClockTo(nowMs + LoginGuard::kFirstDelayMs);
  runChecks();
  EXPECT_EQ(outcome(login), "200");
}

TEST_F(Crowded, AStoredHashThatCannotBeCheckedIsNoWrongPassword) {
  const std::string unreadable = "$argon2id$v=19$m=not a number";
  dbExecute(ctx->db.get(), "update account set password_hash = ? where username = ?", {unreadable, "admin"});
  for (int i = 0; i < LoginGuard::kFreeFailures + 1; i++) {
    Future<Json> login = attempt(session, "plumx");
    runChecks();
    ASSERT_TRUE(login.failed());
    EXPECT_EQ(errorMessage(login.error()), "cannot check a password hash: unreadable hash");
  }
  // None of them counted as a failure of the address.
  EXPECT_TRUE(timers.empty());
}

TEST_F(Routes, ConfigGetReturnsTheFile) {
  EXPECT_EQ(wait(fowarderConfig_get(session, Json::object())), Json::object({{"output", Json::parse(kConf)}}));
  writeFile(ctx->configPath, "not json");
  EXPECT_THROW(wait(fowarderConfig_get(session, Json::object())), JsonParsingError);
}

TEST_F(Routes, ConfigPatchRewritesThenReloadsAndRestarts) {
  Json reply = wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"SX1301_conf":{"clksrc":0}}})")));
  EXPECT_EQ(reply.toCompact(), R"({"output":{"radioRestarted":true}})");
  Json merged = Json::parse(kConf);
  Json radio = merged.at("SX1301_conf");
  radio.set("clksrc", 0);
  merged.erase("SX1301_conf");
  merged.set("SX1301_conf", radio);
  EXPECT_EQ(Json::parse(readFile(ctx->configPath)), merged);
  EXPECT_EQ(readFile(ctx->configPath), merged.toPretty());
  EXPECT_EQ(gateway.take(), (Strings{"worker reload " + merged.toCompact(), "lora reload " + merged.toCompact(),
                                     "lora restart null"}));
}

TEST_F(Routes, ConcurrentPatchesAreAllKept) {
  // The first waits for its name look-up; the second, sent meanwhile, must
  // not be read, merged and written between the first one's reading and
  // writing of the file.
  Future<Json> first = fowarderConfig_patch(session, Json::parse(
      R"({"input":{"gateway_conf":{"server_address":"localhost","serv_port_up":1700,"serv_port_down":1700}}})"));
  Future<Json> second = fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://b/"}}})"));
  EXPECT_EQ(wait(first).toCompact(), R"({"output":{"radioRestarted":false}})");
  EXPECT_EQ(wait(second).toCompact(), R"({"output":{"radioRestarted":false}})");
  Json gw = Json::parse(readFile(ctx->configPath)).at("gateway_conf");
  EXPECT_EQ(gw.at("server_address"), Json("localhost"));
  EXPECT_EQ(gw.at("http_url"), Json("http://b/"));
  // Each reload carried the file as it was after its own patch; the radio's
  // section stayed as it was.
  Strings seen = gateway.take();
  ASSERT_EQ(seen.size(), 2u);
  for (const char* reload : {"worker reload "}) {
    Strings bodies;
    for (const std::string& m : seen)
      if (m.starts_with(reload)) bodies.push_back(m.substr(std::string_view(reload).size()));
    ASSERT_EQ(bodies.size(), 2u) << reload;
    EXPECT_NE(bodies[0].find(R"("server_address":"localhost")"), std::string::npos) << reload;
    EXPECT_EQ(bodies[0].find(R"("http_url":"http://b/")"), std::string::npos) << reload;
    EXPECT_NE(bodies[1].find(R"("server_address":"localhost")"), std::string::npos) << reload;
    EXPECT_NE(bodies[1].find(R"("http_url":"http://b/")"), std::string::npos) << reload;
  }
}

TEST_F(Routes, ARadioThatDoesNotRestartHoldsUpNoOtherChange) {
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
  EXPECT_EQ(wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_method":"PUT"}}})"))).toCompact(),
            R"({"output":{"radioRestarted":false}})");
  Json gw = Json::parse(readFile(ctx->configPath)).at("gateway_conf");
  EXPECT_EQ(gw.at("http_url"), Json("http://a/"));
  EXPECT_EQ(gw.at("http_method"), Json("PUT"));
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

// A free TCP port of address (127.0.0.1 unless said) and, while held, one
// that is taken; port 0: any free one.
class HeldPort {
 public:
  explicit HeldPort(const char* address = "127.0.0.1", int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ":" << port;
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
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
      {R"({"SX1301_conf":{"chan_Lora_std":{"enable":true,"spread_factor":"7"}}})",
       "SX1301_conf.chan_Lora_std.spread_factor must be an integer from -2147483648 to 2147483647"},
      {R"({"SX1301_conf":{"chan_FSK":{"enable":true,"datarate":-1}}})",
       "SX1301_conf.chan_FSK.datarate must be an integer from 0 to 2147483647"},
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
  EXPECT_EQ(readFile(ctx->configPath), kConf);
  EXPECT_TRUE(gateway.take().empty());
}

std::string freePortPatch() {
  int port = HeldPort().port();
  return R"({"gateway_conf":{"listen":"localhost","port":)" + std::to_string(port) + "}}";
}

TEST_F(Routes, ConfigPatchesTheGatewayCanRunWithAreTaken) {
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
  // The service itself, listening on 127.0.0.1 at a port of its own.
  HeldPort service;
  const int port = service.port();
  ctx->listening = {"127.0.0.1", port};
  Json conf = Json::parse(kConf);
  conf.at("gateway_conf").set("listen", "127.0.0.1");
  conf.at("gateway_conf").set("port", port);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    std::optional<HeldPort> other;
    if (c.otherProgram) other.emplace("127.0.0.2", port);
    writeFile(ctx->configPath, conf.toPretty());
    const std::string body = R"({"input":{"gateway_conf":)" + c.patch + "}}";
    std::string outcome = "taken";
    try {
      wait(fowarderConfig_patch(session, Json::parse(body)));
    } catch (const HttpException& e) {
      outcome = e.message;
    }
    EXPECT_EQ(outcome, c.refusal.empty() ? "taken" : c.refusal);
  }
  gateway.take();
}

TEST_F(Routes, TheSampleConfigurationPassesTheChecks) {
  EXPECT_EQ(configProblem(Json::parse(readFile(VELMAROND_SOURCE_DIR "/conf/sample_conf.json"))), "");
}

TEST_F(Routes, ConfigRewriteKeepsModeAndNeverFollowsASymlink) {
  // A link planted where a temporary file might be made, pointing at a
  // file of someone else.
  const std::string victim = dir + "/victim";
  writeFile(victim, "precious");
  for (const char* planted : {"/global_conf.json.tmp", "/.global_conf.json.tmp"})
    ASSERT_EQ(symlink(victim.c_str(), (dir + planted).c_str()), 0);
  chmod(ctx->configPath.c_str(), 0640);
  wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://v/"}}})")));
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat(ctx->configPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Json::parse(readFile(ctx->configPath)).at("gateway_conf").at("http_url"), Json("http://v/"));

  // The configuration file itself a link: refused, the target untouched.
  gateway.take();
  unlink(ctx->configPath.c_str());
  writeFile(victim, kConf);
  ASSERT_EQ(symlink(victim.c_str(), ctx->configPath.c_str()), 0);
  EXPECT_THROW(wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://w/"}}})"))),
               OSError);
  EXPECT_EQ(readFile(victim), kConf);
  EXPECT_TRUE(gateway.take().empty());
  // No temporary file is left behind.
  EXPECT_EQ(system(("test -z \"$(ls -A " + dir + " | grep -v -e victim -e global_conf -e velmarond.sqlite3)\"").c_str()), 0);
}

TEST_F(Routes, AFileTheProgramMayNotWriteStaysAsItWas) {
  chmod(dir.c_str(), 0777);
  chmod(ctx->configPath.c_str(), 0444);
  // As root every file is writable: the check runs with another user's
  // rights on this thread.
  const bool root = geteuid() == 0;
  if (root) setfsuid(65534);
  std::string error = "no error";
  try {
    wait(fowarderConfig_patch(session, Json::parse(R"({"input":{"gateway_conf":{"http_url":"http://v/"}}})")));
  } catch (const OSError& e) {
    error = e.what();
  }
  if (root) setfsuid(0);
  EXPECT_EQ(error, "Permission denied: " + ctx->configPath);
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
  EXPECT_EQ(wait(lora_send(session, failing)).toCompact(), R"({"error":{"code":22000,"message":"cannot send"}})");
}

TEST_F(Routes, SessionAdd) {
  Json accepted = Json::object({{"devAddr", FakeGateway::kAddable}, {"netId", "000001"}});
  EXPECT_EQ(wait(loraSession_add(session, Json::object({{"input", accepted}}))).toCompact(), R"({"output":{}})");
  EXPECT_EQ(gateway.take(), Strings{"worker addSession " + accepted.toCompact()});
  const std::string invalid = R"({"error":{"code":23001,"message":"Invalid format"}})";
  EXPECT_EQ(wait(loraSession_add(session, Json::parse(R"({"input":{"devAddr":"0A0B0C0D"}})"))).toCompact(), invalid);
  EXPECT_EQ(wait(loraSession_add(session, Json::object())).toCompact(), invalid);
  EXPECT_EQ(gateway.take().back(), "worker addSession null");
  // A session the worker could not store fails the request: 500 and 10000
  // through the error hook, the worker's reason in the message it logs.
  try {
    wait(loraSession_add(session, Json::parse(R"({"input":{"devAddr":"DEADBEEF"}})")));
    ADD_FAILURE() << "no failure";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "session not stored: database or disk is full");
  }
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
                                      "'\n[ \"$1\" = \"$HANG_VERB\" ] && echo $$ > '" + dir + "/hung.pid' && exec sleep 60\n"
                                      "[ \"$1\" = \"$FAIL_VERB\" ] && exit 4\n"
                                      "ls -l /proc/$$/fd/ | grep -c socket: >> '" + logPath + "'\nexit 0\n");
    chmod((bin + "/systemctl").c_str(), 0755);
    oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("FAIL_VERB");
    unsetenv("HANG_VERB");
  }
  std::string logPath, oldPath;
};

TEST_F(Sshd, StartAndStopRunTheirTwoCommands) {
  EXPECT_EQ(wait(sshd_start(session, Json::object())).toCompact(), R"({"output":{}})");
  EXPECT_EQ(wait(sshd_stop(session, Json::object())).toCompact(), R"({"output":{}})");
  // "0": the command saw none of our sockets, not even one opened without
  // close-on-exec.
  EXPECT_EQ(readFile(logPath), "start ssh\n0\nenable ssh\n0\nstop ssh\n0\ndisable ssh\n0\n");
}

TEST_F(Sshd, TheCommandsSeeNoDescriptorOfOurs) {
  int leaky = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 0);
  EXPECT_EQ(wait(sshd_start(session, Json::object())).toCompact(), R"({"output":{}})");
  ::close(leaky);
  EXPECT_EQ(readFile(logPath), "start ssh\n0\nenable ssh\n0\n");
}

TEST_F(Sshd, AHungCommandIsKilledAfterItsTimeLimitWithoutHoldingUpTheLoop) {
  setenv("HANG_VERB", "start", 1);
  ctx->settings.commandTimeLimitMs = 1500;
  auto began = std::chrono::steady_clock::now();
  Future<Json> reply = sshd_start(session, Json::object());
  // The loop keeps serving meanwhile: a timer of 50 ms fires first.
  Future<void> tick = sleepAsync(50);
  ASSERT_TRUE(testing::runLoopUntil([&] { return tick.finished(); }));
  EXPECT_FALSE(reply.finished());
  ASSERT_TRUE(testing::runLoopUntil([&] { return reply.finished(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
  EXPECT_EQ(testing::errorOf<CommandTimeoutError>([&] { reply.read(); }),
            "command killed after 1500 ms: systemctl start ssh");
  // The second command is not run.
  EXPECT_EQ(readFile(logPath), "start ssh\n");
  // Nothing of the killed command is left running (a zombie waiting for
  // its parent runs no more).
  std::string pid = readFile(dir + "/hung.pid");
  ASSERT_FALSE(pid.empty());
  pid.pop_back();
  std::string stat = readFile("/proc/" + pid + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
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
