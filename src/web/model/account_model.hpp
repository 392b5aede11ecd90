// The account store: one SQLite table of user names with Argon2id password
// hashes. Digests of the older form (16-byte BLAKE2b keyed with a 12-byte
// salt) still verify, and are replaced at the next successful login.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

struct sqlite3;

namespace velmarond {

// A failure reported by SQLite; the message is SQLite's own.
class DatabaseError : public IOError {
 public:
  using IOError::IOError;
};

// "cannot find user <username>"
class UserNotFoundError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// "old password hashes do not match"
class HashNotMatchError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// One row of the account table.
struct Account {
  int32_t id = 0;
  std::string username;
  // Argon2id text (salt and cost inside); or, in the older form, 32
  // upper-case hex digits of the digest keyed with passwordSalt.
  std::string passwordHash;
  std::string passwordSalt;  // older form only: 24 upper-case hex digits; else empty
};

// An open database connection, closed when the last holder lets it go.
using DbConnection = std::shared_ptr<sqlite3>;

// Opens the SQLite file at path, creating it readable and writable by its
// owner only when missing; DatabaseError with SQLite's message (or the
// system's, when the file cannot be created) on failure.
DbConnection openDatabase(const std::string& path);

// Runs one statement with its "?" arguments bound as text, stepping once.
void dbExecute(sqlite3* db, std::string_view sql, const std::vector<std::string>& args = {});
// Runs one statement and collects every row as a list of column texts (NULL
// columns read as the empty text).
std::vector<std::vector<std::string>> dbQuery(sqlite3* db, std::string_view sql,
                                              const std::vector<std::string>& args = {});

// Creates the account table when it does not exist.
void createAccountTable(sqlite3* db);
// True when the table holds at least one row.
bool hasAnyAccount(sqlite3* db);

struct PasswordHashCost;
// The cost of the hashes made from now on (kPasswordHashCost unless set);
// tests make it cheap.
void setPasswordHashCost(const PasswordHashCost& cost);

// "the new password must not be empty": a password change that would leave
// the account open to anyone.
class EmptyPasswordError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The account operations hash passwords: they take a good part of a second
// and are called off the event loop (the connection may be used from any
// one thread at a time; each statement holds it while it runs).
void createAccount(sqlite3* db, const std::string& username, const std::string& password);
Account getAccount(sqlite3* db, const std::string& username);
// True when password is the account's password (either digest form).
// ResourceExhaustedError when an Argon2id hash could not be checked.
bool passwordMatches(const Account& account, const std::string& password);
// True when the stored digest is of the older keyed-BLAKE2b form.
bool hasLegacyDigest(const Account& account);
// True when password is username's (UserNotFoundError for an unknown name).
bool checkAccountPassword(sqlite3* db, const std::string& username, const std::string& password);
// After password was checked: a digest of the older form is replaced by an
// Argon2id hash of it; a hash of the current form is left as it is.
void renewLegacyDigest(sqlite3* db, const std::string& username, const std::string& password);
// Stores an Argon2id hash of newPassword, with a fresh salt, once
// currentPassword checks: HashNotMatchError when it does not (checked
// first), then EmptyPasswordError for an empty newPassword. Nothing is
// written on either.
void updateAccountPassword(sqlite3* db, const std::string& username, const std::string& currentPassword,
                           const std::string& newPassword);

}  // namespace velmarond
