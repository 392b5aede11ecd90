// Helpers for the LoRaWAN tests: hex and Base64 text to bytes, keys.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "lorawan/lorawan_utils.hpp"
#include "support/test_support.hpp"

namespace velmarond::testing {

inline Bytes hexBytes(std::string_view text) {
  Bytes out(text.size() / 2);
  parseHexInto(text, out.data(), out.size());
  return out;
}

// A key of sixteen bytes b.
inline AesKey filledKey(uint8_t b) {
  AesKey k;
  k.fill(b);
  return k;
}

// Padded Base64 to bytes (the padding bytes dropped).
inline Bytes base64Bytes(const std::string& text) {
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw ValueError("bad Base64 in test data: " + text);
  out.resize(static_cast<size_t>(n));
  size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace velmarond::testing
