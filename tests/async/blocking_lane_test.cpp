/*
 * Tests BlockingLane, which runs blocking bodies away from the event loop and hands their results
 * back as futures. The first test uses real threads to check that the loop keeps running and that
 * bodies run one at a time. The HeldLane fixture gives the lane a test clock and a starter that
 * only queues each body, so the test decides when each runs. That fixture checks ordering by rank,
 * eviction when the queue is full, the waiting-time limit, and failure to start a thread. The last
 * tests cover the purpose named in that failure and a result that arrives after its lane is
 * destroyed.
 */
#include "async/blocking_lane.hpp"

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

TEST(BlockingLane, WorkRunsOffTheLoopOneAtATime) {
  BlockingLane lane("test work");
  std::atomic<bool> release{false};
  // mostAtOnce keeps the highest number of bodies running together; if it ends at 1, the two
  // pieces never overlapped.
  std::atomic<int> running{0}, mostAtOnce{0};
  auto work = [&] {
    int now = ++running;
    mostAtOnce = std::max(mostAtOnce.load(), now);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return 7;
  };
  Future<int> first = lane.run<int>(0, work);
  Future<int> second = lane.run<int>(1, work);
  // The loop goes on while the work blocks its thread.
  Future<void> tick = sleepAsync(20);
  // The timer can only fire while the loop is free, so reaching it shows the held body does not
  // block the loop.
  ASSERT_TRUE(testing::runLoopUntil([&] { return tick.finished(); }));
  EXPECT_FALSE(first.finished());
  release = true;
  ASSERT_TRUE(testing::runLoopUntil([&] { return first.finished() && second.finished(); }));
  EXPECT_EQ(first.read(), 7);
  EXPECT_EQ(second.read(), 7);
  EXPECT_EQ(mostAtOnce.load(), 1);

  // The thrown ValueError goes to that piece's future only; the piece after it still runs and
  // yields 8.
  Future<int> failing = lane.run<int>(0, []() -> int { throw ValueError("no hash"); });
  Future<int> after = lane.run<int>(0, [] { return 8; });
  ASSERT_TRUE(testing::runLoopUntil([&] { return failing.finished() && after.finished(); }));
  EXPECT_THROW(failing.read(), ValueError);
  EXPECT_EQ(after.read(), 8);
}

// A lane whose "thread" is the test: each body started waits until the
// test runs it, on the test's clock.
class HeldLane : public ::testing::Test {
 protected:
  // The lane takes a clock, a starter for each body, and a purpose name. This starter never runs a
  // body. It queues the body in started, or throws EAGAIN as a system_error to act as a thread
  // that cannot be created.
  BlockingLane lane{[this] { return nowMs; },
                    [this](std::function<void()> body) {
                      if (refuseThreads) throw std::system_error(EAGAIN, std::generic_category());
                      started.push_back(std::move(body));
                    },
                    "password hash"};

  // Runs the oldest body started and delivers its result to the loop.
  void finishOne() {
    ASSERT_FALSE(started.empty());
    std::function<void()> body = std::move(started.front());
    started.pop_front();
    // The body runs on the test thread. The pending loop pass then delivers its result, and the
    // lane may start the next piece through the starter.
    body();
    velmarond::testing::runLoopPending();
  }

  Future<std::string> piece(int64_t rank, std::string name) {
    return lane.run<std::string>(rank, [this, name] {
      // ran lists bodies in the order they actually ran, so a refused or given-up piece never
      // appears in it.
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
  // The result is a string so that EXPECT_EQ can show pending, success and the failure's type and
  // message in a single comparison.
  if (!f.failed()) return f.finished() ? "no failure" : "pending";
  return errorTypeName(f.error()) + ": " + errorMessage(f.error());
}

TEST_F(HeldLane, TheBestRankGoesFirstAndABetterOnePushesOutTheWorst) {
  // The lane is idle, so this piece starts at once whatever its rank and does not count toward
  // waiting().
  Future<std::string> running = piece(5, "running");
  std::vector<Future<std::string>> waiting;
  for (size_t i = 0; i < BlockingLane::kMaxWaiting; i++)
    waiting.push_back(piece(static_cast<int64_t>(i % 3), "w" + std::to_string(i)));
  EXPECT_EQ(lane.waiting(), BlockingLane::kMaxWaiting);
  // Full: a piece no better than the worst waiting is refused at once...
  EXPECT_EQ(failureOf(piece(2, "as bad")), "LaneBusyError: too many waiting");
  // ...a better one takes the place of the worst (of the worst rank, the
  // one that came last).
  Future<std::string> better = piece(1, "better");
  EXPECT_EQ(failureOf(better), "pending");
  EXPECT_EQ(failureOf(waiting[5]), "LaneBusyError: too many waiting");
  EXPECT_EQ(failureOf(waiting[2]), "pending");
  EXPECT_EQ(lane.waiting(), BlockingLane::kMaxWaiting);

  while (!started.empty()) finishOne();
  // The running piece comes first, then lower rank before higher, and arrival order within a rank.
  // better (rank 1) follows w1, w4 and w7, and w2 is last.
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "w0", "w3", "w6", "w1", "w4", "w7", "better", "w2"}));
  EXPECT_EQ(better.read(), "better");
  EXPECT_FALSE(lane.busy());
}

TEST_F(HeldLane, APieceThatWaitedTooLongIsGivenUp) {
  Future<std::string> running = piece(0, "running");
  Future<std::string> stale = piece(0, "stale");
  // stale has waited one millisecond longer than fresh. After the next jump, stale is past
  // kMaxWaitMs and fresh is exactly at it; only stale is given up.
  nowMs += 1;
  Future<std::string> fresh = piece(1, "fresh");
  nowMs += BlockingLane::kMaxWaitMs;
  finishOne();
  EXPECT_EQ(failureOf(stale), "LaneBusyError: waited too long");
  ASSERT_EQ(started.size(), 1u);
  finishOne();
  EXPECT_EQ(fresh.read(), "fresh");
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "fresh"}));
}

TEST_F(HeldLane, WithoutAThreadEveryWaitingPieceFailsAndTheNextOneRuns) {
  Future<std::string> running = piece(0, "running");
  Future<std::string> a = piece(0, "a");
  Future<std::string> b = piece(1, "b");
  refuseThreads = true;
  // When running finishes, the lane tries to start the next piece and the starter throws. The
  // finished result is still delivered, and every waiting piece fails with the same error.
  finishOne();
  EXPECT_EQ(running.read(), "running");
  const std::string noThread =
      "ResourceExhaustedError: cannot start the password hash thread: Resource temporarily unavailable";
  // The message joins the lane's purpose with the system's text for EAGAIN.
  EXPECT_EQ(failureOf(a), noThread);
  EXPECT_EQ(failureOf(b), noThread);
  EXPECT_FALSE(lane.busy());
  // An idle lane that cannot start one answers at once too.
  EXPECT_EQ(failureOf(piece(0, "c")), noThread);

  refuseThreads = false;
  Future<std::string> d = piece(1, "d");
  finishOne();
  EXPECT_EQ(d.read(), "d");
  EXPECT_EQ(ran, (std::vector<std::string>{"running", "d"}));
}

// A lane names its work in that failure, so the log says which lane it was.
TEST(BlockingLaneNoThread, TheFailureNamesTheLanesPurpose) {
  // The clock stays at zero and the starter always throws, so even the first piece fails.
  BlockingLane lane([] { return int64_t{0}; },
                    [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); },
                    "configuration file");
  Future<int> piece = lane.run<int>(0, [] { return 1; });
  ASSERT_TRUE(testing::runLoopUntil([&] { return piece.finished(); }));
  EXPECT_THROW(
      try { piece.read(); } catch (const ResourceExhaustedError& e) {
        EXPECT_STREQ(e.what(), "cannot start the configuration file thread: Resource temporarily unavailable");
        throw;
      },
      ResourceExhaustedError);
}

TEST(BlockingLaneLife, AResultArrivingAfterTheLaneIsGoneIsDeliveredSafely) {
  std::atomic<bool> release{false};
  Future<int> result;
  {
    // Built with only a purpose, the lane uses real threads. It is destroyed here while its body
    // is still blocked.
    BlockingLane lane("test work");
    result = lane.run<int>(0, [&] {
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
