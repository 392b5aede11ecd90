// Which client a peer address belongs to, for every limit counted per
// client: the connections served at once and those waiting, and the login
// guard. An IPv4 address is a client of its own, also when written as an
// IPv4-mapped IPv6 address. An IPv6 address counts by its /64: one home
// connection or one link has a whole /64, so a client that took more of its
// addresses would otherwise count as many. The scope of a link-local
// address ("fe80::2%eth0") is the interface it came in on, not a part of
// the address: it is left out.
#pragma once

#include <string>
#include <string_view>

namespace velmarond {

// Equal for two addresses of one client, different for addresses of
// different clients. A text that is no IP address is a client of its own.
std::string clientKey(std::string_view peerAddress);

}  // namespace velmarond
