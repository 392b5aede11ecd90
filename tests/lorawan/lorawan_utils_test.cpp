/*
 * Checks the LoRaWAN byte helpers with literal inputs and expected outputs: hex encoding and
 * parsing of fixed-size arrays, length and character validation, resizing byte sequences into
 * arrays, XOR of 16-byte blocks and the integer key of a device address. The tests need no setup
 * and share no state.
 */
#include "lorawan/lorawan_utils.hpp"

#include <gtest/gtest.h>

namespace velmarond {
namespace {

TEST(LorawanUtils, ToHexIsUpperCaseInStoredOrder) {
  EXPECT_EQ(toHex(Bytes{0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(toHex(Bytes{}), "");
  // Bytes come out in array order, index 0 first, with no byte reversal.
  EXPECT_EQ(toHex(Eui{0, 1, 2, 3, 4, 5, 6, 0xAB}), "00010203040506AB");
  EXPECT_EQ(toHex(NetId{0xCC, 0xBB, 0xAA}), "CCBBAA");
}

TEST(LorawanUtils, ParseHexAcceptsBothCasesAndKeepsTextOrder) {
  DevAddr a = parseHexByteArray<4>("0a0B0c0D");
  EXPECT_EQ(a, (DevAddr{0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(toHex(a), "0A0B0C0D");
  AesKey k = parseHexByteArray<16>("00112233445566778899aabbccddeeff");
  EXPECT_EQ(toHex(k), "00112233445566778899AABBCCDDEEFF");
}

TEST(LorawanUtils, ParseHexRejectsWrongLength) {
  // Each text has a character count other than 8, which is two digits times 4 bytes. The
  // 7-character case shows that a lone trailing digit is rejected, not padded.
  for (const char* text : {"", "0A0B0C", "0A0B0C0D0E", "0A0B0C0"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseHexByteArray<4>(text), ValueError);
    // The validator rejects exactly the texts the parser throws on, so the two agree on length.
    EXPECT_FALSE(isValidHexStr(text, 4));
  }
}

TEST(LorawanUtils, ParseHexNamesTheBadCharacter) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The space and x cases show that whitespace and a 0x-style marker are not skipped here. The
  // message gives the character and its decimal code.
  for (const Case& c : {Case{"0G0000", "Invalid hex char `G` (ord 71)"},
                        Case{"00 000", "Invalid hex char ` ` (ord 32)"},
                        Case{"0000x0", "Invalid hex char `x` (ord 120)"}}) {
    try {
      parseHexByteArray<3>(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(LorawanUtils, IsValidHexStr) {
  EXPECT_TRUE(isValidHexStr("", 0));
  EXPECT_FALSE(isValidHexStr("0x12", 2));
  EXPECT_TRUE(isValidHexStr("aBcD09", 3));
  EXPECT_FALSE(isValidHexStr("aBcD09", 2));
}

TEST(LorawanUtils, ToByteArrayTruncatesOrZeroFills) {
  // Five bytes into a 3-byte array keep the first three. One byte into a 4-byte array is followed
  // by three zeros.
  EXPECT_EQ(toByteArray<3>(Bytes{1, 2, 3, 4, 5}), (NetId{1, 2, 3}));
  EXPECT_EQ(toByteArray<4>(Bytes{9}), (DevAddr{9, 0, 0, 0}));
}

TEST(LorawanUtils, ToByteSeqKeepsEveryByte) {
  // The explicit length keeps the embedded NUL and the 0xFF byte.
  EXPECT_EQ(toByteSeq(std::string("h\0\xff", 3)), (Bytes{'h', 0, 0xFF}));
}

TEST(LorawanUtils, XorBlock) {
  AesKey a{}, b{};
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(0xF0 | i);
  }
  AesKey x = xorBlock(a, b);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(x[i], 0xF0);
  // XOR with b a second time restores a.
  EXPECT_EQ(xorBlock(x, b), a);
}

TEST(LorawanUtils, DevAddrKeyIsLittleEndian) {
  // Byte 0 becomes the least significant byte, so {04,03,02,01} reads as 0x01020304.
  EXPECT_EQ(devAddrKey(DevAddr{0x04, 0x03, 0x02, 0x01}), 0x01020304u);
}

}  // namespace
}  // namespace velmarond
