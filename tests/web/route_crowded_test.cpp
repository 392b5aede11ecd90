#include "web/route.hpp"

#include "web/routes_fixture.hpp"

namespace velmarond {
namespace {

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
                                                   },
                                                   "password hash");
  }

  // Runs the check started first, and delivers its result.
  void runOneCheck() {
    std::function<void()> body = std::move(started.front());
    started.pop_front();
    body();
    checksRun++;
    velmarond::testing::runLoopPending();
  }
  // Runs every check started and those they let start.
  void runChecks() {
    velmarond::testing::runLoopPending();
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
    velmarond::testing::runLoopPending();
  }

  Future<Json> attempt(const HttpSessionRef& from, const std::string& password = "guess") {
    Future<Json> reply = login_password(from, Json::object({{"username", "admin"}, {"password", password}}));
    velmarond::testing::runLoopPending();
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
  constexpr int kGuessingAddresses = 300;
  constexpr int64_t kBoardCheckMs = 250;
  constexpr int64_t kResendMs = 1000;  // a refused or answered guesser is back a second later

  struct Client {
    HttpSessionRef from;
    Future<Json> reply = readyFuture(Json());  // each guesser sends at once
    int64_t resendAtMs = 0;
    bool checked = false;  // a check of its password has been answered
  };
  std::vector<Client> guessers(kGuessingAddresses);
  for (int i = 0; i < kGuessingAddresses; i++)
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
    if (checkEndsAtMs < 0 && !started.empty()) checkEndsAtMs = nowMs + kBoardCheckMs;
  };
  // The operator logs in, sending again a second after a refusal: how long
  // until the answer.
  auto operatorLogsIn = [&](const std::string& address) -> int64_t {
    const HttpSessionRef from = sessionFrom(address);
    const int64_t sentAtMs = nowMs;
    Future<Json> login = attempt(from, "plumx");
    int64_t resendAtMs = INT64_MAX;
    while (outcome(login) != "200" && nowMs - sentAtMs < 2 * kGuessingAddresses * kBoardCheckMs) {
      if (checkEndsAtMs < 0 && !started.empty()) checkEndsAtMs = nowMs + kBoardCheckMs;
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
  EXPECT_LE(operatorLogsIn("192.0.2.9"), 2 * kBoardCheckMs);
  EXPECT_LE(operatorLogsIn("192.0.2.10"), (kGuessingAddresses + 2) * kBoardCheckMs + kResendMs);

  while (!checkedEveryOne() && nowMs - start < 600000) step();
  ASSERT_TRUE(checkedEveryOne());
  for (const int64_t until = nowMs + 10000; nowMs < until;) step();
  EXPECT_LE(operatorLogsIn("192.0.2.11"), 2 * kBoardCheckMs);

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

}  // namespace
}  // namespace velmarond
