// SipHash-2-4: a keyed 64-bit hash, for hash tables whose keys come from
// outside: without the key, nobody can choose keys that share a bucket.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmarond {

using SipHashKey = std::array<uint8_t, 16>;

uint64_t siphash24(const SipHashKey& key, std::span<const uint8_t> data);

// A key from the system's random source.
SipHashKey randomSipHashKey();

}  // namespace velmarond
