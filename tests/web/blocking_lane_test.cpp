#include "web/blocking_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

TEST(BlockingLane, WorkRunsOffTheLoopOneAtATime) {
  BlockingLane lane;
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, mostAtOnce{0};
  auto work = [&] {
    int now = ++running;
    mostAtOnce = std::max(mostAtOnce.load(), now);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return 7;
  };
  Future<int> first = lane.run<int>(work);
  Future<int> second = lane.run<int>(work);
  // The loop goes on while the work blocks its thread.
  Future<void> tick = sleepAsync(20);
  ASSERT_TRUE(testing::runLoopUntil([&] { return tick.finished(); }));
  EXPECT_FALSE(first.finished());
  release = true;
  ASSERT_TRUE(testing::runLoopUntil([&] { return first.finished() && second.finished(); }));
  EXPECT_EQ(first.read(), 7);
  EXPECT_EQ(second.read(), 7);
  EXPECT_EQ(mostAtOnce.load(), 1);

  Future<int> failing = lane.run<int>([]() -> int { throw ValueError("no hash"); });
  Future<int> after = lane.run<int>([] { return 8; });
  ASSERT_TRUE(testing::runLoopUntil([&] { return failing.finished() && after.finished(); }));
  EXPECT_THROW(failing.read(), ValueError);
  EXPECT_EQ(after.read(), 8);
}

}  // namespace
}  // namespace velmarond
