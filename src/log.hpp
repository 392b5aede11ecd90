// Log lines on standard output: each written whole and flushed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velmarond {

// Writes text and a newline to standard output in one write, then flushes.
// Text is written as appendEscaped with LogQuotes::kept makes it, so that a
// line is always one line of UTF-8 whatever bytes it holds.
void logLine(std::string_view text);
// The same on standard error.
void errLine(std::string_view text);

enum class LogQuotes { kept, escaped };

// The one escaping of text for the log. Appends text with line feed,
// carriage return and tab as "\n", "\r" and "\t"; the other C0 control
// bytes and DEL as "\x" and two upper-case hex digits; the C1 control
// characters (U+0080 to U+009F) as "\u0080" to "\u009F"; and every byte
// that starts no well-formed UTF-8 sequence as "\x" and its two digits.
// With LogQuotes::escaped, '"' and '\' are written "\"" and "\\" too, so
// that quoted text ends only at its own closing quote.
void appendEscaped(std::string& out, std::string_view text, LogQuotes quotes);

// Bytes from a request as a log line shows them: in double quotes, escaped
// by appendEscaped with LogQuotes::escaped.
std::string quotedForLog(std::string_view bytes);

// Nanoseconds since the Unix epoch, now.
int64_t nowTimestamp();
// Milliseconds of monotonic time: the clock of timeouts, windows and waits.
int64_t steadyMs();
// UTC ISO 8601 with "Z": "2026-12-14T17:50:08.123456789Z" (fraction digits:
// 9 for log lines, 3 for packet reports).
std::string formatTimestamp(int64_t nanos, int fractionDigits);
// formatTimestamp(nowTimestamp(), 9): the head of packet log lines.
std::string logTime();

// Bounds how many lines of one kind are written, so that a peer or a client
// that repeats a fault cannot fill the log: the first `burst` lines of each
// window are written; the rest are counted, and the count is written as one
// line ("... N more like this in the last 60 s") by flushIfDue once the
// window is over, by flush at once, or else with the first line of a later
// window. A count written after its window says when it ended ("... N more
// like this in 14 s up to 3600 s ago"). Safe to share between threads.
class LogThrottle {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, monotonic
  static constexpr int kDefaultBurst = 5;
  static constexpr int64_t kDefaultWindowMs = 60000;

  explicit LogThrottle(std::string what, int burst = kDefaultBurst, int64_t windowMs = kDefaultWindowMs,
                       Clock clock = {});

  // Writes text (by logLine) unless this window's lines are spent; returns
  // whether it was written.
  bool log(std::string_view text);
  // Lines held back in the current window so far.
  uint64_t suppressed() const;
  // Writes the count of the lines held back, if any, and starts a new
  // window with the next line.
  void flush();
  // The same once the current window is over; before that, nothing.
  void flushIfDue();

 private:
  // The count line for now, and the counters reset; empty when nothing was
  // held back. Called with mutex_ held.
  std::string takeSummary(int64_t now);

  std::string what_;
  int burst_;
  int64_t windowMs_;
  Clock clock_;
  mutable std::mutex mutex_;
  int64_t windowStart_ = 0;
  int64_t lastSuppressed_ = 0;
  bool started_ = false;
  int written_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace velmarond
