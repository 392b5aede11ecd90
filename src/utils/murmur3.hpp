// MurmurHash3, x86 32-bit variant: the key of the duplicate filter.
#pragma once

#include <cstdint>
#include <span>

namespace velmarond {

uint32_t murmur3_32(std::span<const uint8_t> data, uint32_t seed = 0);

}  // namespace velmarond
