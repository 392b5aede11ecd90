/*
 * Checks the AES-128 and CMAC building blocks of LoRaWAN against published answers and against
 * OpenSSL. The RFC 4493 subkeys and tags pin down aes128cmacSubkeys and aes128Cmac, and cmac is
 * checked to be the first four bytes of the same tag. The block and padding helpers are chained by
 * hand for a 17-byte message and compared with the full CMAC. Random keys and messages of every
 * length from 0 to 80 bytes are compared with OpenSSL's CMAC. AES block encryption, block-wise
 * decryption, join session key derivation and join frame MICs are checked against known answers.
 */
#include "lorawan/lorawan_crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "lorawan/test_helpers.hpp"

namespace velmarond {
namespace {

using testing::base64Bytes;
using testing::hexBytes;

// Parses 32 hex digits into 16 bytes; the tests use it for keys and for single AES blocks alike.
AesKey key16(std::string_view text) { return parseHexByteArray<16>(text); }

// RFC 4493, section 4: key and message of the examples.
const AesKey kRfcKey = key16("2B96DC16D895EAC5D16AA9E46EF442DD");
const char* const kRfcMessage =
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";

TEST(LorawanCrypto, Rfc4493Subkeys) {
  // Encrypting the all-zero block gives L, the value RFC 4493 derives both subkeys from by
  // shifting.
  EXPECT_EQ(toHex(aes128Encrypt(kRfcKey, AesKey{})), "7D8D27B4BEFA9BF305B754253DF8A0E5");
  CmacSubkeys sub = aes128cmacSubkeys(kRfcKey);
  EXPECT_EQ(toHex(sub.k1), "FBEED618357133667C85E08F7236A8DE");
  EXPECT_EQ(toHex(sub.k2), "F7DDAC306AE266CCF90BC11EE46D513B");
}

TEST(LorawanCrypto, Rfc4493Examples) {
  struct Case {
    size_t length;
    const char* tag;
  };
  Bytes message = hexBytes(kRfcMessage);
  // Lengths 0, 16, 40 and 64 cover an empty message, one complete block, a last block that needs
  // padding, and several complete blocks.
  for (const Case& c : {Case{0, "BB1D6929E95937287FA37D129B756746"},
                        Case{16, "070A16B46B4D4144F79BDD9DD04A287C"},
                        Case{40, "DFA66747DE9AE63030CA32611497C827"},
                        Case{64, "51F0BEBF7E3B9D92FC49741779363CFE"}}) {
    SCOPED_TRACE(c.length);
    ByteView m(message.data(), c.length);
    EXPECT_EQ(toHex(aes128Cmac(kRfcKey, m)), c.tag);
    // cmac must equal the first 4 bytes of the full tag, which is its first 8 hex digits.
    EXPECT_EQ(toHex(cmac(kRfcKey, m)), std::string(c.tag, 8));
  }
}

TEST(LorawanCrypto, ShiftLeftCarriesAcrossBytes) {
  AesKey in{};
  in[0] = 0x80;
  in[1] = 0x81;
  in[15] = 0x01;
  // Each byte moves up one bit and takes the top bit of the byte after it: 0x80 drops its top bit
  // and takes 0x81's, giving 0x01; 0x81 becomes 0x02; the last byte's 0x01 becomes 0x02.
  AesKey out = shiftLeft1(in);
  EXPECT_EQ(toHex(out), "01020000000000000000000000000002");
}

TEST(LorawanCrypto, MessageBlocksAndPadding) {
  Bytes msg(17);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(toHex(getMessageBlock(msg, 0)), "0102030405060708090A0B0C0D0E0F10");
  // The second block of a 17-byte message holds its one remaining byte, 0x11, then the 0x80 marker
  // and zeros; an empty message gives a block of padding alone.
  EXPECT_EQ(toHex(getPaddedMessageBlock(msg, 1)), "11800000000000000000000000000000");
  EXPECT_EQ(toHex(getPaddedMessageBlock(Bytes{}, 0)), "80000000000000000000000000000000");

  // A 17-byte message: one chained complete block, then the padded one XOR K2.
  CmacSubkeys sub = aes128cmacSubkeys(kRfcKey);
  // The expected tag is built by hand: the complete first block is encrypted, then the padded last
  // block is XORed with K2 and with that chained value and encrypted again.
  AesKey x = aes128Encrypt(kRfcKey, getMessageBlock(msg, 0));
  AesKey expected = aes128Encrypt(kRfcKey, xorBlock(x, xorBlock(getPaddedMessageBlock(msg, 1), sub.k2)));
  EXPECT_EQ(aes128Cmac(kRfcKey, msg), expected);
}

// Reference CMAC from OpenSSL's EVP_MAC interface with an AES-128-CBC cipher; the context and MAC
// are freed on every path, and any failing step or a tag not 16 bytes long fails the test.
AesKey opensslCmac(const AesKey& key, const Bytes& msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A writable array is passed because OSSL_PARAM_construct_utf8_string takes a non-const pointer;
  // a size of 0 makes OpenSSL use the string's own length.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  AesKey tag{};
  size_t len = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
            EVP_MAC_final(ctx, tag.data(), &len, tag.size()) == 1 && len == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  return tag;
}

TEST(LorawanCrypto, CmacAgreesWithOpensslOnRandomInputs) {
  // Lengths 0 to 80 cover an empty message, exact multiples of 16 and every remainder across five
  // blocks.
  for (size_t length = 0; length <= 80; ++length) {
    AesKey key;
    Bytes msg(length);
    ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
    // An empty message is left as it is, with no random bytes asked for.
    if (length > 0) {
      ASSERT_EQ(RAND_bytes(msg.data(), static_cast<int>(length)), 1);
    }
    // Inputs are random on each run, so the trace records them to reproduce a failure.
    SCOPED_TRACE("length " + std::to_string(length) + " key " + toHex(key) + " msg " + toHex(msg));
    EXPECT_EQ(aes128Cmac(key, msg), opensslCmac(key, msg));
  }
}

// FIPS-197, appendix C.1.
TEST(LorawanCrypto, AesBlockKnownAnswerAndDecryptRoundTrip) {
  AesKey key = key16("00CF3BA3E3CC6CC2887CA4115725F521");
  AesKey plain = key16("00112233445566778899AABBCCDDEEFF");
  AesKey cipher = aes128Encrypt(key, plain);
  EXPECT_EQ(toHex(cipher), "69C4E0D86A7B0430D8CDB78070B4C55A");
  Bytes back = aes128Decrypt(key, cipher);
  EXPECT_EQ(toHex(back), toHex(plain));
}

TEST(LorawanCrypto, DecryptWorksBlockByBlock) {
  AesKey key = key16("9893C9E56F3092134F39F8671A666426");
  Bytes data = hexBytes("00112233445566778899AABBCCDDEEFF0102030405060708090A0B0C0D0E0F10");
  Bytes whole = aes128Decrypt(key, data);
  // Decrypting each 16-byte half on its own matches decrypting the whole, so blocks do not chain;
  // empty input gives empty output, and a length that is no multiple of 16 throws Defect.
  Bytes first = aes128Decrypt(key, ByteView(data).first(16));
  Bytes second = aes128Decrypt(key, ByteView(data).subspan(16));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(whole, first);
  EXPECT_TRUE(aes128Decrypt(key, Bytes{}).empty());
  EXPECT_THROW(aes128Decrypt(key, Bytes(17)), Defect);
}

// Published LoRaWAN 1.0 join example: AppKey, AppNonce 38 63 37, NetID CC BB AA,
// DevNonce 8E F1.
TEST(LorawanCrypto, SessionKeysKnownAnswer) {
  AesKey appKey = key16("9893C9E56F3092134F39F8671A666426");
  SessionKeys keys = initSessionKeys(appKey, AppNonce{0x38, 0x63, 0x37}, NetId{0xCC, 0xBB, 0xAA},
                                     DevNonce{0x8E, 0xF1});
  EXPECT_EQ(toHex(keys.nwkSKey), "4E3D6E6AFBCC67AF2BA3C8E8EC4ACF4B");
  EXPECT_EQ(toHex(keys.appSKey), "610897AA6F1460623443B527D3AC6A9D");
  // The two keys come from the same block with only byte 0 changed.
  AesKey block = key16("01386337CCBBAA8EF100000000000000");
  EXPECT_EQ(aes128Encrypt(appKey, block), keys.nwkSKey);
  block[0] = 0x02;
  EXPECT_EQ(aes128Encrypt(appKey, block), keys.appSKey);

  // A DevNonce that differs only in its last byte must change both keys.
  SessionKeys other = initSessionKeys(appKey, AppNonce{0x38, 0x63, 0x37}, NetId{0xCC, 0xBB, 0xAA},
                                      DevNonce{0x8E, 0xF2});
  EXPECT_NE(other.nwkSKey, keys.nwkSKey);
  EXPECT_NE(other.appSKey, keys.appSKey);
}

// MICs of published LoRaWAN 1.0 join frames: the MIC is the CMAC, with the
// AppKey, of every byte before it.
TEST(LorawanCrypto, JoinFrameMics) {
  struct Case {
    const char* appKey;
    Bytes frame;
  };
  const Case cases[] = {
      {"9893C9E56F3092134F39F8671A666426", hexBytes("0039363463336913AA05693574323831330489C65B1304")},
      {"9893C9E56F3092134F39F8671A666426", hexBytes("20386337CCBBAAE7CD2C010000D9D0A6E7")},
      {"01010101010101010101010101010101", base64Bytes("AAQDAgEEAwIBBQQDAgUEAwItEGqZDhI=")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toHex(c.frame));
    ASSERT_GT(c.frame.size(), 4u);
    ByteView frame(c.frame);
    // The MIC covers every byte but the last four, which hold the MIC itself.
    Mic mic = cmac(key16(c.appKey), frame.first(frame.size() - 4));
    EXPECT_EQ(toHex(mic), toHex(frame.last(4)));
  }
  // Hex digits 38 onward are bytes 19 to 22 of the 23-byte frame, that is its MIC.
  EXPECT_EQ(toHex(base64Bytes("AAQDAgEEAwIBBQQDAgUEAwItEGqZDhI=")).substr(38), "6A990E12");
}

}  // namespace
}  // namespace velmarond
