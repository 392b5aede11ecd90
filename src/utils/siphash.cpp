/*
 * Computes SipHash-2-4: the key seeds four 64-bit words, each 8-byte little-endian block is mixed
 * in with two rounds, and four final rounds fold the state into the result.
 */
#include "utils/siphash.hpp"

#include <bit>
#include <random>

namespace velmarond {

namespace {

// Reads n bytes little-endian, so a short tail fills the low bytes and leaves zeros above.
uint64_t load64(const uint8_t* p, size_t n = 8) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      v0 += v1;
      v1 = std::rotl(v1, 13);
      v1 ^= v0;
      v0 = std::rotl(v0, 32);
      v2 += v3;
      v3 = std::rotl(v3, 16);
      v3 ^= v2;
      v0 += v3;
      v3 = std::rotl(v3, 21);
      v3 ^= v0;
      v2 += v1;
      v1 = std::rotl(v1, 17);
      v1 ^= v2;
      v2 = std::rotl(v2, 32);
    }
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    rounds(2);
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash24(const SipHashKey& key, std::span<const uint8_t> data) {
  const uint64_t k0 = load64(key.data()), k1 = load64(key.data() + 8);
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load64(data.data() + i));
  // The last block holds the length's low byte in its top byte over the 0 to 7 leftover bytes; 11
  // bytes give 11 << 56 ORed with bytes 8 to 10.
  s.absorb(uint64_t{data.size() & 0xff} << 56 | load64(data.data() + whole, data.size() - whole));
  s.v2 ^= 0xff;
  s.rounds(4);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipHashKey randomSipHashKey() {
  std::random_device source;
  SipHashKey key;
  // Each 32-bit draw fills four key bytes, low byte first.
  for (size_t i = 0; i < key.size(); i += 4) {
    const uint32_t r = source();
    for (size_t j = 0; j < 4; ++j) key[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  return key;
}

}  // namespace velmarond
