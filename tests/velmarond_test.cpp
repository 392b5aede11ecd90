#include <gtest/gtest.h>
#include <unistd.h>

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
      testing::ExitedWithCode(1), line);
  EXPECT_EXIT(
      {
        velmarond::installSignalHandlers();
        auto main = velmarond::newMainThreadProxy("main", 0);
        main->createThread("deep", [](std::shared_ptr<velmarond::ThreadProxy>) { overflow(0); }, 0);
        for (;;) pause();
      },
      testing::ExitedWithCode(1), line);
}
