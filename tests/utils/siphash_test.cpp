/*
 * Checks siphash24 against known outputs for a key of bytes 0 to 15 and messages of increasing
 * length, and that randomSipHashKey does not repeat a key.
 */
#include "utils/siphash.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmarond {
namespace {

// The reference vectors: key 00 01 .. 0f, messages 00 01 .. (n-1).
TEST(SipHash, ReferenceVectors) {
  SipHashKey key;
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i);
  struct Case {
    size_t length;
    uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull},
      {1, 0x74f839c593dc67fdull},
      {7, 0xab0200f58b01d137ull},
      {8, 0x93f5f5799a932462ull},
      {15, 0xa129ca6149be45e5ull},
      {63, 0x958a324ceb064572ull},
  };
  // Lengths 7, 8 and 15 sit on either side of 8-byte word boundaries, so both full words and
  // leftover tails are exercised.
  for (const Case& c : cases) {
    std::vector<uint8_t> message(c.length);
    for (size_t i = 0; i < c.length; i++) message[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(siphash24(key, message), c.hash) << c.length << " bytes";
  }
}

TEST(SipHash, RandomKeysDiffer) { EXPECT_NE(randomSipHashKey(), randomSipHashKey()); }

}  // namespace
}  // namespace velmarond
