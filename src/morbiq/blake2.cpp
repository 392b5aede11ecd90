/*
 * Computes BLAKE2b digests and random salts through the libsodium wrappers; the digest length is
 * the library's minimum.
 */
#include "morbiq/blake2.hpp"

#include <string>

#include "morbiq/libsodium.hpp"

namespace velmarond {

Buffer genBlake2bSalt() { return newBufferRandomized(blake2bSaltSize); }

Buffer blake2b(const Buffer& data, const std::optional<Buffer>& key) {
  Buffer out = newBuffer(librarySize(sodium::generichashBlake2bBytesMin()));
  int rc = sodium::generichashBlake2b(out.toPointer(), static_cast<size_t>(out.len()), data.toPointer(),
                                      static_cast<unsigned long long>(data.len()),
                                      key ? key->toPointer() : nullptr,
                                      key ? static_cast<size_t>(key->len()) : 0);
  if (rc != 0) throw Defect("crypto_generichash_blake2b failed with " + std::to_string(rc));
  return out;
}

}  // namespace velmarond
