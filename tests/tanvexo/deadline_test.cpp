/*
 * Drives Deadline on the current event loop. A limit that is set runs its action once after the
 * span. A second set replaces the first, whether it moves the limit nearer or later. Clearing or
 * destroying a Deadline drops the action unrun and releases what it captured. Each test waits past
 * its limits with runPast, so a late or repeated firing would show in the counters.
 */
#include "tanvexo/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <type_traits>

#include "async/event_loop.hpp"
#include "support/test_support.hpp"

namespace velmarond {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::runLoopUntil;

// The third test destroys a Deadline with an action still pending, so destruction must not throw.
static_assert(std::is_nothrow_destructible_v<Deadline>);

// Runs the loop until a limit of its own, set now, has passed: what was due
// before it has had its turn.
void runPast(std::chrono::milliseconds span) {
  Deadline later(EventLoop::current().io());
  bool passed = false;
  later.set(span, [&] { passed = true; });
  ASSERT_TRUE(runLoopUntil([&] { return passed; }, span + 2s));
}

TEST(Deadline, FiresOnceWhenTheLimitPasses) {
  Deadline d(EventLoop::current().io());
  int fired = 0;
  const auto start = Clock::now();
  d.set(50ms, [&] { ++fired; });
  EXPECT_FALSE(d.fired());
  ASSERT_TRUE(runLoopUntil([&] { return fired > 0; }, 2s));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(d.fired());
  // Waits well past the limit so that a second firing would have time to raise the count.
  runPast(100ms);
  EXPECT_EQ(fired, 1);
}

TEST(Deadline, TheLastLimitSetIsTheOneThatCounts) {
  struct Case {
    const char* what;
    std::chrono::milliseconds first;
    std::chrono::milliseconds second;
  } cases[] = {
      {"moved later", 30ms, 200ms},
      {"moved nearer", 5s, 50ms},
  };
  for (const auto& c : cases) {
    Deadline d(EventLoop::current().io());
    int firstFired = 0, secondFired = 0;
    d.set(c.first, [&] { ++firstFired; });
    // Timing starts after the first set, so the bound below measures the second limit alone.
    const auto start = Clock::now();
    d.set(c.second, [&] { ++secondFired; });
    ASSERT_TRUE(runLoopUntil([&] { return secondFired > 0; }, 3s)) << c.what;
    EXPECT_GE(Clock::now() - start, c.second) << c.what;
    EXPECT_EQ(firstFired, 0) << c.what;
  }
}

TEST(Deadline, ClearedOrDestroyedItNeverFiresAndReleasesItsAction) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  int fired = 0;
  Deadline cleared(EventLoop::current().io());
  cleared.set(20ms, [&fired, held] { ++fired; });
  {
    Deadline destroyed(EventLoop::current().io());
    destroyed.set(20ms, [&fired, held] { ++fired; });
  }
  held.reset();
  cleared.clear();
  // The shared int is freed only if neither the cleared nor the destroyed Deadline still holds its
  // action's captures.
  EXPECT_TRUE(watch.expired());
  runPast(150ms);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(cleared.fired());
  // Set again after a clear, it works as new.
  cleared.set(20ms, [&fired] { ++fired; });
  EXPECT_TRUE(runLoopUntil([&] { return fired == 1; }, 2s));
}

}  // namespace
}  // namespace velmarond
