/*
 * Checks murmur3_32 against known results for string inputs under several seeds. The cases cover
 * the empty input, inputs shorter than a block, exactly one block, and whole blocks followed by a
 * tail.
 */
#include "support/murmur3.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmarond {
namespace {

uint32_t hashOf(const std::string& s, uint32_t seed) {
  return murmur3_32({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, seed);
}

TEST(Murmur3, PublishedVectors) {
  struct Case {
    std::string in;
    uint32_t seed, out;
  };
  for (const auto& c : {
           // With seed 0 and no bytes, the state stays 0 through the length step and every
           // finishing step, so the result is 0.
           Case{"", 0, 0},
           Case{"", 1, 0x514E28B7},
           Case{"", 0xffffffff, 0x81F16F39},
           Case{std::string(4, '\0'), 0, 0x2362F9DE},
           Case{"test", 0, 0xba6bd213},
           Case{"a", 0x9747b28c, 0x7FA09EA6},
           Case{"abc", 0x9747b28c, 0xC84A62DD},
           Case{"aaaa", 0x9747b28c, 0x5A97808A},
           Case{"Hello, world!", 1234, 0xfaf6cdb3},
           Case{"Hello, world!", 0x9747b28c, 0x24884CBA},
           Case{"The quick brown fox jumps over the lazy dog", 0, 0x2e4ff723},
       }) {
    EXPECT_EQ(hashOf(c.in, c.seed), c.out) << '"' << c.in << "\" seed " << c.seed;
  }
}

}  // namespace
}  // namespace velmarond
