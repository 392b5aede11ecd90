#include "web/blocking_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

using Queue = BlockingLane::Queue;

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
  Future<int> first = lane.run<int>(Queue::first, work);
  Future<int> second = lane.run<int>(Queue::second, work);
  // The loop goes on while the work blocks its thread.
  Future<void> tick = sleepAsync(20);
  ASSERT_TRUE(testing::runLoopUntil([&] { return tick.finished(); }));
  EXPECT_FALSE(first.finished());
  release = true;
  ASSERT_TRUE(testing::runLoopUntil([&] { return first.finished() && second.finished(); }));
  EXPECT_EQ(first.read(), 7);
  EXPECT_EQ(second.read(), 7);
  EXPECT_EQ(mostAtOnce.load(), 1);

  Future<int> failing = lane.run<int>(Queue::first, []() -> int { throw ValueError("no hash"); });
  Future<int> after = lane.run<int>(Queue::first, [] { return 8; });
  ASSERT_TRUE(testing::runLoopUntil([&] { return failing.finished() && after.finished(); }));
  EXPECT_THROW(failing.read(), ValueError);
  EXPECT_EQ(after.read(), 8);
}

// A lane whose "thread" is the test: each body started waits until the
// test runs it, on the test's clock.
class HeldLane : public ::testing::Test {
 protected:
  BlockingLane lane{[this] { return nowMs; },
                    [this](std::function<void()> body) {
                      if (refuseThreads) throw std::system_error(EAGAIN, std::generic_category());
                      started.push_back(std::move(body));
                    }};

  // Runs the oldest body started and delivers its result to the loop.
  void finishOne() {
    ASSERT_FALSE(started.empty());
    std::function<void()> body = std::move(started.front());
    started.pop_front();
    body();
    EventLoop::current().runPending();
  }

  Future<std::string> piece(Queue queue, std::string name) {
    return lane.run<std::string>(queue, [this, name] {
      ran.push_back(name);
      return name;
    });
  }

  int64_t nowMs = 0;
  bool refuseThreads = false;
  std::deque<std::function<void()>> started;
  std::vector<std::string> ran;
};

template <class T>
std::string failureOf(const Future<T>& f) {
  if (!f.failed()) return f.finished() ? "no failure" : "pending";
  return errorTypeName(f.error()) + ": " + errorMessage(f.error());
}

TEST_F(HeldLane, TheFirstQueueGoesFirstAndEachQueueIsBounded) {
  Future<std::string> running = piece(Queue::second, "running");
  std::vector<Future<std::string>> later, first;
  for (size_t i = 0; i < BlockingLane::kMaxWaiting; i++) later.push_back(piece(Queue::second, "later" + std::to_string(i)));
  Future<std::string> refused = piece(Queue::second, "refused");
  EXPECT_EQ(failureOf(refused), "LaneBusyError: too many waiting");
  // The first queue has room of its own.
  for (size_t i = 0; i < BlockingLane::kMaxWaiting; i++) first.push_back(piece(Queue::first, "first" + std::to_string(i)));
  EXPECT_EQ(failureOf(piece(Queue::first, "refused")), "LaneBusyError: too many waiting");
  EXPECT_EQ(lane.waiting(Queue::first), BlockingLane::kMaxWaiting);
  EXPECT_EQ(lane.waiting(Queue::second), BlockingLane::kMaxWaiting);

  while (!started.empty()) finishOne();
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "first0", "first1", "first2", "first3", "later0", "later1",
                                           "later2", "later3"}));
  EXPECT_EQ(running.read(), "running");
  EXPECT_EQ(later.back().read(), "later3");
  EXPECT_FALSE(lane.busy());
}

TEST_F(HeldLane, APieceThatWaitedTooLongIsGivenUp) {
  Future<std::string> running = piece(Queue::first, "running");
  Future<std::string> stale = piece(Queue::second, "stale");
  nowMs += 1;
  Future<std::string> fresh = piece(Queue::second, "fresh");
  nowMs += BlockingLane::kMaxWaitMs;
  finishOne();
  EXPECT_EQ(failureOf(stale), "LaneBusyError: waited too long");
  ASSERT_EQ(started.size(), 1u);
  finishOne();
  EXPECT_EQ(fresh.read(), "fresh");
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "fresh"}));
}

TEST_F(HeldLane, WithoutAThreadEveryWaitingPieceFailsAndTheNextOneRuns) {
  Future<std::string> running = piece(Queue::first, "running");
  Future<std::string> a = piece(Queue::first, "a");
  Future<std::string> b = piece(Queue::second, "b");
  refuseThreads = true;
  finishOne();
  EXPECT_EQ(running.read(), "running");
  const std::string noThread =
      "ResourceExhaustedError: cannot start the password hash thread: Resource temporarily unavailable";
  EXPECT_EQ(failureOf(a), noThread);
  EXPECT_EQ(failureOf(b), noThread);
  EXPECT_FALSE(lane.busy());
  // An idle lane that cannot start one answers at once too.
  EXPECT_EQ(failureOf(piece(Queue::first, "c")), noThread);

  refuseThreads = false;
  Future<std::string> d = piece(Queue::second, "d");
  finishOne();
  EXPECT_EQ(d.read(), "d");
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "d"}));
}

TEST(BlockingLaneLife, AResultArrivingAfterTheLaneIsGoneIsDeliveredSafely) {
  std::atomic<bool> release{false};
  Future<int> result;
  {
    BlockingLane lane;
    result = lane.run<int>(Queue::first, [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 3;
    });
  }
  release = true;
  ASSERT_TRUE(testing::runLoopUntil([&] { return result.finished(); }));
  EXPECT_EQ(result.read(), 3);
}

}  // namespace
}  // namespace velmarond
