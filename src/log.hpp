// Log lines on standard output: each written whole and flushed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmarond {

// Writes text and a newline to standard output in one write, then flushes.
void logLine(std::string_view text);
// The same on standard error.
void errLine(std::string_view text);

// Nanoseconds since the Unix epoch, now.
int64_t nowTimestamp();
// UTC ISO 8601 with "Z": "2026-12-14T17:50:08.123456789Z" (fraction digits:
// 9 for log lines, 3 for packet reports).
std::string formatTimestamp(int64_t nanos, int fractionDigits);
// formatTimestamp(nowTimestamp(), 9): the head of packet log lines.
std::string logTime();

}  // namespace velmarond
