/*
 * Converts the fixed-size LoRaWAN arrays to and from hex text, XORs blocks, and compares names
 * style-insensitively for region parsing. hexValue is the single digit table: isValidHexStr uses
 * it to test without throwing, and parseHexInto uses it through hexValueOrThrow to decode.
 */
#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int hexValueOrThrow(char c) {
  int v = hexValue(c);
  if (v < 0) {
    // The character goes through unsigned char, so bytes above 127 report as 128 to 255 rather
    // than as negative numbers.
    throw ValueError("Invalid hex char `" + std::string(1, c) + "` (ord " +
                     std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c))) + ")");
  }
  return v;
}

}  // namespace

void appendHex(std::string& out, ByteView data) {
  out.reserve(out.size() + 2 * data.size());
  for (uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
}

std::string toHex(ByteView data) {
  std::string out;
  appendHex(out, data);
  return out;
}

bool isValidHexStr(std::string_view text, size_t n) {
  if (text.size() != 2 * n) return false;
  for (char c : text) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

void parseHexInto(std::string_view text, uint8_t* out, size_t count) {
  // The length is checked before any byte is written. A bad digit found later leaves the bytes
  // before it already stored in out.
  if (text.size() != 2 * count) {
    throw ValueError("Invalid hex text length " + std::to_string(text.size()) + ", expected " +
                     std::to_string(2 * count));
  }
  for (size_t i = 0; i < count; ++i) {
    int hi = hexValueOrThrow(text[2 * i]);
    int lo = hexValueOrThrow(text[2 * i + 1]);
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
}

Bytes toByteSeq(std::string_view text) { return Bytes(text.begin(), text.end()); }

AesKey xorBlock(const AesKey& a, const AesKey& b) {
  AesKey out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

namespace {

// The rest of a name after its first character, without "_", lower case.
std::string normalizedTail(std::string_view s) {
  std::string out;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') continue;
    // Only ASCII letters are folded; every other byte is kept as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool styleEqual(std::string_view a, std::string_view b) {
  // An empty name equals only another empty name.
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  // "EU_863_870" and "Eu863870" match, since both start with E and both tails become u863870.
  // "eU_863_870" does not match, because its first character differs.
  return a[0] == b[0] && normalizedTail(a) == normalizedTail(b);
}

}  // namespace velmarond
