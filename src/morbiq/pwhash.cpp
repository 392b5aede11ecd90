#include "morbiq/pwhash.hpp"

#include <vector>

#include "errors.hpp"
#include "morbiq/libsodium.hpp"

namespace velmarond {

namespace {
constexpr std::string_view kArgon2idPrefix = "$argon2id$";
}

std::string hashPassword(std::string_view password, const PasswordHashCost& cost) {
  std::vector<char> out(sodium::pwhashStrbytes());
  if (sodium::pwhashStrAlg(out.data(), password.data(), password.size(), cost.opsLimit, cost.memLimit,
                           sodium::pwhashAlgArgon2id13()) != 0)
    throw Defect("crypto_pwhash_str_alg failed");
  return std::string(out.data());
}

bool isPasswordHash(std::string_view text) { return text.substr(0, kArgon2idPrefix.size()) == kArgon2idPrefix; }

bool verifyPasswordHash(const std::string& text, std::string_view password) {
  // The library reads a fixed-size buffer: a longer text is no hash of ours.
  if (!isPasswordHash(text) || text.size() >= sodium::pwhashStrbytes()) return false;
  std::vector<char> str(sodium::pwhashStrbytes(), '\0');
  text.copy(str.data(), text.size());
  return sodium::pwhashStrVerify(str.data(), password.data(), password.size()) == 0;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || sodium::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace velmarond
