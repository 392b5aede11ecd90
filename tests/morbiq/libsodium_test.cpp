#include "morbiq/libsodium.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "errors.hpp"

namespace velmarond {
namespace {

// Runs in a fresh copy of the test binary, where nothing has loaded the
// library yet.
TEST(LibsodiumDeathTest, CallsBeforeLoadingAreDefects) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsigned char b[4];
        try {
          sodium::randombytesBuf(b, sizeof b);
        } catch (const Defect&) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(Libsodium, LoadingTwiceIsHarmlessAndSizesAreTheIetfOnes) {
  loadLibsodium();
  loadLibsodium();
  EXPECT_EQ(sodium::aeadChacha20poly1305IetfKeybytes(), 32u);
  EXPECT_EQ(sodium::aeadChacha20poly1305IetfNpubbytes(), 12u);
  EXPECT_EQ(sodium::aeadChacha20poly1305IetfAbytes(), 16u);
  EXPECT_EQ(sodium::generichashBlake2bBytesMin(), 16u);
}

}  // namespace
}  // namespace velmarond
