// Password hashing with Argon2id, in libsodium's self-describing text form
// ("$argon2id$v=19$m=...,t=...,p=1$salt$digest"), and constant-time
// comparison of secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmarond {

struct PasswordHashCost {
  unsigned long long opsLimit;  // passes over the memory
  size_t memLimit;              // bytes
};

// What one login costs: about 0.1-0.5 s on a small ARM board, tens of
// milliseconds on a desktop, 16 MiB of memory for that time.
inline constexpr PasswordHashCost kPasswordHashCost{2, size_t{16} << 20};
// libsodium's smallest Argon2id cost: for tests only.
inline constexpr PasswordHashCost kCheapestPasswordHashCost{1, 8192};

// The Argon2id text of password with a fresh random salt.
// ResourceExhaustedError when the library cannot make it (out of memory).
std::string hashPassword(std::string_view password, const PasswordHashCost& cost);

// True when text is an Argon2id text of password; false when the password
// is another one or text does not start like a hash of ours. A check that
// could not be made says nothing about the password: ValueError for a text
// of ours that cannot be read (another form or cost than the library's),
// ResourceExhaustedError when the memory the hash asks for cannot be had.
bool verifyPasswordHash(const std::string& text, std::string_view password);

// True when text has the form hashPassword gives.
bool isPasswordHash(std::string_view text);

// True when a and b hold the same bytes; for equal lengths the time taken
// does not depend on where they differ.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace velmarond
