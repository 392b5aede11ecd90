#include "log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velmarond {

namespace {

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

void writeWhole(FILE* f, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  appendEscapedLine(line, text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

}  // namespace

void appendEscapedLine(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xf]);
    }
  }
}

void logLine(std::string_view text) { writeWhole(stdout, text); }
void errLine(std::string_view text) { writeWhole(stderr, text); }

int64_t nowTimestamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatTimestamp(int64_t nanos, int fractionDigits) {
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (fractionDigits > 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(frac));
    out.push_back('.');
    out.append(fb, static_cast<size_t>(fractionDigits > 9 ? 9 : fractionDigits));
  }
  out.push_back('Z');
  return out;
}

std::string logTime() { return formatTimestamp(nowTimestamp(), 9); }

}  // namespace velmarond
