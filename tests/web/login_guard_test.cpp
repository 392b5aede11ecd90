#include "web/login_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

using AttemptRef = std::shared_ptr<LoginGuard::Attempt>;

// The rank of one failure: above any count of tries.
constexpr int64_t kOneFailure = int64_t{1} << 32;

// A guard whose delays are over at once.
class Guard : public ::testing::Test {
 protected:
  std::shared_ptr<LoginGuard> guard =
      std::make_shared<LoginGuard>([this] { return nowMs; }, [](int64_t) { return readyFuture(); });

  Future<AttemptRef> admit(const std::string& address) {
    Future<AttemptRef> f = guard->admit(address);
    velmarond::testing::runLoopPending();
    return f;
  }
  bool heldBack(const std::string& address) {
    Future<AttemptRef> f = admit(address);
    if (!f.failed()) return false;
    try {
      f.read();
    } catch (const LoginHeldBackError&) {
      return true;
    }
    return false;
  }
  void fail(const std::string& address) {
    Future<AttemptRef> f = admit(address);
    ASSERT_TRUE(f.finished() && !f.failed()) << address;
    f.read()->failed();
  }

  int64_t nowMs = 1000000;
};

TEST_F(Guard, TheTableIsBoundedAndKeepsFailingAddressesUntilTheyAreForgotten) {
  for (size_t i = 0; i < LoginGuard::kMaxAddresses; i++) {
    nowMs++;
    fail("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_EQ(guard->addressCount(), LoginGuard::kMaxAddresses);
  // Full of recent failures: new addresses share one place (and its count)
  // instead of washing out the failures of others.
  Future<AttemptRef> newcomer = admit("192.0.2.1");
  ASSERT_FALSE(newcomer.failed());
  EXPECT_TRUE(heldBack("192.0.2.2"));
  EXPECT_EQ(guard->addressCount(), LoginGuard::kMaxAddresses);
  EXPECT_EQ(newcomer.read()->rank(), 0);
  newcomer.read()->failed();
  newcomer = Future<AttemptRef>();
  Future<AttemptRef> second = admit("192.0.2.2");
  EXPECT_GE(second.read()->rank(), kOneFailure);
  second = Future<AttemptRef>();

  // Once the first ones are quiet long enough, they make room.
  nowMs += LoginGuard::kForgetAfterMs - LoginGuard::kMaxAddresses / 2;
  Future<AttemptRef> later = admit("192.0.2.3");
  EXPECT_EQ(later.read()->rank(), 0);
  EXPECT_LT(guard->addressCount(), LoginGuard::kMaxAddresses);
  EXPECT_GT(guard->addressCount(), LoginGuard::kMaxAddresses / 3);
}

TEST_F(Guard, FewerFailuresGoFirstThenFewerTries) {
  EXPECT_EQ(admit("192.0.2.1").read()->rank(), 0);
  // Tries that were dropped, or refused because one was under way, count.
  {
    Future<AttemptRef> first = admit("192.0.2.2");
    EXPECT_TRUE(heldBack("192.0.2.2"));
  }
  const int64_t keepsTrying = admit("192.0.2.2").read()->rank();
  EXPECT_EQ(keepsTrying, 2);
  fail("192.0.2.3");
  const int64_t failedOnce = admit("192.0.2.3").read()->rank();
  EXPECT_GT(failedOnce, keepsTrying);
  EXPECT_LT(failedOnce, 2 * kOneFailure);
  // A success starts the address afresh.
  Future<AttemptRef> ok = admit("192.0.2.2");
  ok.read()->succeeded();
  ok = Future<AttemptRef>();
  EXPECT_EQ(admit("192.0.2.2").read()->rank(), 0);
}

TEST_F(Guard, AQuietAddressStartsAfresh) {
  for (int i = 0; i < 5; i++) fail("192.0.2.7");
  EXPECT_GE(admit("192.0.2.7").read()->rank(), 5 * kOneFailure);
  nowMs += LoginGuard::kForgetAfterMs;
  EXPECT_EQ(admit("192.0.2.7").read()->rank(), 0);
}

TEST_F(Guard, AnAttemptDroppedWithoutAnOutcomeFreesTheAddressAndCountsNothing) {
  static_assert(std::is_nothrow_destructible_v<LoginGuard::Attempt>);
  fail("192.0.2.7");
  {
    Future<AttemptRef> a = admit("192.0.2.7");
    EXPECT_TRUE(heldBack("192.0.2.7"));
  }
  Future<AttemptRef> b = admit("192.0.2.7");
  ASSERT_FALSE(b.failed());
  EXPECT_GE(b.read()->rank(), kOneFailure);
  b.read()->succeeded();
  b = Future<AttemptRef>();
  EXPECT_EQ(admit("192.0.2.7").read()->rank(), 0);

  // An attempt may outlive the guard that let it through (a request still
  // running while the service shuts down): dropping it then is harmless.
  AttemptRef lingering = admit("192.0.2.8").read();
  guard.reset();
  lingering->failed();
  EXPECT_NO_THROW(lingering.reset());
}

// Every reading of the clock is an hour after the last, wherever it is read
// (by the guard or by one of its attempts), so no failure is ever recent:
// the guard never waits. An attempt that read a copy of its own, running
// apart from the guard's, once made the guard wait for hours.
TEST(GuardClock, TheGuardAndItsAttemptsReadOneClock) {
  int64_t waitedMs = 0;
  LoginGuard guard([t = int64_t{0}]() mutable { return t += 3600000; },
                   [&waitedMs](int64_t ms) {
                     waitedMs += ms;
                     return readyFuture();
                   });
  for (int i = 0; i < 20; ++i) {
    Future<AttemptRef> admitted = guard.admit("10.0.0.1");
    velmarond::testing::runLoopPending();
    ASSERT_TRUE(admitted.finished() && !admitted.failed()) << i;
    admitted.read()->failed();
  }
  EXPECT_EQ(waitedMs, 0);
}

// A clock that went back never makes a wait longer than the failures earned.
TEST_F(Guard, AWaitNeverPassesTheDelayTheFailuresEarned) {
  int64_t waitedMs = 0;
  guard = std::make_shared<LoginGuard>([this] { return nowMs; }, [&waitedMs](int64_t ms) {
    waitedMs = ms;
    return readyFuture();
  });
  for (int i = 0; i < LoginGuard::kFreeFailures + 1; ++i) fail("10.0.0.1");
  nowMs -= 3600000;
  Future<AttemptRef> admitted = admit("10.0.0.1");
  ASSERT_FALSE(admitted.failed());
  EXPECT_GT(waitedMs, 0);
  EXPECT_LE(waitedMs, LoginGuard::delayAfter(LoginGuard::kFreeFailures + 1));
}

}  // namespace
}  // namespace velmarond
