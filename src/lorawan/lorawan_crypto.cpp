/*
 * Runs LoRaWAN 1.0 cryptography on OpenSSL's AES-128-ECB, with every operation built on aesBlock,
 * which encrypts or decrypts one 16-byte block through a per-thread context keyed afresh on each
 * call. aes128Cmac gets its subkeys K1 and K2 by encrypting the zero block and doubling it twice.
 * It chains the full blocks through encryption, then finishes with the last block XORed with K1
 * when it is complete or with K2 when it is padded. initSessionKeys encrypts two blocks that
 * differ only in their first byte. The subkeys, L and the chaining value are wiped with
 * OPENSSL_cleanse before return.
 */
#include "lorawan/lorawan_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velmarond {

namespace {

// The AES-128-ECB implementation, looked up once, and one cipher context per
// thread. The key is set afresh for every block and the context's key
// schedule is wiped (reset) after each block.
const EVP_CIPHER* aes128Ecb() {
  // Initialised once in a thread-safe way; if the fetch throws, the static stays uninitialised and
  // the next call tries again.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    if (c == nullptr) throw ResourceExhaustedError("AES-128-ECB is not available");
    return c;
  }();
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* threadCtx() {
  // Each thread owns its context, so threads never share one, and CtxFree frees it when the thread
  // ends. A failed allocation leaves it null, so every later call on that thread throws again.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ResourceExhaustedError("cannot allocate a cipher context");
  return ctx.get();
}

void aesBlock(const AesKey& key, const uint8_t* in, uint8_t* out, bool encrypt) {
  EVP_CIPHER_CTX* ctx = threadCtx();
  int len = 0;
  // The && chain stops at the first failing step. With padding off, one update yields exactly 16
  // bytes and no final call is needed.
  bool ok = EVP_CipherInit_ex2(ctx, aes128Ecb(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &len, in, 16) == 1 &&
            len == 16;
  // Reset runs before the throw, so the key schedule is wiped on failure as well as on success.
  EVP_CIPHER_CTX_reset(ctx);
  if (!ok) throw CatchableError("AES block operation failed");
}

}  // namespace

AesKey aes128Encrypt(const AesKey& key, const AesKey& block) {
  AesKey out;
  aesBlock(key, block.data(), out.data(), true);
  return out;
}

Bytes aes128Decrypt(const AesKey& key, ByteView data) {
  if (data.size() % 16 != 0) {
    throw Defect("aes128Decrypt: length " + std::to_string(data.size()) + " is not a multiple of 16");
  }
  Bytes out(data.size());
  // Empty data passes the length check and gives an empty result.
  for (size_t i = 0; i < data.size(); i += 16) aesBlock(key, data.data() + i, out.data() + i, false);
  return out;
}

AesKey shiftLeft1(const AesKey& block) {
  AesKey out;
  for (size_t i = 0; i < 16; ++i) {
    uint8_t next = i + 1 < 16 ? block[i + 1] : 0;
    // Each byte takes the top bit of the next one: {0x01, 0x80, ...} gives {0x03, 0x00, ...}. The
    // last byte gets 0 in bit 0.
    out[i] = static_cast<uint8_t>((block[i] << 1) | (next >> 7));
  }
  return out;
}

namespace {

AesKey nextSubkey(const AesKey& prev) {
  AesKey k = shiftLeft1(prev);
  // Doubling in GF(2^128): when the bit shifted out of byte 0 was set, 0x87 is folded into the
  // last byte.
  if (prev[0] & 0x80) k[15] ^= 0x87;
  return k;
}

}  // namespace

CmacSubkeys aes128cmacSubkeys(const AesKey& key) {
  // L is the zero block encrypted with key; K1 doubles L and K2 doubles K1.
  AesKey l = aes128Encrypt(key, AesKey{});
  CmacSubkeys keys;
  keys.k1 = nextSubkey(l);
  keys.k2 = nextSubkey(keys.k1);
  OPENSSL_cleanse(l.data(), l.size());
  return keys;
}

AesKey getMessageBlock(ByteView msg, size_t i) {
  AesKey block;
  // There is no bounds check: msg must hold at least 16i + 16 bytes.
  std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(16 * i), 16, block.begin());
  return block;
}

AesKey getPaddedMessageBlock(ByteView msg, size_t i) {
  AesKey block{};
  size_t start = 16 * i;
  // rest is capped at 15, so the 0x80 marker always fits in the block.
  size_t rest = msg.size() > start ? std::min<size_t>(msg.size() - start, 15) : 0;
  std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(start), rest, block.begin());
  block[rest] = 0x80;
  return block;
}

AesKey aes128Cmac(const AesKey& key, ByteView msg) {
  CmacSubkeys sub = aes128cmacSubkeys(key);
  // A 23-byte msg gives n = 2 and an incomplete last block: bytes 16 to 22, then 0x80, then zeros,
  // XORed with K2. Block 0 alone goes through the loop. An empty msg becomes one padded block,
  // 0x80 and zeros, XORed with K2.
  size_t n = (msg.size() + 15) / 16;
  bool complete = n > 0 && msg.size() % 16 == 0;
  if (n == 0) n = 1;
  AesKey last = complete ? xorBlock(getMessageBlock(msg, n - 1), sub.k1)
                         : xorBlock(getPaddedMessageBlock(msg, n - 1), sub.k2);
  AesKey x{};
  for (size_t i = 0; i + 1 < n; ++i) x = aes128Encrypt(key, xorBlock(x, getMessageBlock(msg, i)));
  AesKey tag = aes128Encrypt(key, xorBlock(x, last));
  OPENSSL_cleanse(&sub, sizeof sub);
  OPENSSL_cleanse(x.data(), x.size());
  return tag;
}

Mic cmac(const AesKey& key, ByteView msg) {
  AesKey tag = aes128Cmac(key, msg);
  return toByteArray<4>(tag);
}

SessionKeys initSessionKeys(const AesKey& appKey, const AppNonce& appNonce, const NetId& netId,
                            const DevNonce& devNonce) {
  // Byte 0 selects the key (0x01 for NwkSKey, 0x02 for AppSKey). AppNonce, NetID and DevNonce are
  // copied in at offsets 1, 4 and 7 over a zeroed block.
  AesKey block{};
  block[0] = 0x01;
  std::copy(appNonce.begin(), appNonce.end(), block.begin() + 1);
  std::copy(netId.begin(), netId.end(), block.begin() + 4);
  std::copy(devNonce.begin(), devNonce.end(), block.begin() + 7);
  SessionKeys keys;
  keys.nwkSKey = aes128Encrypt(appKey, block);
  block[0] = 0x02;
  keys.appSKey = aes128Encrypt(appKey, block);
  return keys;
}

}  // namespace velmarond
