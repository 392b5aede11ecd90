// The lexical pieces of JSON text that the reader, the writer and the value
// type share: the number grammar, UTF-8 sequences and a word-at-a-time search
// for the bytes a string scan must stop at. Internal to the JSON module.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "utf8.hpp"

namespace velmarond::jsontext {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the number at the start of s as JSON's grammar has it
// ("-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?), or 0 when
// s does not start with one.
size_t numberTokenLength(std::string_view s);

using velmarond::utf8SequenceLength;

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Eight bytes of text as one word.
inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether a byte needs more than copying when a string is read or written:
// a quote, a backslash, a control byte (below 32) or a byte that is not
// ASCII (128 and above).
inline bool isStringSpecialByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u >= 0x80 || c == '"' || c == '\\';
}

// The same test for the eight bytes of a word at once: the high bit of each
// flagged byte is set. The lowest flagged byte is always a true one (a false
// flag only ever follows a true one, in a more significant byte).
inline uint64_t stringSpecialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below32 = (w - kOnes * 0x20) & ~w & kHigh;
  return (w & kHigh) | below32 | zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\'));
}

// The position of the first such byte at or after i, or size when there is
// none: eight bytes at a time, and on a little-endian machine (where the
// first byte in memory is the least significant) straight to the byte.
inline size_t findStringSpecialByte(const char* s, size_t i, size_t size) {
  for (; i + 8 <= size; i += 8) {
    const uint64_t flags = stringSpecialBytes(loadWord(s + i));
    if (flags == 0) continue;
    if constexpr (std::endian::native == std::endian::little) return i + static_cast<size_t>(std::countr_zero(flags)) / 8;
    break;
  }
  while (i < size && !isStringSpecialByte(s[i])) ++i;
  return i;
}

}  // namespace velmarond::jsontext
