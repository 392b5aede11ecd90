#include "web/login_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

using AttemptRef = std::shared_ptr<LoginGuard::Attempt>;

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
  // The rank of an attempt from address that is dropped without an outcome.
  int64_t rankOf(const std::string& address) {
    Future<AttemptRef> f = admit(address);
    EXPECT_TRUE(f.finished() && !f.failed()) << address;
    return f.finished() && !f.failed() ? f.read()->rank() : -1;
  }
  void fail(const std::string& address) {
    Future<AttemptRef> f = admit(address);
    ASSERT_TRUE(f.finished() && !f.failed()) << address;
    f.read()->failed();
  }
  void succeed(const std::string& address) {
    Future<AttemptRef> f = admit(address);
    ASSERT_TRUE(f.finished() && !f.failed()) << address;
    f.read()->succeeded();
  }
  // Fills the table with addresses that failed once each, a millisecond apart.
  void fillWithFailures() {
    for (size_t i = 0; i < LoginGuard::kMaxAddresses; i++) {
      nowMs++;
      fail("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
  }

  int64_t nowMs = 1000000;
};

TEST_F(Guard, AnIPv6ClientIsCountedByItsSlash64) {
  for (int i = 0; i < LoginGuard::kFreeFailures; i++) fail("2001:db8:1:2::" + std::to_string(i + 1));
  EXPECT_EQ(guard->addressCount(), 1u);
  // One attempt at a time from the whole /64, and its failures are shared.
  Future<AttemptRef> first = admit("2001:db8:1:2::a");
  ASSERT_FALSE(first.failed());
  EXPECT_TRUE(heldBack("2001:db8:1:2:ffff::b"));
  EXPECT_FALSE(heldBack("2001:db8:1:3::a"));
  EXPECT_GT(first.read()->rank(), rankOf("2001:db8:1:3::a"));
  // A link-local client too, as the socket layer writes it, scope and all.
  for (int i = 0; i < LoginGuard::kFreeFailures; i++) fail("fe80::" + std::to_string(i + 2) + "%lo");
  EXPECT_EQ(guard->addressCount(), 2u);
  EXPECT_GT(rankOf("fe80::9%lo"), rankOf("2001:db8:1:3::a"));
}

TEST_F(Guard, TheTableIsBoundedAndAFullOneTakesANewcomerForAnAddressWithoutHistory) {
  fillWithFailures();
  EXPECT_EQ(guard->addressCount(), LoginGuard::kMaxAddresses);
  const int64_t fresh = rankOf("192.0.2.1");
  EXPECT_LT(fresh, rankOf("10.0.0.1"));
  // Newcomers are never refused because of other addresses, and each is
  // checked as one without failures; theirs go uncounted.
  for (int i = 0; i < 2 * LoginGuard::kFreeFailures; i++) {
    EXPECT_FALSE(heldBack("192.0.2.2"));
    fail("192.0.2.3");
  }
  EXPECT_EQ(guard->addressCount(), LoginGuard::kMaxAddresses);
  EXPECT_EQ(rankOf("192.0.2.3"), rankOf("192.0.2.1"));
  // The failures of the others stay until they are forgotten, then make room.
  EXPECT_GT(rankOf("10.0.15.255"), rankOf("192.0.2.3"));
  nowMs += LoginGuard::kForgetAfterMs - LoginGuard::kMaxAddresses / 2;
  fail("192.0.2.3");
  EXPECT_LT(guard->addressCount(), LoginGuard::kMaxAddresses);
  EXPECT_GT(guard->addressCount(), LoginGuard::kMaxAddresses / 3);
  EXPECT_GT(rankOf("192.0.2.3"), rankOf("192.0.2.4"));
}

TEST_F(Guard, KnownAddressesFirstThenFewerFailuresThenWhoAskedFirst) {
  fail("192.0.2.1");
  succeed("192.0.2.1");
  nowMs++;
  for (int i = 0; i < 2; i++) fail("192.0.2.1");  // a typo or two
  nowMs++;
  for (int i = 0; i < 2; i++) fail("192.0.2.2");
  fail("192.0.2.3");
  nowMs++;
  const int64_t known = rankOf("192.0.2.1");
  const int64_t twoFailures = rankOf("192.0.2.2");
  const int64_t oneFailure = rankOf("192.0.2.3");
  const int64_t askedFirst = rankOf("192.0.2.4");
  nowMs++;
  const int64_t askedLater = rankOf("192.0.2.5");
  EXPECT_LT(known, askedFirst);
  EXPECT_LT(askedFirst, askedLater);
  EXPECT_LT(askedLater, oneFailure);
  EXPECT_LT(oneFailure, twoFailures);
  // Asking again keeps an address's place: it never worsens its standing,
  // however often it was refused, while it is not checked.
  nowMs += 5000;
  for (int i = 0; i < 20; i++) {
    Future<AttemptRef> a = admit("192.0.2.4");
    EXPECT_TRUE(heldBack("192.0.2.4"));
  }
  EXPECT_EQ(rankOf("192.0.2.4"), askedFirst);
  EXPECT_LT(rankOf("192.0.2.5"), rankOf("192.0.2.6"));
  // A check ends its wait: the next attempt asks anew.
  fail("192.0.2.4");
  EXPECT_GT(rankOf("192.0.2.4"), rankOf("192.0.2.7"));
  // A success is remembered for days, not for ever.
  nowMs += LoginGuard::kKnownForMs;
  const int64_t fresh = rankOf("192.0.2.8");
  EXPECT_GE(rankOf("192.0.2.1"), fresh);
}

TEST_F(Guard, AKnownAddressStaysAheadOfAFullTableOfFailures) {
  succeed("192.0.2.1");
  fillWithFailures();
  EXPECT_EQ(guard->knownCount(), 1u);
  EXPECT_LT(rankOf("192.0.2.1"), rankOf("192.0.2.2"));
  // The known addresses are bounded too; the oldest success goes first.
  for (size_t i = 0; i < LoginGuard::kMaxKnownAddresses; i++) {
    nowMs++;
    succeed("198.51.100." + std::to_string(i));
  }
  EXPECT_EQ(guard->knownCount(), LoginGuard::kMaxKnownAddresses);
  EXPECT_GT(rankOf("192.0.2.1"), rankOf("198.51.100.0"));
}

// Between two tries of one address, a crowd asks from four times as many
// new addresses as a first-come table of kMaxWaitingAddresses could keep:
// the address keeps its place ahead of them. The crowd displaces a given
// address by chance only (about one in a hundred here; the bound below
// leaves room for chance, failing about once in 300 million runs).
TEST_F(Guard, AnAddressThatAsksAgainKeepsItsPlaceAheadOfACrowdThatAsksOnce) {
  int crowd = 0;
  auto crowdAddress = [](int n) {
    return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
           std::to_string(n % 256);
  };
  auto crowdAsks = [&](size_t n) {
    for (size_t i = 0; i < n; i++, crowd++) {
      if (i % 16 == 0) nowMs++;
      rankOf(crowdAddress(crowd));
    }
  };
  std::vector<std::pair<std::string, int64_t>> returning;
  for (int i = 0; i < 64; i++) {
    const std::string address = "192.0.2." + std::to_string(i);
    returning.emplace_back(address, rankOf(address));
  }
  crowdAsks(4 * LoginGuard::kMaxWaitingAddresses);
  std::vector<std::pair<std::string, int64_t>> kept;
  for (const auto& [address, firstAsked] : returning)
    if (rankOf(address) == firstAsked) kept.emplace_back(address, firstAsked);
  EXPECT_GE(kept.size(), 56u);
  // Once they asked again, no crowd displaces them.
  crowdAsks(4 * LoginGuard::kFirstAskSlots);
  for (const auto& [address, firstAsked] : kept) EXPECT_EQ(rankOf(address), firstAsked) << address;
  // A crowd that asks twice fills the table of those that asked again to
  // its bound, and no further.
  const int start = crowd;
  crowdAsks(2 * LoginGuard::kMaxWaitingAddresses);
  for (int n = start; n < crowd; n++) rankOf(crowdAddress(n));
  EXPECT_EQ(guard->waitingCount(), LoginGuard::kMaxWaitingAddresses);
  // An address that stops asking loses its place.
  nowMs += LoginGuard::kWaitingForgetMs;
  ASSERT_FALSE(kept.empty());
  EXPECT_GT(rankOf(kept.front().first), kept.front().second);
}

TEST_F(Guard, AQuietAddressStartsAfresh) {
  for (int i = 0; i < 5; i++) fail("192.0.2.7");
  nowMs++;
  EXPECT_GT(rankOf("192.0.2.7"), rankOf("192.0.2.8"));
  nowMs += LoginGuard::kForgetAfterMs;
  const int64_t fresh = rankOf("192.0.2.8");
  EXPECT_EQ(rankOf("192.0.2.7"), fresh);
  EXPECT_EQ(guard->addressCount(), 0u);
}

TEST_F(Guard, AnAttemptDroppedWithoutAnOutcomeFreesTheAddressAndCountsNothing) {
  static_assert(std::is_nothrow_destructible_v<LoginGuard::Attempt>);
  fail("192.0.2.7");
  const int64_t failedOnce = rankOf("192.0.2.7");
  {
    Future<AttemptRef> a = admit("192.0.2.7");
    EXPECT_TRUE(heldBack("192.0.2.7"));
  }
  EXPECT_EQ(rankOf("192.0.2.7"), failedOnce);
  succeed("192.0.2.7");
  EXPECT_LT(rankOf("192.0.2.7"), failedOnce);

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
