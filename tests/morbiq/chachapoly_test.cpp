/*
 * Checks the ChaCha20-Poly1305 wrapper. Covered are a fixed vector sealed with associated data and
 * round trips at several message sizes. Wrong keys, wrong nonces, flipped bits and short inputs
 * must be refused. Further checks cover the order of the key and nonce size checks and the
 * generators. The fixture loads libsodium and decodes a fresh key and nonce for each test. Sealed
 * output is the ciphertext followed by a 16-byte tag.
 */
#include "morbiq/chachapoly.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "morbiq/libsodium.hpp"
#include "support/test_support.hpp"

namespace velmarond {
namespace {

// RFC 8439, section 2.8.2: example and test vector for AEAD_CHACHA20_POLY1305.
const char* const rfcPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const char* const rfcAad = "50515253c0c1c2c3c4c5c6c7";
const char* const rfcKey =
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
// Adjacent literals join into one 24-digit string, a 12-byte nonce.
const char* const rfcNonce = "07000000" "4041424344454647";
const char* const rfcCiphertext =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
const char* const rfcTag = "1ae10b594f09e26a7e902ecbd0600691";

class ChaChaPoly : public ::testing::Test {
 protected:
  void SetUp() override { loadLibsodium(); }
  Buffer key = decodeHex(rfcKey);
  Buffer nonce = decodeHex(rfcNonce);
};

using testing::errorOf;

TEST_F(ChaChaPoly, SealsTheRfc8439Vector) {
  Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer(rfcPlaintext), decodeHex(rfcAad));
  // Comparing hex text makes a mismatch print readably.
  EXPECT_EQ(hex(sealed), hex(decodeHex(std::string(rfcCiphertext) + rfcTag)));
  // Opening passes no associated data, so this vector does not open.
  EXPECT_THROW(chachapolyDecrypt(key, nonce, sealed), VerificationFailedException);
}

TEST_F(ChaChaPoly, RoundTripAndSizes) {
  EXPECT_EQ(chachapolyNonceSize(), 12);
  EXPECT_EQ(chachaPolyKeySize(), 32);
  EXPECT_EQ(chachapolyMacSize(), 16);
  for (std::string message : {std::string(), std::string("hello"), std::string(1000, '\x5a')}) {
    Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer(message));
    // The sealed length is exactly the message plus 16 bytes, even for an empty message.
    EXPECT_EQ(sealed.len(), static_cast<Buffer::Size>(message.size()) + 16);
    EXPECT_EQ(chachapolyDecrypt(key, nonce, sealed).toString(), message);
  }
}

TEST_F(ChaChaPoly, TamperedOrForeignCiphertextsDoNotOpen) {
  Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer("attack at dawn"));
  Buffer otherKey = genChachapolyKey();
  Buffer otherNonce = genChachapolyNonce();
  EXPECT_THROW(chachapolyDecrypt(otherKey, nonce, sealed), VerificationFailedException);
  EXPECT_THROW(chachapolyDecrypt(key, otherNonce, sealed), VerificationFailedException);
  // The flips hit the first byte and byte 13, the last ciphertext byte of the 14-byte message,
  // plus the final byte, which lies in the tag.
  for (Buffer::Size i : {Buffer::Size{0}, Buffer::Size{13}, sealed.len() - 1}) {
    // A fresh copy per flip, so sealed stays intact for later iterations.
    Buffer flipped = newBuffer(sealed.toString());
    flipped[i] ^= 0x01;
    EXPECT_EQ(errorOf<VerificationFailedException>([&] { chachapolyDecrypt(key, nonce, flipped); }),
              "verification failed")
        << i;
  }
  // Inputs shorter than the 16-byte tag, including empty ones, give the same verification error
  // rather than a size error.
  EXPECT_THROW(chachapolyDecrypt(key, nonce, sealed.slice(0, 15)), VerificationFailedException);
  EXPECT_THROW(chachapolyDecrypt(key, nonce, newBuffer(0)), VerificationFailedException);
}

TEST_F(ChaChaPoly, KeyAndNonceSizesAreCheckedKeyFirst) {
  Buffer message = newBuffer("m");
  Buffer sealed = chachapolyEncrypt(key, nonce, message);
  const std::string keyError = "Key size must be 32 bytes";
  const std::string nonceError = "Nonce size must be 12 bytes";
  // One byte under and one byte over the 32-byte key.
  for (Buffer::Size n : {31, 33}) {
    Buffer badKey = newBufferZeroized(n);
    EXPECT_EQ(errorOf<InvalidKeySizeError>([&] { chachapolyEncrypt(badKey, nonce, message); }), keyError);
    EXPECT_EQ(errorOf<InvalidKeySizeError>([&] { chachapolyDecrypt(badKey, nonce, sealed); }), keyError);
    // Key and nonce are both wrong here, and the key error wins, which shows the key is checked
    // first.
    EXPECT_EQ(errorOf<InvalidKeySizeError>([&] { chachapolyDecrypt(badKey, newBuffer(11), sealed); }),
              keyError);
  }
  Buffer shortNonce = newBufferZeroized(11);
  EXPECT_EQ(errorOf<InvalidNonceSizeError>([&] { chachapolyEncrypt(key, shortNonce, message); }), nonceError);
  EXPECT_EQ(errorOf<InvalidNonceSizeError>([&] { chachapolyDecrypt(key, shortNonce, sealed); }), nonceError);
  EXPECT_EQ(errorTypeName(InvalidNonceSizeError("x")), "InvalidNonceSizeError");
}

TEST_F(ChaChaPoly, GeneratorsGiveFreshBytes) {
  Buffer k1 = genChachapolyKey();
  Buffer k2 = genChachapolyKey();
  EXPECT_EQ(k1.len(), 32);
  EXPECT_NE(k1.toString(), k2.toString());
  EXPECT_NE(k1.toString(), std::string(32, '\0'));
  Buffer n1 = genChachapolyNonce();
  EXPECT_EQ(n1.len(), 12);
  EXPECT_NE(n1.toString(), genChachapolyNonce().toString());
  // A generated key and nonce work together.
  EXPECT_EQ(chachapolyDecrypt(k1, n1, chachapolyEncrypt(k1, n1, newBuffer("token"))).toString(), "token");
}

}  // namespace
}  // namespace velmarond
