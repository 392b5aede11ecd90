/*
 * Checks the Buffer type. Covered are construction from text and sizes, zeroed and random
 * contents, bounds errors with their exact messages, and views from slice, range and rangeFromEnd.
 * Also covered are concatenation and hex and Base64 coding, the latter two cross-checked against
 * OpenSSL on seeded random input. Views share their bytes, so a write through any of them shows in
 * all. Each view links through parent() to the buffer it was cut from and keeps that chain alive.
 * Only the randomizing test loads libsodium.
 */
#include "morbiq/buffer.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morbiq/libsodium.hpp"
#include "support/test_support.hpp"

namespace velmarond {
namespace {

using testing::errorOf;

// The fixed seed makes the inputs repeat from run to run. Only the low eight bits of each draw are
// kept.
std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(Buffer, EmptyBufferHasUsableDataButNoBytes) {
  Buffer b = newBuffer(0);
  EXPECT_EQ(b.len(), 0);
  // A zero-length buffer still yields a non-null pointer, yet indexing position 0 throws.
  EXPECT_NE(b.toPointer(), nullptr);
  EXPECT_EQ(errorOf<BufferOutOfBoundError>([&] { (void)b[0]; }), "Reading buffer at position 0/0");
  EXPECT_EQ(b.toString(), "");
  EXPECT_EQ(Buffer().len(), 0);
}

TEST(Buffer, TextRoundTripIsBinarySafe) {
  // The NUL and 0xFF bytes check that construction and both read-backs use the explicit length,
  // not a terminator.
  std::string text("a\0b\xff", 4);
  Buffer b = newBuffer(text);
  EXPECT_EQ(b.len(), 4);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[3], 0xFF);
  EXPECT_EQ(toString(b), text);
  EXPECT_EQ(std::string(b.toPtrCchar(), 4), text);
}

TEST(Buffer, ZeroizedAndRandomized) {
  loadLibsodium();
  Buffer z = newBufferZeroized(64);
  EXPECT_EQ(z.toString(), std::string(64, '\0'));
  Buffer r1 = newBufferRandomized(32);
  Buffer r2 = newBufferRandomized(32);
  EXPECT_EQ(r1.len(), 32);
  EXPECT_NE(r1.toString(), r2.toString());
  std::string before = r1.toString();
  // randomize refills in place, so the previous bytes should not survive.
  r1.randomize();
  EXPECT_NE(r1.toString(), before);
  r1.zeroize();
  EXPECT_EQ(r1.toString(), std::string(32, '\0'));
}

TEST(Buffer, NegativeLengthIsRefused) {
  // Negative sizes throw RangeError, a different type from the bound errors tested below.
  EXPECT_THROW(newBuffer(-1), RangeError);
  EXPECT_THROW(newBufferZeroized(-5), RangeError);
}

TEST(Buffer, ViewsShareBytesAndWriteThrough) {
  Buffer owner = newBuffer("0123456789");
  // slice is half-open: start 2 up to, but not including, 8.
  Buffer mid = owner.slice(2, 8);     // 234567
  // range is inclusive at both ends and relative to mid, so mid positions 1 to 3 are owner
  // positions 3 to 5.
  Buffer inner = mid.range(1, 3);     // 345
  // The second argument counts back from the length and is inclusive: end index 10 - 1 = 9, giving
  // positions 4 through 9.
  Buffer tail = owner.rangeFromEnd(4, 1);  // 456789
  EXPECT_EQ(mid.toString(), "234567");
  EXPECT_EQ(inner.toString(), "345");
  EXPECT_EQ(tail.toString(), "456789");

  inner[1] = 'X';  // owner position 4
  EXPECT_EQ(owner.toString(), "0123X56789");
  EXPECT_EQ(mid.toString(), "23X567");
  EXPECT_EQ(tail.toString(), "X56789");
  // This writes owner positions 5 and 6. Only position 5 lies inside inner, which covers owner 3
  // to 5, so inner ends in Y.
  owner.write(5, "YZ", 2);
  EXPECT_EQ(inner.toString(), "3XY");

  // A view's parent is the buffer it was taken from, not the root owner.
  ASSERT_TRUE(inner.parent().has_value());
  // A view's pointer is the start of its window, so equal pointer and length identify mid.
  EXPECT_EQ(inner.parent()->toPointer(), mid.toPointer());
  EXPECT_EQ(inner.parent()->len(), mid.len());
  ASSERT_TRUE(mid.parent().has_value());
  EXPECT_EQ(mid.parent()->toPointer(), owner.toPointer());
  EXPECT_FALSE(owner.parent().has_value());
  // slice accepts an end equal to the length, while range rejects it (see the cases below).
  EXPECT_EQ(owner.slice(0, owner.len()).toString(), owner.toString());
}

TEST(Buffer, ViewKeepsItsParentAlive) {
  // Declared outermost so that it outlives both the owner and mid.
  Buffer inner;
  {
    Buffer mid;
    {
      Buffer owner = newBuffer("hello, world");
      mid = owner.slice(7, 12);
    }
    inner = mid.range(1, 3);
    // Written through mid after inner was taken. Mid position 0 is owner position 7, outside
    // inner, and the change shows in the parent checks below.
    mid[0] = 'W';
  }
  // Both the owner and the intermediate view are only referenced through
  // this view now; the sanitizer build catches any early release.
  EXPECT_EQ(inner.toString(), "orl");
  ASSERT_TRUE(inner.parent().has_value());
  EXPECT_EQ(inner.parent()->toString(), "World");
  EXPECT_EQ(inner.parent()->parent()->toString(), "hello, World");
  inner[0] = 'O';
  EXPECT_EQ(inner.parent()->parent()->toString(), "hello, WOrld");
}

TEST(Buffer, BoundErrors) {
  Buffer b = newBuffer("0123456789");
  Buffer empty = newBuffer(0);
  struct Case {
    const char* what;
    std::function<void()> op;
    const char* text;
  };
  // The start is checked as a read position first. So an empty slice at the length, or any slice
  // of an empty buffer, fails even though it covers no bytes. Only after that is the end checked,
  // with a message naming both indices. For rangeFromEnd the end shown is length minus the second
  // argument.
  const Case cases[] = {
      {"read past end", [&] { (void)b[10]; }, "Reading buffer at position 10/10"},
      {"read negative", [&] { (void)b.pos(-1); }, "Reading buffer at position -1/10"},
      {"empty slice at len", [&] { b.slice(10, 10); }, "Reading buffer at position 10/10"},
      {"slice of empty buffer", [&] { empty.slice(0, 0); }, "Reading buffer at position 0/0"},
      {"slice reversed", [&] { b.slice(2, 1); }, "(2, 1)"},
      {"slice past end", [&] { b.slice(0, 11); }, "(0, 11)"},
      {"slice negative start", [&] { b.slice(-1, 3); }, "Reading buffer at position -1/10"},
      {"range reversed", [&] { b.range(3, 2); }, "3 .. 2"},
      {"range to len", [&] { b.range(0, 10); }, "0 .. 10"},
      {"range negative start", [&] { b.range(-2, 3); }, "Reading buffer at position -2/10"},
      {"from end ^0", [&] { b.rangeFromEnd(0, 0); }, "0 .. 10"},
      {"from end past start", [&] { b.rangeFromEnd(0, 11); }, "0 .. -1"},
      {"from end on empty", [&] { empty.rangeFromEnd(0, 0); }, "0 .. 0"},
      {"write past end", [&] { b.write(8, "abc", 3); }, "Out of bound write is forbidden"},
      {"write negative offset", [&] { b.write(-1, "a", 1); }, "Out of bound write is forbidden"},
      {"write negative count", [&] { b.write(0, "a", -1); }, "Out of bound write is forbidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf<BufferOutOfBoundError>(c.op), c.text) << c.what;
  }
  EXPECT_EQ(b.toString(), "0123456789");  // the failed writes changed nothing
  EXPECT_EQ(errorTypeName(BufferOutOfBoundError("x")), "BufferOutOfBoundError");
}

TEST(Buffer, RangeViewLengths) {
  Buffer b = newBuffer("0123456789");
  EXPECT_EQ(b.rangeFromEnd(2, 1).toString(), "23456789");
  // Both ends inclusive gives one byte. The half-open slice(3, 3) gives none.
  EXPECT_EQ(b.range(9, 9).toString(), "9");
  EXPECT_EQ(b.slice(3, 3).len(), 0);
}

TEST(Buffer, Concatenation) {
  // The result is a new owner with no parent, even when an operand is a view.
  Buffer ab = newBuffer("ab") & newBuffer("0123").slice(1, 3);
  EXPECT_EQ(ab.toString(), "ab12");
  EXPECT_FALSE(ab.parent().has_value());
  Buffer none = newBuffer(0) & newBuffer(0);
  EXPECT_EQ(none.len(), 0);
}

TEST(Buffer, Hex) {
  Buffer b = newBuffer(std::string("\x0a\xff", 2));
  EXPECT_EQ(hex(b), "0AFF");
  EXPECT_EQ(hex(newBuffer(0)), "");
  // Separators such as colons are skipped when decoding.
  EXPECT_EQ(decodeHex("0a:1B").toString(), std::string("\x0a\x1b", 2));
  // Text with no hex digits at all decodes to an empty buffer, not an error.
  EXPECT_EQ(decodeHex("xyz").len(), 0);
  EXPECT_EQ(decodeHex("").len(), 0);
  // The 0 of a 0x prefix is a digit like any other.
  EXPECT_EQ(hex(decodeHex("0x0AB")), "00AB");
  EXPECT_EQ(hex(newBufferHex("de ad-be\nEF")), "DEADBEEF");
  // An odd digit count throws and reports the count. In 0x12 the x is skipped, which leaves three
  // digits.
  EXPECT_EQ(errorOf<BufferValueError>([] { decodeHex("abc"); }), "Invalid hex sequence: cnt=3");
  EXPECT_EQ(errorOf<BufferValueError>([] { decodeHex("0x12"); }), "Invalid hex sequence: cnt=3");
  EXPECT_EQ(decodeHexChar('f'), 15);
  EXPECT_EQ(decodeHexChar('A'), 10);
  EXPECT_EQ(errorOf<BufferValueError>([] { decodeHexChar('g'); }), "Invalid hex character: g");
}

TEST(Buffer, HexAgreesWithOpenSsl) {
  std::mt19937 rng(7);
  for (size_t n = 1; n < 64; ++n) {
    std::string bytes = randomBytes(rng, n);
    char* ref = OPENSSL_buf2hexstr(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(n));
    ASSERT_NE(ref, nullptr);
    std::string refText(ref);  // "0A:FF:..."
    OPENSSL_free(ref);
    // Stripping OpenSSL's colons gives the form hex() produces. The colon form itself goes to
    // decodeHex, which skips separators.
    std::string plain;
    for (char c : refText)
      if (c != ':') plain.push_back(c);
    EXPECT_EQ(hex(newBuffer(bytes)), plain);
    EXPECT_EQ(decodeHex(refText).toString(), bytes);
  }
}

TEST(Buffer, Base64Examples) {
  // One, two and three input bytes give two, one and zero padding characters.
  EXPECT_EQ(base64(newBuffer("M")), "TQ==");
  EXPECT_EQ(base64(newBuffer("Ma")), "TWE=");
  EXPECT_EQ(base64(newBuffer("Man")), "TWFu");
  EXPECT_EQ(b64(newBuffer(0)), "");
  // 0xFB 0xFF exercises the + and / of the standard alphabet.
  EXPECT_EQ(base64(newBuffer(std::string("\xfb\xff", 2))), "+/8=");

  EXPECT_EQ(decodeBase64("").len(), 0);
  // Four padding characters decode to one zero byte, not an error.
  EXPECT_EQ(decodeBase64("====").toString(), std::string(1, '\0'));
  EXPECT_EQ(decodeBase64("QQ==").toString(), "A");
  EXPECT_EQ(newBufferB64("TWE=").toString(), "Ma");
  // Padding in the middle does not shorten the output as trailing padding does (compare QQ==
  // giving one byte). Here eight characters give six bytes.
  EXPECT_EQ(decodeBase64("AA==AAAA").toString(), std::string(6, '\0'));
  EXPECT_EQ(decodeBase64("+/8=").toString(), std::string("\xfb\xff", 2));
}

TEST(Buffer, Base64Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Lengths that are not a multiple of four are refused as unpadded. At a valid length, the first
  // character outside the standard alphabet is named, including URL-safe characters, a newline and
  // a non-ASCII byte.
  const Case cases[] = {
      {"abc", "Only base64 with padding is supported"},
      {"QUJDRA", "Only base64 with padding is supported"},
      {"ab-_", "Invalid base64 charactor: -"},
      {"ab_-", "Invalid base64 charactor: _"},
      {"QU J", "Invalid base64 charactor:  "},
      {"QUJD\nQQ=", "Invalid base64 charactor: \n"},
      {"QU\x80=", "Invalid base64 charactor: \x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf<BufferValueError>([&] { decodeBase64(c.text); }), c.error) << c.text;
  }
  EXPECT_EQ(errorTypeName(BufferValueError("x")), "BufferValueError");
}

TEST(Buffer, Base64AgreesWithOpenSsl) {
  std::mt19937 rng(11);
  for (size_t n = 0; n < 100; ++n) {
    std::string bytes = randomBytes(rng, n);
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends.
    // The returned length excludes that NUL.
    std::vector<unsigned char> ref(4 * ((n + 2) / 3) + 1);
    int refLen = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(n));
    std::string refText(reinterpret_cast<const char*>(ref.data()), static_cast<size_t>(refLen));
    EXPECT_EQ(base64(newBuffer(bytes)), refText) << n;
    EXPECT_EQ(decodeBase64(refText).toString(), bytes) << n;
  }
}

}  // namespace
}  // namespace velmarond
