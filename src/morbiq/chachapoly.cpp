/*
 * Seals and opens messages with libsodium's IETF ChaCha20-Poly1305 through the sodium wrappers,
 * and makes keys and nonces for them. Both directions first check key and nonce lengths against
 * the sizes the library reports. They then size an output buffer, let the library fill it and
 * return a view of the bytes it says it produced. Decryption passes no associated data, so only
 * messages sealed without it open.
 */
#include "morbiq/chachapoly.hpp"

#include <algorithm>
#include <string>

#include "morbiq/libsodium.hpp"

namespace velmarond {

namespace {

constexpr Buffer::Size generatedKeySize = 32;

// The key is checked before the nonce.
void checkKeyAndNonce(const Buffer& key, const Buffer& nonce) {
  Buffer::Size keySize = chachaPolyKeySize();
  if (key.len() != keySize)
    throw InvalidKeySizeError("Key size must be " + std::to_string(keySize) + " bytes");
  Buffer::Size nonceSize = chachapolyNonceSize();
  if (nonce.len() != nonceSize)
    throw InvalidNonceSizeError("Nonce size must be " + std::to_string(nonceSize) + " bytes");
}

// A view of the first n bytes of out (an empty buffer has no position to
// start a view at).
Buffer leading(const Buffer& out, unsigned long long n) {
  // Slicing an empty buffer always fails, so a zero count gets a fresh empty buffer: decrypting a
  // bare 16-byte tag produces 0 bytes.
  if (n == 0) return newBuffer(0);
  return out.slice(0, static_cast<Buffer::Size>(n));
}

}  // namespace

Buffer::Size chachapolyNonceSize() { return librarySize(sodium::aeadChacha20poly1305IetfNpubbytes()); }
Buffer::Size chachaPolyKeySize() { return librarySize(sodium::aeadChacha20poly1305IetfKeybytes()); }
Buffer::Size chachapolyMacSize() { return librarySize(sodium::aeadChacha20poly1305IetfAbytes()); }

Buffer genChachapolyKey() {
  Buffer key = newBufferZeroized(generatedKeySize);
  sodium::aeadChacha20poly1305Keygen(key.toPointer());
  return key;
}

Buffer genChachapolyNonce() { return newBufferRandomized(chachapolyNonceSize()); }

Buffer chachapolyEncrypt(const Buffer& key, const Buffer& nonce, const Buffer& message,
                         const std::optional<Buffer>& associatedData) {
  checkKeyAndNonce(key, nonce);
  // Room for the tag after the ciphertext: a 5-byte message needs 21 bytes.
  Buffer out = newBuffer(message.len() + chachapolyMacSize());
  // The library reports the written length here; only that many bytes are returned.
  unsigned long long produced = 0;
  int rc = sodium::aeadChacha20poly1305IetfEncrypt(
      out.toPointer(), &produced, message.toPointer(), static_cast<unsigned long long>(message.len()),
      associatedData ? associatedData->toPointer() : nullptr,
      associatedData ? static_cast<unsigned long long>(associatedData->len()) : 0, nullptr, nonce.toPointer(),
      key.toPointer());
  if (rc != 0) throw AeadException("Encryption failed");
  return leading(out, produced);
}

Buffer chachapolyDecrypt(const Buffer& key, const Buffer& nonce, const Buffer& ciphertext) {
  checkKeyAndNonce(key, nonce);
  // A ciphertext shorter than a tag gets an empty output; the library then
  // refuses it as unverifiable.
  Buffer out = newBuffer(std::max<Buffer::Size>(ciphertext.len() - chachapolyMacSize(), 0));
  unsigned long long produced = 0;
  int rc = sodium::aeadChacha20poly1305IetfDecrypt(out.toPointer(), &produced, nullptr, ciphertext.toPointer(),
                                                   static_cast<unsigned long long>(ciphertext.len()), nullptr, 0,
                                                   nonce.toPointer(), key.toPointer());
  // A return of -1 is read as a failed tag check; any other nonzero value gets its own exception
  // class with the same message.
  if (rc == -1) throw VerificationFailedException("verification failed");
  if (rc != 0) throw DecryptionFailedException("verification failed");
  return leading(out, produced);
}

}  // namespace velmarond
