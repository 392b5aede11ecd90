/*
 * Checks BLAKE2b hashing at two levels. The raw libsodium binding is compared with fixed 64-byte
 * vectors. The 16-byte wrapper is compared with fixed unkeyed digests and with OpenSSL's
 * BLAKE2BMAC for keyed input. Further tests cover the key-length limit and fresh salts. The
 * fixture loads libsodium before each test, since the binding is refused until the library is
 * loaded.
 */
#include "morbiq/blake2.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

#include "morbiq/libsodium.hpp"

namespace velmarond {
namespace {

class Blake2b : public ::testing::Test {
 protected:
  void SetUp() override { loadLibsodium(); }
};

// Deterministic key whose byte i equals i, so vectors are reproducible.
Buffer keyOf(int n) {
  Buffer k = newBuffer(n);
  for (int i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// BLAKE2b keyed MAC of a chosen output size, computed by OpenSSL.
std::string opensslBlake2bMac(const Buffer& key, const Buffer& data, size_t size) {
  // The output size is passed through params, so one helper serves any digest length up to the
  // 64-byte out array.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char out[64];
  size_t outLen = 0;
  bool ok = EVP_MAC_init(ctx, key.toPointer(), static_cast<size_t>(key.len()), params) == 1 &&
            EVP_MAC_update(ctx, data.toPointer(), static_cast<size_t>(data.len())) == 1 &&
            EVP_MAC_final(ctx, out, &outLen, sizeof out) == 1;
  // Context and MAC are freed before the failure return. A failure yields text that never equals a
  // hex digest, so the comparison fails visibly.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return "<openssl failed>";
  return hex(newBuffer(std::string(reinterpret_cast<const char*>(out), outLen)));
}

// Calls the binding directly, bypassing the wrapper. A null key becomes nullptr with length 0, the
// unkeyed form. A nonzero return code fails the test without aborting it.
std::string bindingDigest(const Buffer& data, const Buffer* key, size_t size) {
  Buffer out = newBuffer(static_cast<Buffer::Size>(size));
  int rc = sodium::generichashBlake2b(out.toPointer(), size, data.toPointer(),
                                      static_cast<unsigned long long>(data.len()), key ? key->toPointer() : nullptr,
                                      key ? static_cast<size_t>(key->len()) : 0);
  EXPECT_EQ(rc, 0);
  return hex(out);
}

// The bound library call itself, against published 64-byte vectors.
TEST_F(Blake2b, BindingMatchesPublishedVectors) {
  // RFC 7693, Appendix A: BLAKE2b-512("abc").
  EXPECT_EQ(bindingDigest(newBuffer("abc"), nullptr, 64),
            "BA80A53F981C4D0D6A2797B69F12F6E94C212F14685AC4B74B12BB6FDBFFA2D1"
            "7D87C5392AAB792DC252D5DE4533CC9518D38AA8DBF1925AB92386EDD4009923");
  // BLAKE2 reference known-answer tests (blake2b-kat.txt), keyed with the
  // 64 bytes 00..3f: the first entry (empty input) and the fourth (00 01 02).
  Buffer key = keyOf(64);
  EXPECT_EQ(bindingDigest(newBuffer(0), &key, 64),
            "10EBB67700B1868EFB4417987ACF4690AE9D972FB7A590C2F02871799AAA4786"
            "B5E996E8F0F4EB981FC214B005F42D2FF4233499391653DF7AEFCBC13FC51568");
  EXPECT_EQ(bindingDigest(decodeHex("000102"), &key, 64),
            "33D0825DDDF7ADA99B0E7E307104AD07CA9CFD9692214F1561356315E784F3E5"
            "A17E364AE9DBB14CB2036DF932B77F4B292761365FB328DE7AFDC6D8998F5FC1");
}

TEST_F(Blake2b, UnkeyedDigestIsSixteenBytes) {
  // Reference values from Python's hashlib.blake2b(data, digest_size=16).
  EXPECT_EQ(hex(blake2b(newBuffer("abc"))), "CF4AB791C62B8D2B2109C90275287816");
  EXPECT_EQ(hex(blake2b(newBuffer(0))), "CAE66941D9EFBD404E4D88758EA67670");
  // An empty key is no key at all.
  EXPECT_EQ(hex(blake2b(newBuffer("abc"), newBuffer(0))), "CF4AB791C62B8D2B2109C90275287816");
}

TEST_F(Blake2b, KeyedDigestAgreesWithOpenSsl) {
  Buffer salt = keyOf(12);
  // The 300-byte input spans more than two 128-byte BLAKE2b blocks.
  for (std::string data : {std::string(), std::string("p"), std::string("correct horse battery staple"),
                           std::string(300, 'x')}) {
    Buffer digest = blake2b(newBuffer(data), salt);
    EXPECT_EQ(digest.len(), 16);
    EXPECT_EQ(hex(digest), opensslBlake2bMac(salt, newBuffer(data), 16)) << data;
    // Keyed and unkeyed digests of the same data must differ, which shows the salt reaches the
    // hash.
    EXPECT_NE(hex(digest), hex(blake2b(newBuffer(data)))) << data;
  }
}

TEST_F(Blake2b, KeyLongerThanTheLibraryAllowsIsADefect) {
  // 65 bytes is one past BLAKE2b's 64-byte key maximum.
  EXPECT_THROW(blake2b(newBuffer("x"), keyOf(65)), Defect);
}

TEST_F(Blake2b, SaltsAreFreshTwelveBytes) {
  Buffer a = genBlake2bSalt();
  Buffer b = genBlake2bSalt();
  EXPECT_EQ(a.len(), 12);
  EXPECT_EQ(b.len(), 12);
  // A probabilistic check: two independent 96-bit draws practically never collide.
  EXPECT_NE(a.toString(), b.toString());
}

}  // namespace
}  // namespace velmarond
