#include "log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmarond {
namespace {

TEST(LogLine, ControlCharactersNeverStartALineOfTheirOwn) {
  struct Case {
    std::string text;
    const char* written;
  } cases[] = {
      {"plain text, quotes \" and backslash \\ kept", "plain text, quotes \" and backslash \\ kept\n"},
      {"X\n2099-01-01T00:00:00.000000000Z recv FORGED", "X\\n2099-01-01T00:00:00.000000000Z recv FORGED\n"},
      {"a\rb\tc", "a\\rb\\tc\n"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1B[2Jdel\\x7F\n"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    logLine(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written);
  }
}

}  // namespace
}  // namespace velmarond
