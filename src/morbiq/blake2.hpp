// Keyed BLAKE2b digests (password hashes) and their salts.
#pragma once

#include <optional>

#include "morbiq/buffer.hpp"

namespace velmarond {

// Length of the salt that keys a password hash.
inline constexpr Buffer::Size blake2bSaltSize = 12;

// 12 random bytes.
Buffer genBlake2bSalt();

// The BLAKE2b digest of data with the smallest output size the library
// allows (16 bytes), keyed with key's bytes when a key is given. A key the
// library refuses (longer than 64 bytes) is a Defect.
Buffer blake2b(const Buffer& data, const std::optional<Buffer>& key = std::nullopt);

}  // namespace velmarond
