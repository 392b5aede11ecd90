#include "morbiq/pwhash.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "errors.hpp"
#include "morbiq/buffer.hpp"
#include "morbiq/libsodium.hpp"

namespace velmarond {

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

// What an Argon2id text of the library's form holds.
struct ParsedHash {
  uint32_t memKiB = 0;
  uint32_t passes = 0;
  std::string salt;
  std::string digest;
};

// The part of text up to the next separator, taken off text.
std::string_view takeUntil(std::string_view& text, char separator) {
  const size_t at = text.find(separator);
  std::string_view part = text.substr(0, at);
  text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
  return part;
}

// "<name>=<decimal>" of one field.
std::optional<uint32_t> numberField(std::string_view field, std::string_view name) {
  if (field.size() <= name.size() + 1 || field.substr(0, name.size()) != name || field[name.size()] != '=')
    return std::nullopt;
  field.remove_prefix(name.size() + 1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Base64 without its padding, as the text form writes salt and digest.
std::optional<std::string> unpaddedBase64(std::string_view text) {
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  try {
    return decodeBase64(padded).toString();
  } catch (const CatchableError&) {
    return std::nullopt;
  }
}

// "$argon2id$v=19$m=<KiB>,t=<passes>,p=1$<salt>$<digest>" with a cost, a
// salt and a digest length the library can compute again; nothing for
// any other text.
std::optional<ParsedHash> parseHash(std::string_view text) {
  text.remove_prefix(kArgon2idPrefix.size());
  if (numberField(takeUntil(text, '$'), "v") != 19) return std::nullopt;
  std::string_view cost = takeUntil(text, '$');
  std::optional<uint32_t> m = numberField(takeUntil(cost, ','), "m");
  std::optional<uint32_t> t = numberField(takeUntil(cost, ','), "t");
  std::optional<uint32_t> p = numberField(cost, "p");
  std::optional<std::string> salt = unpaddedBase64(takeUntil(text, '$'));
  std::optional<std::string> digest = unpaddedBase64(text);
  if (!m || !t || p != 1 || !salt || !digest) return std::nullopt;
  // The library's bounds: 8 KiB and one pass at least, a 16-byte salt. The
  // memory in bytes must fit a size_t, a bound only a 32-bit board can reach:
  // on a 64-bit one no 32-bit count of KiB exceeds it (compared in 64 bits
  // so that the comparison is not a constant on either).
  if (*m < 8 || uint64_t{*m} > SIZE_MAX / 1024 || *t < 1 || salt->size() != 16 || digest->size() < 16 || digest->size() > 64)
    return std::nullopt;
  return ParsedHash{*m, *t, std::move(*salt), std::move(*digest)};
}

}  // namespace

std::string hashPassword(std::string_view password, const PasswordHashCost& cost) {
  std::vector<char> out(sodium::pwhashStrbytes());
  if (sodium::pwhashStrAlg(out.data(), password.data(), password.size(), cost.opsLimit, cost.memLimit,
                           sodium::pwhashAlgArgon2id13()) != 0)
    throw ResourceExhaustedError("cannot make a password hash: out of memory");
  return std::string(out.data());
}

bool isPasswordHash(std::string_view text) { return text.substr(0, kArgon2idPrefix.size()) == kArgon2idPrefix; }

bool verifyPasswordHash(const std::string& text, std::string_view password) {
  // The library's own check answers "no" when it cannot have the memory
  // too: the digest is computed here again, so that a failure to compute
  // it is never taken for a wrong password.
  if (!isPasswordHash(text)) return false;
  std::optional<ParsedHash> hash = parseHash(text);
  if (!hash) throw ValueError("cannot check a password hash: unreadable hash");
  std::vector<unsigned char> digest(hash->digest.size());
  if (sodium::pwhash(digest.data(), digest.size(), password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(hash->salt.data()), hash->passes,
                     size_t{hash->memKiB} * 1024, sodium::pwhashAlgArgon2id13()) != 0)
    throw ResourceExhaustedError("cannot check a password hash: out of memory");
  return sodium::memcmp(digest.data(), hash->digest.data(), digest.size()) == 0;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace velmarond
