#include "stop_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

struct StopRequest : ::testing::Test {
  void SetUp() override { testing::clearStopRequest(); }
  void TearDown() override { testing::clearStopRequest(); }
};

TEST_F(StopRequest, NoStopUntilOneIsAskedFor) { EXPECT_FALSE(stopRequested()); }

TEST_F(StopRequest, AStopAskedForOnOneThreadIsSeenOnEveryOtherAndStays) {
  std::thread([] { requestStop(); }).join();
  EXPECT_TRUE(stopRequested());
  std::atomic<bool> seen{false};
  std::thread([&seen] { seen = stopRequested(); }).join();
  EXPECT_TRUE(seen.load());
  // Asked for again, it is still one stop.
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
