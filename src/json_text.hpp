// The lexical pieces of JSON text that the reader, the writer and the value
// type share: the number grammar, UTF-8 sequences and a word-at-a-time test
// for the bytes a string scan must stop at. Internal to the JSON module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmarond::jsontext {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the number at the start of s as JSON's grammar has it
// ("-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?), or 0 when
// s does not start with one.
size_t numberTokenLength(std::string_view s);

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when
// the bytes there are not one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short).
size_t utf8SequenceLength(std::string_view s, size_t i);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Eight bytes of text, in memory order whatever the machine's byte order
// (only whether a byte qualifies matters, never where it is).
inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether any of the eight bytes is a quote, a backslash, a control byte
// (below 32) or not ASCII (128 and above): the bytes at which reading or
// writing a string has more to do than copy.
inline bool hasStringSpecialByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below32 = (w - kOnes * 0x20) & ~w & kHigh;
  const uint64_t quote = hasZeroByte(w ^ (kOnes * '"'));
  const uint64_t backslash = hasZeroByte(w ^ (kOnes * '\\'));
  return ((w & kHigh) | below32 | quote | backslash) != 0;
}

// The first position at or after i (up to the end) whose 8-byte word holds
// such a byte; the bytes before it need no attention.
inline size_t skipPlainWords(const char* s, size_t i, size_t size) {
  while (i + 8 <= size && !hasStringSpecialByte(loadWord(s + i))) i += 8;
  return i;
}

}  // namespace velmarond::jsontext
