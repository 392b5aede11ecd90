#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "threadproxy.hpp"
#include "velmarond.hpp"

namespace {

volatile bool deeper = true;

// Recursion that no compiler turns into a loop.
int overflow(int depth) {
  if (!deeper) return 0;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return overflow(depth + 1) + frame[0];
}

}  // namespace

// A stack overflow, in the main thread or in a created thread, still writes
// the SIGSEGV line and ends with status 1.
TEST(SignalDeathTest, StackOverflowWritesTheSigsegvLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* line = "SIGSEGV: Illegal storage access\\. \\(Attempt to read from nil\\?\\)";
  EXPECT_EXIT(
      {
        velmarond::installSignalHandlers();
        overflow(0);
      },
      ::testing::ExitedWithCode(1), line);
  EXPECT_EXIT(
      {
        velmarond::installSignalHandlers();
        auto main = velmarond::newMainThreadProxy("main", 0);
        main->createThread("deep", [](std::shared_ptr<velmarond::ThreadProxy>) { overflow(0); }, 0);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(1), line);
}

// A soft descriptor limit below the hard one is raised to it, with one line
// naming both; at the hard limit already, the line names the limit.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 257) GTEST_SKIP() << "no finite hard limit above 256";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  ::testing::internal::CaptureStdout();
  velmarond::raiseDescriptorLimit();
  rlimit raised{};
  getrlimit(RLIMIT_NOFILE, &raised);
  velmarond::raiseDescriptorLimit();
  const std::string log = ::testing::internal::GetCapturedStdout();
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  const std::string hard = std::to_string(saved.rlim_max);
  EXPECT_EQ(log, "Descriptor limit raised from 256 to " + hard + "\nDescriptor limit " + hard + "\n");
}
