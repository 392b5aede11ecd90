#include "web/auth.hpp"

#include "morbiq/chachapoly.hpp"

namespace velmarond {

namespace {
constexpr Buffer::Size kNonceSize = 12;
}

std::string encodeAuthToken(const Buffer& key, const Json& payload) {
  Buffer nonce = genChachapolyNonce();
  Buffer sealed = chachapolyEncrypt(key, nonce, newBuffer(payload.toCompact()));
  return base64(nonce & sealed);
}

Json decodeAuthToken(const Buffer& key, const std::string& token) {
  Buffer data = decodeBase64(token);
  if (data.len() - kNonceSize <= 0) throw InvalidTokenError("Invalid size: " + token);
  Buffer plain;
  try {
    plain = chachapolyDecrypt(key, data.slice(0, kNonceSize), data.slice(kNonceSize, data.len()));
  } catch (const ChaChaPolyException&) {
    throw InvalidTokenError("Invalid MAC: " + token);
  }
  try {
    return Json::parse(plain.toString());
  } catch (const CatchableError&) {
    throw InvalidTokenError("Invalid MAC: " + token);
  }
}

}  // namespace velmarond
