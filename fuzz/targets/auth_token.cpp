// Authentication tokens under a fixed key: any text fails to open with the
// token's or the Base64 decoder's error; a token made from any payload opens
// to it, and the same token with one byte changed does not open.
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "morbiq/buffer.hpp"
#include "web/auth.hpp"

using namespace velmarond;

namespace {

const Buffer& key() {
  static const Buffer k = newBufferHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  return k;
}

}  // namespace

FUZZ_TARGET(auth_token) {
  const std::string text(fuzz::asText(data));
  try {
    (void)decodeAuthToken(key(), text);
  } catch (const InvalidTokenError&) {
  } catch (const BufferError&) {
  }

  if (data.empty()) return;
  const Json payload = Json::object({{"username", text.substr(1)}});
  const std::string token = encodeAuthToken(key(), payload);
  FUZZ_CHECK(fuzz::sameDocument(decodeAuthToken(key(), token), Json::parse(payload.toCompact())), token);
  // One byte of the token's bytes changed: the tag no longer matches.
  Buffer raw = decodeBase64(token);
  std::string bytes = raw.toString();
  bytes[data[0] % bytes.size()] ^= static_cast<char>(1u << (data[0] % 8));
  const std::string forged = base64(newBuffer(bytes));
  bool opened = true;
  try {
    (void)decodeAuthToken(key(), forged);
  } catch (const InvalidTokenError&) {
    opened = false;
  }
  FUZZ_CHECK(!opened, forged);
}
