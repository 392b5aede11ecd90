#include "stop_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

struct StopRequest : ::testing::Test {
  void SetUp() override { testing::clearStopRequest(); }
  void TearDown() override { testing::clearStopRequest(); }
};

// A thread working off a backlog looks at the flag between two pieces of
// work, with nothing else in between that would make it read memory again:
// it keeps going until another thread marks the stop while it runs, then
// sees the stop at once. With a plain bool an optimised build may read the
// flag once, or drop the empty loop altogether: the thread would then
// never end, or end before any stop.
TEST_F(StopRequest, ABusyThreadSeesAStopMarkedMeanwhileOnAnother) {
  // Shared with the thread, which may outlive the test when it fails.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> endedSeen = ended->get_future();
  std::thread busy([started, ended] {
    *started = true;
    while (!stopRequested()) {
    }
    ended->set_value();
  });
  while (!*started) std::this_thread::yield();
  EXPECT_EQ(endedSeen.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  requestStop();
  if (endedSeen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // It spins on until the process ends.
    busy.detach();
    FAIL() << "the busy thread never saw the stop";
  }
  busy.join();
  // Asked for again, it is still one stop, and it stays.
  requestStop();
  EXPECT_TRUE(stopRequested());
}

TEST_F(StopRequest, ATestCanClearItForTheNext) {
  requestStop();
  testing::clearStopRequest();
  EXPECT_FALSE(stopRequested());
}

}  // namespace
}  // namespace velmarond
