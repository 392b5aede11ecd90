#include "web/auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lorawan/test_helpers.hpp"
#include "morbiq/chachapoly.hpp"
#include "morbiq/libsodium.hpp"

namespace velmarond {
namespace {

class AuthToken : public ::testing::Test {
 protected:
  void SetUp() override {
    loadLibsodium();
    key = genChachapolyKey();
  }

  // The message of the InvalidTokenError that decoding token raises.
  std::string invalidTokenMessage(const std::string& token) {
    return testing::errorOf<InvalidTokenError>([&] { decodeAuthToken(key, token); });
  }

  // A token whose decoded bytes are 12-byte nonce + sealed text, under key.
  std::string sealRaw(const std::string& text) {
    Buffer nonce = genChachapolyNonce();
    return base64(nonce & chachapolyEncrypt(key, nonce, newBuffer(text)));
  }

  Buffer key;
};

TEST_F(AuthToken, RoundTripsThePayloadAndHasTheExpectedSize) {
  Json payload = Json::object({{"username", "admin"}});
  std::string token = encodeAuthToken(key, payload);
  EXPECT_EQ(decodeAuthToken(key, token), payload);
  // 15 bytes of JSON around the 5-byte name, plus nonce and tag.
  size_t n = 28 + 20;
  EXPECT_EQ(token.size(), 4 * ((n + 2) / 3));
  EXPECT_EQ(decodeBase64(token).len(), static_cast<Buffer::Size>(n));
}

TEST_F(AuthToken, TokensOfOnePayloadDifferAndBothDecode) {
  Json payload = Json::object({{"username", "admin"}});
  std::string a = encodeAuthToken(key, payload), b = encodeAuthToken(key, payload);
  EXPECT_NE(a, b);
  EXPECT_EQ(decodeAuthToken(key, a), payload);
  EXPECT_EQ(decodeAuthToken(key, b), payload);
}

TEST_F(AuthToken, AnotherKeyGivesInvalidMac) {
  std::string token = encodeAuthToken(key, Json::object({{"username", "admin"}}));
  key = genChachapolyKey();  // as after a restart
  EXPECT_EQ(invalidTokenMessage(token), "Invalid MAC: " + token);
}

TEST_F(AuthToken, EveryAlteredByteGivesInvalidMac) {
  std::string token = encodeAuthToken(key, Json::object({{"username", "u"}}));
  Buffer raw = decodeBase64(token);
  for (Buffer::Size i = 0; i < raw.len(); ++i) {
    Buffer copy = newBuffer(raw.toString());
    copy[i] ^= 0x01;
    std::string altered = base64(copy);
    EXPECT_EQ(invalidTokenMessage(altered), "Invalid MAC: " + altered) << "byte " << i;
  }
}

TEST_F(AuthToken, SizeLimits) {
  struct Case {
    size_t decodedBytes;
    const char* prefix;
  } cases[] = {{0, "Invalid size: "}, {12, "Invalid size: "}, {13, "Invalid MAC: "}, {27, "Invalid MAC: "}};
  for (const auto& c : cases) {
    std::string token = base64(newBuffer(std::string(c.decodedBytes, '\x5a')));
    EXPECT_EQ(invalidTokenMessage(token), c.prefix + token) << c.decodedBytes;
  }
  EXPECT_EQ(base64(newBuffer(std::string(12, 'a'))).size(), 16u);
}

TEST_F(AuthToken, ASealedTextThatIsNotJsonGivesInvalidMac) {
  std::string token = sealRaw("{not json");
  EXPECT_EQ(invalidTokenMessage(token), "Invalid MAC: " + token);
  EXPECT_EQ(decodeAuthToken(key, sealRaw("[1, 2,]")), Json::parse("[1,2]"));
}

TEST_F(AuthToken, TextThatIsNotPaddedBase64FailsInTheBuffer) {
  EXPECT_THROW(decodeAuthToken(key, "abcde"), BufferValueError);
  EXPECT_THROW(decodeAuthToken(key, "ab?d"), BufferValueError);
}

}  // namespace
}  // namespace velmarond
