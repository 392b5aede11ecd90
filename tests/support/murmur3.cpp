/*
 * Computes the 32-bit x86 MurmurHash3 of a byte span and searches a numbered family of candidate
 * byte strings for two that hash alike. The hash mixes each whole 4-byte block into the state and
 * folds in up to three tail bytes. It then mixes in the length and finishes with shifts and
 * multiplies.
 */
#include "support/murmur3.hpp"

#include <unordered_map>

namespace velmarond {

namespace {
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

uint32_t murmur3_32(std::span<const uint8_t> data, uint32_t seed) {
  constexpr uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  const size_t len = data.size();
  const size_t blocks = len / 4;
  uint32_t h = seed;
  for (size_t i = 0; i < blocks; ++i) {
    const uint8_t* p = data.data() + 4 * i;
    // Blocks are read little-endian from single bytes, so the result does not depend on the host's
    // byte order.
    uint32_t k = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    k *= c1;
    k = rotl(k, 15);
    k *= c2;
    h ^= k;
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const uint8_t* tail = data.data() + 4 * blocks;
  uint32_t k = 0;
  // For len 7 there is one block and len & 3 is 3, so tail bytes 2, 1 and 0 fold in through the
  // fall-throughs. A length that is a multiple of 4 skips the tail.
  switch (len & 3) {
    case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

std::optional<std::pair<uint32_t, uint32_t>> findMurmur3Collision(
    uint32_t count, const std::function<std::vector<uint8_t>(uint32_t)>& candidate) {
  std::unordered_map<uint32_t, uint32_t> seen;
  seen.reserve(count);
  for (uint32_t j = 0; j < count; ++j) {
    const std::vector<uint8_t> bytes = candidate(j);
    auto [it, fresh] = seen.emplace(murmur3_32(bytes), j);
    // Only the first index for each hash is kept. On a match its bytes are rebuilt with
    // candidate() rather than stored, so candidate must give the same bytes for the same index,
    // and an equal duplicate does not count as a collision.
    if (!fresh && candidate(it->second) != bytes) return std::make_pair(it->second, j);
  }
  return std::nullopt;
}

}  // namespace velmarond
