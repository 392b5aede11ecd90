// How the JSON reader finds a member name repeated within an object: a hash
// of each name, a one-bit-per-name filter for small objects and, for a large
// object, one pass over an index of its names' hashes. Internal to the JSON
// module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/json_text.hpp"

namespace velmarond::jsontext {

// A 64-bit hash of a member name, to find repeated names without comparing
// every pair. Short names, the usual ones, are read in at most two loads
// that stay within the name.
inline uint64_t nameHash(std::string_view name) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const auto mix = [](uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
  };
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) a = mix((a ^ loadWord(p + i)) * kMul);
    b = loadWord(p + n - 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = uint64_t{static_cast<unsigned char>(p[0])} << 16 | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        static_cast<unsigned char>(p[n - 1]);
  }
  return mix((a ^ n) * kMul ^ (b * 0xC2B2AE3D27D4EB4Full));
}

// One of 256 bits for a name, from its length and up to eight of its bytes
// (its first and last four): a cheap first test of whether a small object
// already has a member so named.
inline unsigned nameFilterBit(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  uint64_t x = 0;
  if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    x = uint64_t{tail} << 32 | head;
  } else if (n > 0) {
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    x = byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1);
  }
  return static_cast<unsigned>(((x ^ n) * 0xD6E8FEB86659FD93ull) >> 56);
}

// Gives each repeated name's last value to its first member and removes
// the later ones. One pass over an open-addressing index of the names'
// hashes; each slot is fetched a few members ahead, so that a large
// object is not read at the pace of memory.
// slots and later are the caller's room for the index and the later
// positions, kept between documents.
void dropRepeatedNames(JsonObject& members, const std::vector<uint64_t>& hashes, std::vector<uint64_t>& slots,
                       std::vector<size_t>& later);

}  // namespace velmarond::jsontext
