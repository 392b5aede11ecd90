// LoRaWAN identifiers and keys as fixed-size byte arrays, and their hex text.
//
// Every array holds its bytes in the order in which they travel in a frame
// (least significant byte first for addresses, EUIs and nonces). Nothing here
// reverses bytes: text is parsed in text order and written in stored order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace velmarond {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

using Eui = std::array<uint8_t, 8>;
using DevAddr = std::array<uint8_t, 4>;
using NetId = std::array<uint8_t, 3>;
using AppNonce = std::array<uint8_t, 3>;
using DevNonce = std::array<uint8_t, 2>;
using Mic = std::array<uint8_t, 4>;
using AesKey = std::array<uint8_t, 16>;

// Two upper-case hex digits per byte, high nibble first, no separator.
std::string toHex(ByteView data);
void appendHex(std::string& out, ByteView data);

// True when text has exactly 2 * n characters, all of them hex digits.
bool isValidHexStr(std::string_view text, size_t n);

// Decodes exactly 2 * count hex digits (either case) into out.
// ValueError on a wrong length or a character that is not a hex digit
// ("Invalid hex char `G` (ord 71)").
void parseHexInto(std::string_view text, uint8_t* out, size_t count);

template <size_t N>
std::array<uint8_t, N> parseHexByteArray(std::string_view text) {
  std::array<uint8_t, N> out{};
  parseHexInto(text, out.data(), N);
  return out;
}

// The first min(len, N) bytes of data, the rest zero.
template <size_t N>
std::array<uint8_t, N> toByteArray(ByteView data) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N && i < data.size(); ++i) out[i] = data[i];
  return out;
}

// The bytes of a text, whatever their values.
Bytes toByteSeq(std::string_view text);

// a[i] XOR b[i] for the 16 bytes of two blocks.
AesKey xorBlock(const AesKey& a, const AesKey& b);

// A DevAddr as a table key: its four bytes read as a little-endian number.
inline uint32_t devAddrKey(const DevAddr& a) {
  return uint32_t{a[0]} | (uint32_t{a[1]} << 8) | (uint32_t{a[2]} << 16) | (uint32_t{a[3]} << 24);
}

struct DevAddrHash {
  size_t operator()(const DevAddr& a) const noexcept { return devAddrKey(a); }
};

// Names compared style-insensitively, as enumerations and regions are read:
// the first character exactly, the rest ignoring case and "_".
bool styleEqual(std::string_view a, std::string_view b);

}  // namespace velmarond
