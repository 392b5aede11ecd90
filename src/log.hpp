// Log lines on standard output: each written whole and flushed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmarond {

// Writes text and a newline to standard output in one write, then flushes.
// Control characters in text (which may come from a request or a packet)
// are written escaped, as by appendEscapedLine, so that a text is always
// one line.
void logLine(std::string_view text);
// The same on standard error.
void errLine(std::string_view text);

// Appends text with every control character escaped: line feed, carriage
// return and tab as "\n", "\r" and "\t", the other bytes below 0x20 and
// 0x7F as "\x" and two upper-case hex digits. Other bytes stay as they are.
void appendEscapedLine(std::string& out, std::string_view text);

// Nanoseconds since the Unix epoch, now.
int64_t nowTimestamp();
// UTC ISO 8601 with "Z": "2026-12-14T17:50:08.123456789Z" (fraction digits:
// 9 for log lines, 3 for packet reports).
std::string formatTimestamp(int64_t nanos, int fractionDigits);
// formatTimestamp(nowTimestamp(), 9): the head of packet log lines.
std::string logTime();

}  // namespace velmarond
