#include "utils/expire_hash_set.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "log.hpp"

namespace velmarond {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// A key of the set: the bytes of n, little-endian, as many as it takes.
std::vector<uint8_t> keyOf(int64_t n) {
  std::vector<uint8_t> out;
  for (auto v = static_cast<uint64_t>(n); v != 0; v >>= 8) out.push_back(static_cast<uint8_t>(v));
  return out;
}

constexpr size_t kRoomy = 1 << 20;

class ExpireHashSetTest : public ::testing::Test {
 protected:
  int64_t now = 0;
  ExpireHashSetRef set = newExpireHashSet(180 * kSecond, kRoomy, [this] { return now; });

  bool containsAt(int64_t seconds, int64_t key) {
    now = seconds * kSecond;
    return set->contains(keyOf(key));
  }
  void inclAt(int64_t seconds, int64_t key) {
    now = seconds * kSecond;
    set->incl(keyOf(key));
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
  EXPECT_EQ(set->heldBytes(), 1 + ExpireHashSet::kEntryBytes);
  inclAt(2, -1);
  inclAt(3, 0xFFFFFFFFll);
  EXPECT_TRUE(containsAt(4, 5));
  EXPECT_TRUE(containsAt(4, -1));
  EXPECT_TRUE(containsAt(4, 0xFFFFFFFFll));
  EXPECT_FALSE(containsAt(4, 0x7FFFFFFFll));
}

// Keys are compared whole: a prefix, an extension or one changed byte is
// another key, whatever their hashes.
TEST_F(ExpireHashSetTest, KeysAreComparedByteForByte) {
  const std::vector<uint8_t> key = {0x40, 0x01, 0x02, 0x03, 0x04, 0x00, 0x05, 0x00};
  set->incl(key);
  set->incl({});
  EXPECT_TRUE(set->contains(key));
  EXPECT_TRUE(set->contains({}));
  std::vector<uint8_t> other = key;
  other.back() = 0x01;
  EXPECT_FALSE(set->contains(other));
  EXPECT_FALSE(set->contains(std::span(key).first(7)));
  other = key;
  other.push_back(0);
  EXPECT_FALSE(set->contains(other));
}

// A flood of distinct keys cannot take more than the bound: the current
// generation that fills half of it becomes the previous one early, and the
// oldest keys go first.
TEST(ExpireHashSet, AFloodStaysWithinTheBoundAndForgetsTheOldestFirst) {
  int64_t now = 0;
  constexpr size_t kKeyBytes = 32;
  constexpr size_t kBound = 100 * (kKeyBytes + ExpireHashSet::kEntryBytes);
  auto set = newExpireHashSet(180 * kSecond, kBound, [&now] { return now; });
  auto key = [](uint32_t i) {
    std::vector<uint8_t> k(kKeyBytes, 0xA5);
    for (size_t b = 0; b < 4; b++) k[b] = static_cast<uint8_t>(i >> (8 * b));
    return k;
  };
  for (uint32_t i = 0; i < 1000; i++) {
    set->incl(key(i));
    ASSERT_LE(set->heldBytes(), kBound) << i;
  }
  // Within the window, but pushed out by the 900 keys after them.
  EXPECT_FALSE(set->contains(key(0)));
  EXPECT_FALSE(set->contains(key(899)));
  // The newest half generation or more is still held.
  for (uint32_t i = 950; i < 1000; i++) EXPECT_TRUE(set->contains(key(i))) << i;
  // Ageing gives the memory back.
  now = 361 * kSecond;
  EXPECT_FALSE(set->contains(key(999)));
  EXPECT_EQ(set->heldBytes(), 0u);
}

TEST(ExpireHashSet, MonotonicClockByDefault) {
  const auto steady = [] { return steadyMs() * 1'000'000; };
  const int64_t before = steady();
  const int64_t t = ExpireHashSet::defaultNow();
  EXPECT_GE(t, before);
  EXPECT_LE(t, steady());
  auto set = newExpireHashSet(180 * kSecond, kRoomy);
  set->incl(keyOf(42));
  EXPECT_TRUE(set->contains(keyOf(42)));
  EXPECT_FALSE(set->contains(keyOf(43)));
}

}  // namespace
}  // namespace velmarond
