/*
 * Writes log lines to stdout and stderr and formats UTC timestamps held as 64-bit nanoseconds.
 * logLine and errLine escape control bytes and malformed UTF-8, add a newline and write the line
 * under one mutex, so an escaped message stays on one line. quotedForLog gives the same escaping
 * between quotes, with quotes and backslashes escaped as well. LogThrottle lets at most burst
 * lines through per window and counts the rest. It reports that count in one summary line when the
 * next window starts, or on flush.
 */
#include "log.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#include "utf8.hpp"

namespace velmarond {

namespace {

// One mutex for both streams, so that lines from different threads written through writeWhole
// never interleave.
std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

void writeWhole(FILE* f, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  appendEscaped(line, text, LogQuotes::kept);
  line.push_back('\n');
  // The line is escaped before the lock is taken, so the lock is held only for the write and the
  // flush.
  std::lock_guard<std::mutex> lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text, LogQuotes quotes) {
  static const char digits[] = "0123456789ABCDEF";
  const auto hexByte = [&](const char* prefix, unsigned char b) {
    out += prefix;
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      const size_t n = utf8SequenceLength(text, i);
      if (n == 0) {
        hexByte("\\x", b);
        ++i;
      } else if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        hexByte("\\u00", static_cast<unsigned char>(text[i + 1]));
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    // With LogQuotes::kept, quotes and backslashes are copied unchanged by the next branch.
    if (quotes == LogQuotes::escaped && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(c);
    } else if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      hexByte("\\x", b);
    }
  }
}

std::string quotedForLog(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  appendEscaped(out, bytes, LogQuotes::escaped);
  out.push_back('"');
  return out;
}

void logLine(std::string_view text) { writeWhole(stdout, text); }
void errLine(std::string_view text) { writeWhole(stderr, text); }

// The board's own C++ library may be built with a 32-bit time_t (Debian 12
// armhf), and std::chrono::system_clock::now() reads the clock through it, so
// from 2038-01-19T03:14:08Z on it no longer tells the time. The clock is read
// here with this program's 64-bit time_t, and everything below works in
// 64-bit seconds.
static_assert(sizeof(std::time_t) >= 8, "the program needs a 64-bit time_t (-D_TIME_BITS=64 on 32-bit targets)");

int64_t nowTimestamp() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) throw std::system_error(errno, std::generic_category(), "clock_gettime");
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string formatTimestamp(int64_t nanos, int fractionDigits) {
  using namespace std::chrono;
  // Seconds and fraction apart first: floor<seconds> in nanoseconds would
  // leave the int64_t range near its ends.
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  // Division truncates toward zero, so a negative remainder borrows one second. For example, nanos
  // = -1 gives secs -1 and frac 999999999, which prints as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const sys_seconds instant{seconds{secs}};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{instant - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (fractionDigits > 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(frac));
    out.push_back('.');
    // The fraction is cut, not rounded: frac 5000000 with three digits gives ".005", and more than
    // nine digits gives nine.
    out.append(fb, static_cast<size_t>(fractionDigits > 9 ? 9 : fractionDigits));
  }
  out.push_back('Z');
  return out;
}

std::string logTime() { return formatTimestamp(nowTimestamp(), 9); }

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Without a clock, the throttle uses steadyMs, which wall-clock changes do not move.
LogThrottle::LogThrottle(std::string what, int burst, int64_t windowMs, Clock clock)
    : what_(std::move(what)), burst_(burst), windowMs_(windowMs), clock_(clock ? std::move(clock) : Clock(steadyMs)) {}

std::string LogThrottle::takeSummary(int64_t now) {
  std::string summary;
  if (started_ && suppressed_ > 0) {
    auto seconds = [](int64_t ms) { return std::to_string(std::max<int64_t>(1, (ms + 999) / 1000)); };
    summary = what_ + ": " + std::to_string(suppressed_) + " more like this in ";
    // When called before the window ends, the summary names its age. Otherwise it gives the span
    // of suppressed lines, rounded up and at least 1. For example, with windowStart 0,
    // lastSuppressed 2500 and now 10000, it reads "3 s up to 7 s ago".
    if (now - windowStart_ <= windowMs_)
      summary += "the last " + seconds(now - windowStart_) + " s";
    else
      summary += seconds(lastSuppressed_ - windowStart_) + " s up to " + std::to_string((now - lastSuppressed_) / 1000) +
                 " s ago";
  }
  // Clearing started_ makes the next log call open a fresh window at its own time.
  started_ = false;
  written_ = 0;
  suppressed_ = 0;
  return summary;
}

bool LogThrottle::log(std::string_view text) {
  std::string summary;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    // An expired window's summary is taken before the new window starts, so it is printed ahead of
    // the line that opened the new window.
    if (!started_ || now - windowStart_ >= windowMs_) {
      summary = takeSummary(now);
      started_ = true;
      windowStart_ = now;
    }
    if (written_ >= burst_) {
      ++suppressed_;
      lastSuppressed_ = now;
      return false;
    }
    ++written_;
  }
  // Both lines are written after the throttle's lock is released.
  if (!summary.empty()) logLine(summary);
  logLine(text);
  return true;
}

void LogThrottle::flush() {
  std::string summary;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    summary = takeSummary(clock_());
  }
  if (!summary.empty()) logLine(summary);
}

void LogThrottle::flushIfDue() {
  std::string summary;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    // It returns with nothing written while the window is still open or no window has started.
    if (!started_ || now - windowStart_ < windowMs_) return;
    summary = takeSummary(now);
  }
  if (!summary.empty()) logLine(summary);
}

// The count covers the current window only, because takeSummary resets it to zero.
uint64_t LogThrottle::suppressed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suppressed_;
}

}  // namespace velmarond
