// Hex and Base64 text as the buffer and the LoRaWAN identifiers read it:
// decoding never fails otherwise than with the codec's error, and the text
// written from any bytes decodes back to them.
#include <cctype>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "morbiq/buffer.hpp"

using namespace velmarond;

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

FUZZ_TARGET(hex_base64) {
  const std::string_view text = fuzz::asText(data);
  try {
    (void)decodeHex(text);
  } catch (const BufferError&) {
  }
  try {
    (void)decodeBase64(text);
  } catch (const BufferError&) {
  }
  try {
    AesKey key = parseHexByteArray<16>(text);
    FUZZ_CHECK(toHex(key) == upper(text), std::string(text));
  } catch (const ValueError&) {
    FUZZ_CHECK(!isValidHexStr(text, 16), std::string(text));
  }

  Buffer bytes = newBuffer(text);
  FUZZ_CHECK(decodeHex(hex(bytes)).toString() == text, "");
  FUZZ_CHECK(decodeBase64(base64(bytes)).toString() == text, "");
  FUZZ_CHECK(hex(bytes) == toHex(data), "");
  Bytes back(data.size());
  parseHexInto(toHex(data), back.data(), back.size());
  FUZZ_CHECK(back == Bytes(data.begin(), data.end()), "");
}
