#include "utils/expire_hash_set.hpp"

#include <gtest/gtest.h>

#include "log.hpp"

namespace velmarond {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

class ExpireHashSetTest : public ::testing::Test {
 protected:
  int64_t now = 0;
  ExpireHashSetRef set = newExpireHashSet(180 * kSecond, [this] { return now; });

  bool containsAt(int64_t seconds, int64_t key) {
    now = seconds * kSecond;
    return set->contains(key);
  }
  void inclAt(int64_t seconds, int64_t key) {
    now = seconds * kSecond;
    set->incl(key);
  }
};

TEST_F(ExpireHashSetTest, KeyFoundWithinTheWindow) {
  inclAt(0, 7);
  EXPECT_TRUE(containsAt(100, 7));
  EXPECT_TRUE(containsAt(179, 7));
  EXPECT_FALSE(containsAt(179, 8));
}

TEST_F(ExpireHashSetTest, KeyMovesToPreviousGenerationThenGoes) {
  inclAt(0, 7);
  EXPECT_TRUE(containsAt(200, 7));  // generation change at 200 s
  EXPECT_TRUE(containsAt(370, 7));  // no change since 200 s
  EXPECT_FALSE(containsAt(380, 7));
}

TEST_F(ExpireHashSetTest, KeyAddedAfterAChange) {
  EXPECT_FALSE(containsAt(200, 1));
  inclAt(210, 1);
  EXPECT_TRUE(containsAt(379, 1));
  EXPECT_TRUE(containsAt(380, 1));  // moved to the previous generation
  EXPECT_TRUE(containsAt(559, 1));
  EXPECT_FALSE(containsAt(560, 1));
}

TEST_F(ExpireHashSetTest, LongSilenceForgetsEverything) {
  inclAt(0, 1);
  inclAt(179, 2);
  EXPECT_FALSE(containsAt(361, 2));
  EXPECT_FALSE(containsAt(361, 1));
}

// A clock that steps back (the wall clock set by NTP at boot) must not stop
// ageing for the length of the step: it goes on from the new time.
TEST_F(ExpireHashSetTest, BackwardClockStepDelaysAgeingByAtMostOneWindow) {
  inclAt(100, 3);
  EXPECT_TRUE(containsAt(-1000, 3));  // 1100 s back
  inclAt(-990, 4);
  EXPECT_TRUE(containsAt(-821, 3));   // within one window of the step
  EXPECT_TRUE(containsAt(-800, 3));   // generation change: 3 and 4 move back
  EXPECT_TRUE(containsAt(-800, 4));
  EXPECT_FALSE(containsAt(-620, 3));  // second change: gone, long before 100 s
  EXPECT_FALSE(containsAt(-620, 4));
}

TEST_F(ExpireHashSetTest, RepeatedAndExtremeKeys) {
  inclAt(0, 5);
  inclAt(1, 5);
  inclAt(2, -1);
  inclAt(3, 0xFFFFFFFFll);
  EXPECT_TRUE(containsAt(4, 5));
  EXPECT_TRUE(containsAt(4, -1));
  EXPECT_TRUE(containsAt(4, 0xFFFFFFFFll));
  EXPECT_FALSE(containsAt(4, 0x7FFFFFFFll));
}

TEST(ExpireHashSet, MonotonicClockByDefault) {
  const auto steady = [] { return steadyMs() * 1'000'000; };
  const int64_t before = steady();
  const int64_t t = ExpireHashSet::defaultNow();
  EXPECT_GE(t, before);
  EXPECT_LE(t, steady());
  auto set = newExpireHashSet(180 * kSecond);
  set->incl(42);
  EXPECT_TRUE(set->contains(42));
  EXPECT_FALSE(set->contains(43));
}

}  // namespace
}  // namespace velmarond
