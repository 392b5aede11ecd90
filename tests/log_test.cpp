#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
      // UTF-8 stays; C1 controls (U+009B is a terminal's CSI) and bytes
      // that are no UTF-8 (a lone byte, a cut or overlong sequence, a
      // surrogate) do not.
      {"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x93\xa1", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\xf0\x9f\x93\xa1\n"},
      {"csi \xc2\x9b[2J nel \xc2\x85 pad \xc2\x80", "csi \\u009B[2J nel \\u0085 pad \\u0080\n"},
      {"lone \xff cut \xe2\x82 over \xc0\xaf sur \xed\xa0\x80 end \xc2",
       "lone \\xFF cut \\xE2\\x82 over \\xC0\\xAF sur \\xED\\xA0\\x80 end \\xC2\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    logLine(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written);
  }
}

// Request bytes in a line: quoted, and nothing inside can end the quote or
// pass for an escape of the log's own.
TEST(QuotedForLog, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string bytes;
    const char* shown;
  } cases[] = {
      {"gw.example.net:9992", "\"gw.example.net:9992\""},
      {"a\" b", "\"a\\\" b\""},
      {"back\\x41slash", "\"back\\\\x41slash\""},
      {"evil\xc2\x9b[2J\xff\r\n", "\"evil\\u009B[2J\\xFF\\r\\n\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedForLog(c.bytes), c.shown) << c.bytes;
  // Written as it is: the line's own escaping leaves it alone.
  ::testing::internal::CaptureStdout();
  logLine("host " + quotedForLog("a\"\xc2\x9b"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "host \"a\\\"\\u009B\"\n");
}

// The text is computed from 64-bit seconds, so it stays right past the end
// of a 32-bit time_t (2038-01-19T03:14:07Z), where a 32-bit board's C
// library would wrap around to 1901.
TEST(FormatTimestamp, CalendarTextAcrossTheWholeRange) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    int64_t nanos;
    int fractionDigits;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797254908 * kSecond + 123456789, 9, "2026-12-14T13:28:28.123456789Z"},
      {1797254908 * kSecond + 123456789, 3, "2026-12-14T13:28:28.123Z"},
      {951782400 * kSecond, 3, "2000-02-29T00:00:00.000Z"},
      {2147483647 * kSecond + 999999999, 9, "2038-01-19T03:14:07.999999999Z"},
      {2147483648 * kSecond, 9, "2038-01-19T03:14:08.000000000Z"},
      {2147483648 * kSecond + 5000000, 3, "2038-01-19T03:14:08.005Z"},
      {4294967296 * kSecond, 0, "2106-02-07T06:28:16Z"},
      {4102444800 * kSecond, 3, "2100-01-01T00:00:00.000Z"},
      {4107542399 * kSecond, 0, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
      {4107542400 * kSecond, 0, "2100-03-01T00:00:00Z"},
      {-1000000, 3, "1969-12-31T23:59:59.999Z"},
      {-2147483648 * kSecond, 0, "1901-12-13T20:45:52Z"},
      {INT64_MAX, 9, "2262-04-11T23:47:16.854775807Z"},
      {INT64_MIN, 9, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTimestamp(c.nanos, c.fractionDigits), c.text) << c.nanos;
  }
}

// A burst per window is written; what is held back is summed up once, ahead
// of the next window's first line, and a quiet window starts afresh.
TEST(LogThrottle, WritesABurstPerWindowThenOneCountedSummary) {
  int64_t now = 1000;
  LogThrottle throttle("upload failed", 2, 60000, [&] { return now; });
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(throttle.log("a"));
  EXPECT_TRUE(throttle.log("b"));
  EXPECT_FALSE(throttle.log("c"));
  now += 59999;
  EXPECT_FALSE(throttle.log("d"));
  EXPECT_EQ(throttle.suppressed(), 2u);
  now += 1;
  EXPECT_TRUE(throttle.log("e"));
  EXPECT_EQ(throttle.suppressed(), 0u);
  now += 120000;
  EXPECT_TRUE(throttle.log("f"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "a\nb\nupload failed: 2 more like this in the last 60 s\ne\nf\n");
}

// The count is written when its window is over, or at once when asked,
// whether more lines follow or not; a count written late says when its
// lines were held back, not a period as long as the silence after them.
TEST(LogThrottle, CountsAreWrittenByTheirOwnClockAndNameTheirPeriod) {
  struct Case {
    const char* name;
    std::function<void(LogThrottle&, int64_t&)> then;
    const char* out;
  };
  const Case cases[] = {
      {"not due within the window", [](LogThrottle& t, int64_t& now) { now += 58999; t.flushIfDue(); }, ""},
      {"due at the window's end",
       [](LogThrottle& t, int64_t& now) {
         now += 59000;
         t.flushIfDue();
         t.flushIfDue();
       },
       "f: 2 more like this in the last 60 s\n"},
      {"at once when asked", [](LogThrottle& t, int64_t& now) { now += 1000; t.flush(); t.flush(); },
       "f: 2 more like this in the last 2 s\n"},
      {"late, with the next line",
       [](LogThrottle& t, int64_t& now) {
         now += 3600000;
         t.log("x");
       },
       "f: 2 more like this in 1 s up to 3600 s ago\nx\n"},
      {"a new window after a flush",
       [](LogThrottle& t, int64_t& now) {
         t.flush();
         now += 10;
         t.log("x");
         t.log("y");
         t.log("z");
         now += 60000;
         t.flushIfDue();
       },
       "f: 2 more like this in the last 1 s\nx\ny\nf: 1 more like this in the last 60 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t now = 0;
    LogThrottle throttle("f", 2, 60000, [&] { return now; });
    ::testing::internal::CaptureStdout();
    throttle.log("a");
    throttle.log("b");
    now += 500;
    throttle.log("c");
    now += 500;
    throttle.log("d");  // now 1000 ms into the window
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a\nb\n");
    ::testing::internal::CaptureStdout();
    c.then(throttle, now);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  }
}

}  // namespace
}  // namespace velmarond
