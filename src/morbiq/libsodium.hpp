// Run-time binding of libsodium: the library is opened by name at start-up
// and its entry points are resolved once; nothing links it at build time.
#pragma once

#include <cstddef>

namespace velmarond {

// Opens "libsodium.so", else "libsodium.so.23" (immediate binding), and
// resolves its entry points.
// A missing library or entry point ends the process with status 1
// ("could not load: ..." / "could not import: ..."). Calls after the first
// do nothing.
void loadLibsodium();

// A size reported by the library as a signed length; RangeError when it
// does not fit.
std::ptrdiff_t librarySize(size_t n);

// Thin calls into the bound library; each raises a Defect when
// loadLibsodium() has not run yet.
namespace sodium {

void aeadChacha20poly1305Keygen(unsigned char* key);
void randombytesBuf(void* buf, size_t size);
size_t generichashBlake2bBytesMin();
int generichashBlake2b(unsigned char* out, size_t outlen, const unsigned char* in,
                       unsigned long long inlen, const unsigned char* key, size_t keylen);
size_t aeadChacha20poly1305IetfNpubbytes();
size_t aeadChacha20poly1305IetfKeybytes();
size_t aeadChacha20poly1305IetfAbytes();
int aeadChacha20poly1305IetfEncrypt(unsigned char* c, unsigned long long* clenP,
                                    const unsigned char* m, unsigned long long mlen,
                                    const unsigned char* ad, unsigned long long adlen,
                                    const unsigned char* nsec, const unsigned char* npub,
                                    const unsigned char* k);
int aeadChacha20poly1305IetfDecrypt(unsigned char* m, unsigned long long* mlenP, unsigned char* nsec,
                                    const unsigned char* c, unsigned long long clen,
                                    const unsigned char* ad, unsigned long long adlen,
                                    const unsigned char* npub, const unsigned char* k);
// 0 when the len bytes at a and b are equal, -1 otherwise; the time taken
// does not depend on where they differ.
int memcmp(const void* a, const void* b, size_t len);
size_t pwhashStrbytes();
int pwhashAlgArgon2id13();
int pwhashStrAlg(char* out, const char* passwd, unsigned long long passwdlen, unsigned long long opslimit,
                 size_t memlimit, int alg);
// The raw Argon2 digest of passwd under salt (16 bytes) and the cost given;
// -1 only when it cannot be made (a cost out of range, no memory).
int pwhash(unsigned char* out, unsigned long long outlen, const char* passwd, unsigned long long passwdlen,
           const unsigned char* salt, unsigned long long opslimit, size_t memlimit, int alg);

}  // namespace sodium
}  // namespace velmarond
