/*
 * Checks when clientKey gives two address strings the same key. An IPv4 address counts whole and
 * matches its IPv4-mapped IPv6 form. An IPv6 address counts by its first 64 bits, and a zone
 * suffix (empty, named or numeric) is ignored. Text that is no address is compared exactly as
 * written, case included.
 */
#include "tanvexo/client_key.hpp"

#include <gtest/gtest.h>

namespace velmarond {
namespace {

TEST(ClientKey, IPv4WholeIPv6ByItsSlash64WhateverItsScope) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:0db8:0001:0002:0:0:0:9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db8:1:2::1%eth0", true},
      {"fe80::2%lo", "fe80::3%lo", true},
      {"fe80::2%lo", "fe80::2", true},
      {"fe80::2%lo", "fe80::1:2%2", true},
      {"fe80::2%lo", "fe80:0:0:1::2%lo", false},
      {"::1", "::2", true},
      {"::1", "0.0.0.1", false},
      {"192.0.2.1%lo", "192.0.2.1", true},
      {"not an address", "not an address", true},
      {"not an address", "not an addresS", false},
      {"fe80::2%", "fe80::2", true},
  };
  // Only equality of keys is checked, never the keys themselves.
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.a) == clientKey(c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace velmarond
