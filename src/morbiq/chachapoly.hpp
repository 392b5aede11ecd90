// ChaCha20-Poly1305 in its IETF form (32-byte key, 12-byte nonce, 16-byte
// tag), with generators for keys and nonces.
#pragma once

#include <optional>

#include "errors.hpp"
#include "morbiq/buffer.hpp"

namespace velmarond {

class ChaChaPolyException : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// "Key size must be 32 bytes"
class InvalidKeySizeError : public ChaChaPolyException {
 public:
  using ChaChaPolyException::ChaChaPolyException;
};

// "Nonce size must be 12 bytes"
class InvalidNonceSizeError : public ChaChaPolyException {
 public:
  using ChaChaPolyException::ChaChaPolyException;
};

// "Encryption failed"
class AeadException : public ChaChaPolyException {
 public:
  using ChaChaPolyException::ChaChaPolyException;
};

// "verification failed": the tag does not match, or the ciphertext is
// shorter than a tag.
class VerificationFailedException : public ChaChaPolyException {
 public:
  using ChaChaPolyException::ChaChaPolyException;
};

// "verification failed": decryption failed in another way.
class DecryptionFailedException : public ChaChaPolyException {
 public:
  using ChaChaPolyException::ChaChaPolyException;
};

// The library's nonce, key and tag sizes (12, 32, 16).
Buffer::Size chachapolyNonceSize();
Buffer::Size chachaPolyKeySize();
Buffer::Size chachapolyMacSize();

// A fresh 32-byte key from the library's key generator.
Buffer genChachapolyKey();
// A fresh random nonce.
Buffer genChachapolyNonce();

// The ciphertext followed by the tag (message length + 16 bytes).
Buffer chachapolyEncrypt(const Buffer& key, const Buffer& nonce, const Buffer& message,
                         const std::optional<Buffer>& associatedData = std::nullopt);
// The message of a ciphertext sealed without associated data.
Buffer chachapolyDecrypt(const Buffer& key, const Buffer& nonce, const Buffer& ciphertext);

}  // namespace velmarond
