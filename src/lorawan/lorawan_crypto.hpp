// LoRaWAN 1.0 cryptography over the AES-128 block cipher: single blocks,
// AES-CMAC (RFC 4493) and its 4-byte MIC, session-key derivation and the
// block-wise decryption that gives a join accept its on-air form.
#pragma once

#include "lorawan/lorawan_utils.hpp"

namespace velmarond {

struct SessionKeys {
  AesKey nwkSKey;
  AesKey appSKey;
};

// One 16-byte block encrypted with key.
AesKey aes128Encrypt(const AesKey& key, const AesKey& block);
// Each 16-byte block of data decrypted on its own (ECB), in order. The length
// must be a multiple of 16 (a Defect otherwise).
Bytes aes128Decrypt(const AesKey& key, ByteView data);

// The steps of AES-CMAC.
// The block shifted left by one bit as a 128-bit big-endian number.
AesKey shiftLeft1(const AesKey& block);
// The two CMAC subkeys K1 and K2 of key.
struct CmacSubkeys {
  AesKey k1;
  AesKey k2;
};
CmacSubkeys aes128cmacSubkeys(const AesKey& key);
// Block i of msg: bytes 16i to 16i + 15 (the block must be complete).
AesKey getMessageBlock(ByteView msg, size_t i);
// The last 0 to 15 bytes of msg from 16i on, then 0x80, then zero bytes.
AesKey getPaddedMessageBlock(ByteView msg, size_t i);

// The 16-byte AES-CMAC tag of msg.
AesKey aes128Cmac(const AesKey& key, ByteView msg);
// The message integrity code: the first four bytes of the AES-CMAC tag.
Mic cmac(const AesKey& key, ByteView msg);

// NwkSKey and AppSKey of an over-the-air join (LoRaWAN 1.0).
SessionKeys initSessionKeys(const AesKey& appKey, const AppNonce& appNonce, const NetId& netId,
                            const DevNonce& devNonce);

}  // namespace velmarond
