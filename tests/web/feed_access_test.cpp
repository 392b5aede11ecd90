/*
 * Runs isOwnOrigin over a table of Origin and Host pairs, expecting a match only where an http or
 * https origin carries exactly the Host's name and port, with letters compared without case.
 */
#include "web/feed_access.hpp"

#include <gtest/gtest.h>

namespace velmarond {
namespace {

TEST(IsOwnOrigin, SchemeAndTheHostTheClientAskedFor) {
  struct Case {
    const char* origin;
    const char* host;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:9992", "127.0.0.1:9992", true},
      {"https://gw.local", "gw.local", true},
      {"HTTP://GW.Local:80", "gw.local:80", true},
      {"http://[::1]:9992", "[::1]:9992", true},
      {"http://evil.example", "127.0.0.1:9992", false},
      {"http://127.0.0.1:9993", "127.0.0.1:9992", false},
      {"http://127.0.0.1", "127.0.0.1:9992", false},
      {"http://127.0.0.1:9992.evil.example", "127.0.0.1:9992", false},
      {"http://user@127.0.0.1:9992", "127.0.0.1:9992", false},
      {"http://127.0.0.1:9992/ui", "127.0.0.1:9992", false},
      {"ftp://127.0.0.1:9992", "127.0.0.1:9992", false},
      {"null", "127.0.0.1:9992", false},
      {"127.0.0.1:9992", "127.0.0.1:9992", false},
      {"", "", false},
      {"http://", "", false},
  };
  // Both strings go into the failure message so that a failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(isOwnOrigin(c.origin, c.host), c.own) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace velmarond
