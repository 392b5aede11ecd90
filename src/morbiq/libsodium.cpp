/*
 * Opens libsodium at run time and keeps one function pointer per entry point used, in a single
 * process-wide table. loadLibsodium fills the table once, guarded by a once-flag, and marks it
 * loaded only after every symbol has been resolved. Each wrapper in the sodium namespace reaches
 * the table through bound(), which raises a Defect until then, so loadLibsodium must run at
 * start-up before any crypto call. The wrappers forward their arguments unchanged and return the
 * library's result as it is.
 */
#include "morbiq/libsodium.hpp"

#include <cstdint>
#include <mutex>
#include <string>

#include "dynlib.hpp"
#include "errors.hpp"

namespace velmarond {

namespace {

// One slot per libsodium function; each pointer type is the signature the call is made with, so it
// must match that function's C prototype exactly.
struct Sodium {
  void* handle = nullptr;
  void (*keygen)(unsigned char*) = nullptr;
  void (*randombytesBuf)(void*, size_t) = nullptr;
  size_t (*blake2bBytesMin)() = nullptr;
  int (*blake2b)(unsigned char*, size_t, const unsigned char*, unsigned long long, const unsigned char*,
                 size_t) = nullptr;
  size_t (*npubbytes)() = nullptr;
  size_t (*keybytes)() = nullptr;
  size_t (*abytes)() = nullptr;
  int (*encrypt)(unsigned char*, unsigned long long*, const unsigned char*, unsigned long long,
                 const unsigned char*, unsigned long long, const unsigned char*, const unsigned char*,
                 const unsigned char*) = nullptr;
  int (*decrypt)(unsigned char*, unsigned long long*, unsigned char*, const unsigned char*,
                 unsigned long long, const unsigned char*, unsigned long long, const unsigned char*,
                 const unsigned char*) = nullptr;
  int (*memcmp)(const void*, const void*, size_t) = nullptr;
  size_t (*pwhashStrbytes)() = nullptr;
  int (*pwhashAlgArgon2id13)() = nullptr;
  int (*pwhashStrAlg)(char*, const char*, unsigned long long, unsigned long long, size_t, int) = nullptr;
  int (*pwhash)(unsigned char*, unsigned long long, const char*, unsigned long long, const unsigned char*,
                unsigned long long, size_t, int) = nullptr;
};

// Set once by loadLibsodium() before any other thread exists; only read
// afterwards.
Sodium sodiumLib;
bool loaded = false;
std::once_flag loadOnce;

// The resolved address is cast to the slot's own function-pointer type; for a missing entry point
// the process ends, as loadLibsodium's contract states.
template <typename F>
void bind(F& slot, const char* name) {
  slot = reinterpret_cast<F>(importOrExit(sodiumLib.handle, name));
}

// Every wrapper goes through this check, so a call made before loading fails with a Defect rather
// than calling through a null pointer.
const Sodium& bound() {
  if (!loaded) throw Defect("libsodium is not loaded: loadLibsodium() must run at start-up");
  return sodiumLib;
}

}  // namespace

void loadLibsodium() {
  std::call_once(loadOnce, [] {
    // The unversioned name comes with the development files only; an
    // installed gateway finds the runtime library by its versioned name.
    sodiumLib.handle = loadLibraryOrExit({"libsodium.so", "libsodium.so.23"}, "libsodium.so(|.23)");
    bind(sodiumLib.keygen, "crypto_aead_chacha20poly1305_keygen");
    bind(sodiumLib.randombytesBuf, "randombytes_buf");
    bind(sodiumLib.blake2bBytesMin, "crypto_generichash_blake2b_bytes_min");
    bind(sodiumLib.blake2b, "crypto_generichash_blake2b");
    bind(sodiumLib.npubbytes, "crypto_aead_chacha20poly1305_ietf_npubbytes");
    bind(sodiumLib.keybytes, "crypto_aead_chacha20poly1305_ietf_keybytes");
    bind(sodiumLib.abytes, "crypto_aead_chacha20poly1305_ietf_abytes");
    bind(sodiumLib.encrypt, "crypto_aead_chacha20poly1305_ietf_encrypt");
    bind(sodiumLib.decrypt, "crypto_aead_chacha20poly1305_ietf_decrypt");
    bind(sodiumLib.memcmp, "sodium_memcmp");
    bind(sodiumLib.pwhashStrbytes, "crypto_pwhash_strbytes");
    bind(sodiumLib.pwhashAlgArgon2id13, "crypto_pwhash_alg_argon2id13");
    bind(sodiumLib.pwhashStrAlg, "crypto_pwhash_str_alg");
    bind(sodiumLib.pwhash, "crypto_pwhash");
    // Set last, so that bound() never hands out a table with slots still null.
    loaded = true;
  });
}

// Library sizes are unsigned while buffer lengths are a signed ptrdiff_t: 12 comes back as 12, and
// any value above PTRDIFF_MAX raises RangeError instead of turning into a negative length.
std::ptrdiff_t librarySize(size_t n) {
  if (n > static_cast<size_t>(PTRDIFF_MAX)) throw RangeError("size out of range: " + std::to_string(n));
  return static_cast<std::ptrdiff_t>(n);
}

namespace sodium {

void aeadChacha20poly1305Keygen(unsigned char* key) { bound().keygen(key); }

void randombytesBuf(void* buf, size_t size) { bound().randombytesBuf(buf, size); }

size_t generichashBlake2bBytesMin() { return bound().blake2bBytesMin(); }

int generichashBlake2b(unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
                       const unsigned char* key, size_t keylen) {
  return bound().blake2b(out, outlen, in, inlen, key, keylen);
}

size_t aeadChacha20poly1305IetfNpubbytes() { return bound().npubbytes(); }
size_t aeadChacha20poly1305IetfKeybytes() { return bound().keybytes(); }
size_t aeadChacha20poly1305IetfAbytes() { return bound().abytes(); }

// ad may be null with adlen 0, and nsec is passed through as given; the produced length lands in
// *clenP.
int aeadChacha20poly1305IetfEncrypt(unsigned char* c, unsigned long long* clenP, const unsigned char* m,
                                    unsigned long long mlen, const unsigned char* ad, unsigned long long adlen,
                                    const unsigned char* nsec, const unsigned char* npub,
                                    const unsigned char* k) {
  return bound().encrypt(c, clenP, m, mlen, ad, adlen, nsec, npub, k);
}

// The library's status comes back unchanged, so callers can tell a failed tag check (-1) from
// other failures.
int aeadChacha20poly1305IetfDecrypt(unsigned char* m, unsigned long long* mlenP, unsigned char* nsec,
                                    const unsigned char* c, unsigned long long clen, const unsigned char* ad,
                                    unsigned long long adlen, const unsigned char* npub,
                                    const unsigned char* k) {
  return bound().decrypt(m, mlenP, nsec, c, clen, ad, adlen, npub, k);
}

// Unlike the C memcmp, the result only tells equal from unequal, not which side is larger.
int memcmp(const void* a, const void* b, size_t len) { return bound().memcmp(a, b, len); }

size_t pwhashStrbytes() { return bound().pwhashStrbytes(); }
int pwhashAlgArgon2id13() { return bound().pwhashAlgArgon2id13(); }

int pwhashStrAlg(char* out, const char* passwd, unsigned long long passwdlen, unsigned long long opslimit,
                 size_t memlimit, int alg) {
  return bound().pwhashStrAlg(out, passwd, passwdlen, opslimit, memlimit, alg);
}

// memlimit is in bytes; the password check converts its KiB count before calling.
int pwhash(unsigned char* out, unsigned long long outlen, const char* passwd, unsigned long long passwdlen,
           const unsigned char* salt, unsigned long long opslimit, size_t memlimit, int alg) {
  return bound().pwhash(out, outlen, passwd, passwdlen, salt, opslimit, memlimit, alg);
}

}  // namespace sodium
}  // namespace velmarond
