/*
 * Maps a peer address to a key. The scope after '%' is cut. IPv4 and IPv4-mapped IPv6 give '4'
 * plus four bytes, other IPv6 gives '6' plus its first eight, and unparsed text gives '?' plus the
 * whole text.
 */
#include "tanvexo/client_key.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace velmarond {

std::string clientKey(std::string_view peerAddress) {
  const std::string address(peerAddress.substr(0, peerAddress.find('%')));
  std::array<unsigned char, 16> bytes{};
  auto key = [&bytes](char family, size_t from, size_t length) {
    return family + std::string(reinterpret_cast<const char*>(bytes.data()) + from, length);
  };
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return key('4', 0, 4);
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return "?" + std::string(peerAddress);
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) return key('4', 12, 4);
  // The first eight bytes are the /64, so fe80::1 and fe80::2 share a key.
  return key('6', 0, 8);
}

}  // namespace velmarond
