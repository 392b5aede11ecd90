// MurmurHash3, x86 32-bit variant: a 32-bit payload hash, with which the
// tests make distinct payloads that hash alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <span>

namespace velmarond {

uint32_t murmur3_32(std::span<const uint8_t> data, uint32_t seed = 0);

// The first two of candidate(0), candidate(1), ... candidate(count - 1)
// whose hashes (seed 0) are equal while their bytes differ, as their
// indexes (i < j); none when there are none.
std::optional<std::pair<uint32_t, uint32_t>> findMurmur3Collision(
    uint32_t count, const std::function<std::vector<uint8_t>(uint32_t)>& candidate);

}  // namespace velmarond
