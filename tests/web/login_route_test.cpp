// The login route under crowds of guessing addresses, on the test's own
// clock: the guard's delays are timers that fire as the clock moves on, and
// the hash lane's thread is the test itself, which runs one check each
// kCheckMs while any is started.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "morbiq/libsodium.hpp"
#include "morbiq/pwhash.hpp"
#include "support/run_loop.hpp"
#include "support/test_support.hpp"
#include "tanvexo/http_error.hpp"
#include "web/auth.hpp"
#include "web/route.hpp"

namespace velmarond {
namespace {

// A check on a small board, with its lane as busy as it can be.
constexpr int64_t kCheckMs = 125;
constexpr int64_t kTickMs = 5;
// A guesser sends its next guess this long after an answer, from a new address.
constexpr int64_t kGuessPauseMs = 20;
constexpr int kGuessers = 100;

class LoginCrowd : public ::testing::Test {
 protected:
  void SetUp() override {
    loadLibsodium();
    setPasswordHashCost(kCheapestPasswordHashCost);
    const std::string dir = testing::makeTempDir();
    ctx = newContext(nullptr, dir + "/velmarond.sqlite3", dir + "/global_conf.json", WebSettings{"admin", "plumx"});
    init(*ctx);
    ctx->loginGuard = std::make_shared<LoginGuard>([this] { return nowMs; }, [this](int64_t ms) {
      Future<void> timer;
      timers.emplace(nowMs + ms, timer);
      return timer;
    });
    ctx->hashLane = std::make_shared<BlockingLane>(
        [this] { return nowMs; }, [this](std::function<void()> body) { started.push_back(std::move(body)); },
        "password hash");
  }

  HttpSessionRef from(const std::string& address) {
    HttpRequest request;
    request.peerAddress = address;
    return newSession(std::any(ctx), "", request);
  }
  Future<Json> attempt(const std::string& address, const std::string& password) {
    Future<Json> reply = login_password(from(address), Json::object({{"username", "admin"}, {"password", password}}));
    testing::runLoopPending();
    return reply;
  }
  // "pending", "200", or "<status>/<code>" of the reply.
  static std::string outcome(const Future<Json>& reply) {
    if (!reply.finished()) return "pending";
    if (!reply.failed()) return "200";
    try {
      reply.read();
    } catch (const HttpException& e) {
      return std::to_string(e.httpCode) + "/" + std::to_string(static_cast<int>(e.code));
    } catch (...) {
    }
    return "other failure";
  }
  static int64_t retryAfterMsOf(const Future<Json>& reply) {
    try {
      reply.read();
    } catch (const HttpRetryLater& e) {
      return e.retryAfterS * 1000;
    } catch (...) {
    }
    return 0;
  }
  std::string newGuesserAddress() {
    const int n = guessesSent++;
    return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
           std::to_string(n % 256);
  }

  // One tick of the clock: timers due fire, a check that is over delivers
  // its result, and each answered guesser guesses again from a new address.
  void tick() {
    nowMs += kTickMs;
    while (!timers.empty() && timers.begin()->first <= nowMs) {
      Future<void> timer = timers.begin()->second;
      timers.erase(timers.begin());
      timer.complete();
    }
    testing::runLoopPending();
    if (checkEndsAtMs >= 0 && nowMs >= checkEndsAtMs) {
      std::function<void()> body = std::move(started.front());
      started.pop_front();
      body();
      testing::runLoopPending();
      checkEndsAtMs = -1;
    }
    for (Guesser& g : crowd) {
      if (!g.reply.finished()) continue;
      if (g.nextAtMs < 0) {
        replies[outcome(g.reply)]++;
        g.nextAtMs = nowMs + kGuessPauseMs;
      }
      if (nowMs >= g.nextAtMs) {
        g.reply = attempt(newGuesserAddress(), "guess");
        g.nextAtMs = -1;
      }
    }
    if (checkEndsAtMs < 0 && !started.empty()) checkEndsAtMs = nowMs + kCheckMs;
  }

  // How long until a login from address, sent again once the Retry-After of
  // each refusal is over, is let in.
  int64_t msUntilLoggedIn(const std::string& address, int64_t limitMs) {
    const int64_t sentAtMs = nowMs;
    Future<Json> login = attempt(address, "plumx");
    int64_t resendAtMs = -1;
    while (outcome(login) != "200" && nowMs - sentAtMs < limitMs) {
      if (login.finished() && resendAtMs < 0) resendAtMs = nowMs + retryAfterMsOf(login);
      if (resendAtMs >= 0 && nowMs >= resendAtMs) {
        login = attempt(address, "plumx");
        resendAtMs = -1;
      }
      tick();
    }
    EXPECT_EQ(outcome(login), "200") << address;
    return nowMs - sentAtMs;
  }
  void crowdGuessesFor(int64_t ms) {
    for (const int64_t until = nowMs + ms; nowMs < until;) tick();
  }

  struct Guesser {
    Future<Json> reply = readyFuture(Json());
    int64_t nextAtMs = 0;
  };

  std::shared_ptr<WebContext> ctx;
  int64_t nowMs = 1000000;
  std::multimap<int64_t, Future<void>> timers;
  std::deque<std::function<void()>> started;
  int64_t checkEndsAtMs = -1;
  std::vector<Guesser> crowd;  // none unless a test sends one
  int guessesSent = 0;
  std::map<std::string, int> replies;
};

// Each guess from an address never seen before: most are refused at once for
// want of room, and the table of failures fills; the operator's address that
// logged in before is checked next, and a never-seen one once it asks again.
TEST_F(LoginCrowd, TheOperatorGetsInWhileACrowdOfNewAddressesGuesses) {
  Future<Json> before = attempt("192.0.2.1", "plumx");
  while (!before.finished()) tick();
  ASSERT_EQ(outcome(before), "200");

  crowd.resize(kGuessers);
  crowdGuessesFor(5000);
  EXPECT_GT(replies["503/25000"], 10 * replies["403/23009"]);
  EXPECT_LE(msUntilLoggedIn("192.0.2.1", 60000), 2 * kCheckMs + kTickMs);
  EXPECT_LE(msUntilLoggedIn("192.0.2.2", 60000), 1000 + 3 * kCheckMs);
  EXPECT_LE(msUntilLoggedIn("2001:db8:1:2::1", 60000), 1000 + 3 * kCheckMs);

  // The table of failures full of the crowd's: nobody is refused as busy
  // for it, and the operator gets in as before.
  for (size_t i = ctx->loginGuard->addressCount(); i < LoginGuard::kMaxAddresses; i++) {
    Future<std::shared_ptr<LoginGuard::Attempt>> a = ctx->loginGuard->admit("172.16." + std::to_string(i / 256) + "." +
                                                                           std::to_string(i % 256));
    testing::runLoopPending();
    ASSERT_FALSE(a.failed());
    a.read()->failed();
  }
  replies.clear();
  crowdGuessesFor(5000);
  EXPECT_EQ(ctx->loginGuard->addressCount(), LoginGuard::kMaxAddresses);
  EXPECT_EQ(replies.count("429/25000"), 0u);
  EXPECT_LE(msUntilLoggedIn("192.0.2.1", 60000), 2 * kCheckMs + kTickMs);
  EXPECT_LE(msUntilLoggedIn("192.0.2.3", 60000), 1000 + 3 * kCheckMs);
  EXPECT_LE(ctx->loginGuard->waitingCount(), LoginGuard::kMaxWaitingAddresses);
}

// Two console tabs logging in at once: the second is told why it waits.
TEST_F(LoginCrowd, ASecondLoginFromOneAddressAtOnceSaysSo) {
  Future<Json> first = attempt("192.0.2.1", "plumx");
  Future<Json> second = attempt("192.0.2.1", "plumx");
  ASSERT_EQ(outcome(second), "429/25000");
  try {
    second.read();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.message, "Another login from this address is under way: try again in 1 s");
  }
  while (!first.finished()) tick();
  EXPECT_EQ(outcome(first), "200");
}

// A login whose password was checked before a change, but answered after it,
// never yields a token that outlives the change.
TEST_F(LoginCrowd, ALoginCheckedBeforeAPasswordChangeYieldsAnEndedToken) {
  Future<Json> first = attempt("192.0.2.1", "plumx");
  while (!first.finished()) tick();
  ASSERT_EQ(outcome(first), "200");
  const std::string token = first.read().at("output").at("auth").asString();
  Future<Json> oldLogin = attempt("192.0.2.2", "plumx");
  Future<Json> change = password_update(
      from("192.0.2.1"), Json::parse(R"({"input":{"currentPassword":"plumx","newPassword":"n3w-secret"}})"));
  testing::runLoopPending();
  while (!oldLogin.finished() || !change.finished()) tick();
  ASSERT_EQ(outcome(change), "200");
  ASSERT_EQ(outcome(oldLogin), "200");
  for (const Json& ended : {Json(token), oldLogin.read().at("output").at("auth")}) {
    try {
      checkAuthToken(*ctx, Json::object({{"auth", ended}}));
      ADD_FAILURE() << "an ended token was taken";
    } catch (const HttpException& e) {
      EXPECT_EQ(e.httpCode, 403);
      EXPECT_EQ(e.code, ApiErrorCode::errExpiredAuthToken);
    }
  }
  Future<Json> newLogin = attempt("192.0.2.1", "n3w-secret");
  while (!newLogin.finished()) tick();
  EXPECT_NO_THROW(checkAuthToken(*ctx, Json::object({{"auth", newLogin.read().at("output").at("auth")}})));
}

}  // namespace
}  // namespace velmarond
