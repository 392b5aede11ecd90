// The account store: one SQLite table of user names with salted, keyed
// BLAKE2b password digests.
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
  std::string passwordHash;  // 32 upper-case hex digits
  std::string passwordSalt;  // 24 upper-case hex digits
};

// An open database connection, closed when the last holder lets it go.
using DbConnection = std::shared_ptr<sqlite3>;

// Opens (creating if missing) the SQLite file at path; DatabaseError with
// SQLite's message on failure.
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

void createAccount(sqlite3* db, const std::string& username, const std::string& password);
Account getAccount(sqlite3* db, const std::string& username);
bool checkAccountPassword(sqlite3* db, const std::string& username, const std::string& password);
void updateAccountPassword(sqlite3* db, const std::string& username, const std::string& currentPassword,
                           const std::string& newPassword);

}  // namespace velmarond
