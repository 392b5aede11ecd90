/*
 * Keeps the console's accounts in one SQLite table and checks their passwords. openDatabase makes
 * the file owner-only before SQLite opens it, and createAccountTable must run before any account
 * call. dbExecute and dbQuery run every statement under the connection's mutex, binding each
 * argument as text. New and changed passwords are stored as Argon2id hashes at the cost set by
 * setPasswordHashCost. Rows still holding the older BLAKE2b digest are verified by
 * passwordMatches, and renewLegacyDigest rewrites them once a login has proved the password.
 */
#include "web/model/account_model.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "morbiq/blake2.hpp"
#include "morbiq/buffer.hpp"
#include "morbiq/pwhash.hpp"

namespace velmarond {

namespace {

// "if not exists" lets this run on every start; unique(username) makes a second createAccount for
// the same name fail in dbExecute with DatabaseError.
const char* const kCreateAccountTable =
    "create table if not exists account (\n"
    "  id            integer     primary key autoincrement,\n"
    "  username      varchar(64) not null,\n"
    "  password_hash varchar(32) not null,\n"
    "  password_salt varchar(32) not null,\n"
    "  unique(username)\n"
    ")\n";

// sqlite3_errmsg reports the connection's latest error, so this must run before any other
// statement uses the connection.
[[noreturn]] void raiseDbError(sqlite3* db) { throw DatabaseError(sqlite3_errmsg(db)); }

// Holds the connection for one statement, so that a statement run from
// another thread cannot come between a failure and its message.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// A prepared statement with its arguments bound; finalized on every path.
class Statement {
 public:
  // A failed prepare may leave a partial statement, so it is finalized before raising.
  // Placeholders are 1-based: args[0] binds the first "?". SQLITE_TRANSIENT makes SQLite copy the
  // text.
  Statement(sqlite3* db, std::string_view sql, const std::vector<std::string>& args) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      raiseDbError(db);
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (sqlite3_bind_text(stmt_, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                            SQLITE_TRANSIENT) != SQLITE_OK)
        raiseDbError(db);
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The result code is returned unchecked; dbExecute and dbQuery decide what counts as an error.
  int step() { return sqlite3_step(stmt_); }
  // Finalizes now; DatabaseError when SQLite reports an error.
  void finalize() {
    int rc = sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    if (rc != SQLITE_OK) raiseDbError(db_);
  }
  // Every column is read as text, and NULL becomes an empty string. The length is taken after
  // sqlite3_column_text, so it counts the converted text.
  std::vector<std::string> row() const {
    std::vector<std::string> out;
    int n = sqlite3_column_count(stmt_);
    for (int c = 0; c < n; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt_, c);
      int len = sqlite3_column_bytes(stmt_, c);
      out.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len))
                            : std::string());
    }
    return out;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The digest of the older store's form: 16-byte BLAKE2b of password keyed
// with salt, as upper-case hex.
std::string legacyDigest(const Buffer& salt, const std::string& password) {
  return hex(blake2b(newBuffer(password), salt));
}

// Shared by every later hash; hashes already stored keep their own cost.
PasswordHashCost hashCost = kPasswordHashCost;

// An Argon2id hash (its salt inside) in place of whatever was stored; the
// salt column is left empty.
void storePassword(sqlite3* db, const std::string& username, const std::string& password) {
  dbExecute(db, "update account set password_hash = ?, password_salt = ? where username = ?",
            {hashPassword(password, hashCost), "", username});
}

// The file holds password hashes: it is made readable by its owner only
// before SQLite opens it (SQLite would create it 0644, and gives its journal
// files the mode of the database file).
void createPrivateFile(const std::string& path) {
  // An empty path or ":memory:" names no file. O_EXCL leaves an existing file and its mode as they
  // are, which is why EEXIST is not an error. O_NOFOLLOW refuses a symbolic link at path.
  if (path.empty() || path == ":memory:") return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw DatabaseError(errnoText(errno) + ": " + path);
}

}  // namespace

DbConnection openDatabase(const std::string& path) {
  createPrivateFile(path);
  sqlite3* db = nullptr;
  // Serialised: the password checks use the connection from the hash thread.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // The handle is owned before the result is checked, because SQLite can return one even on
  // failure, and raiseDbError needs it for the message.
  DbConnection conn(db, [](sqlite3* d) { sqlite3_close(d); });
  if (rc != SQLITE_OK) {
    // No handle at all means SQLite could not allocate one, so the message comes from the result
    // code alone.
    if (db == nullptr) throw DatabaseError(sqlite3_errstr(rc));
    raiseDbError(db);
  }
  return conn;
}

void dbExecute(sqlite3* db, std::string_view sql, const std::vector<std::string>& args) {
  ConnectionLock lock(db);
  Statement stmt(db, sql, args);
  int rc = stmt.step();
  // SQLITE_ROW is accepted so that a statement yielding rows still counts as run; only its first
  // step is taken.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) raiseDbError(db);
  stmt.finalize();
}

std::vector<std::vector<std::string>> dbQuery(sqlite3* db, std::string_view sql,
                                              const std::vector<std::string>& args) {
  ConnectionLock lock(db);
  Statement stmt(db, sql, args);
  std::vector<std::vector<std::string>> rows;
  while (stmt.step() == SQLITE_ROW) rows.push_back(stmt.row());
  stmt.finalize();
  return rows;
}

void createAccountTable(sqlite3* db) { dbExecute(db, kCreateAccountTable); }

bool hasAnyAccount(sqlite3* db) { return !dbQuery(db, "select * from account limit 1").empty(); }

void setPasswordHashCost(const PasswordHashCost& cost) { hashCost = cost; }

void createAccount(sqlite3* db, const std::string& username, const std::string& password) {
  dbExecute(db, "insert into account(username, password_hash, password_salt) values (?, ?, ?)",
            {username, hashPassword(password, hashCost), ""});
}

Account getAccount(sqlite3* db, const std::string& username) {
  auto rows = dbQuery(db, "select id, username, password_hash, password_salt from account where username = ?",
                      {username});
  if (rows.empty()) throw UserNotFoundError("cannot find user " + username);
  const auto& r = rows.front();
  Account a;
  // The id is an integer primary key, so its text is a decimal number.
  a.id = static_cast<int32_t>(std::stol(r.at(0)));
  a.username = r.at(1);
  a.passwordHash = r.at(2);
  a.passwordSalt = r.at(3);
  return a;
}

bool passwordMatches(const Account& account, const std::string& password) {
  if (isPasswordHash(account.passwordHash)) return verifyPasswordHash(account.passwordHash, password);
  Buffer salt;
  try {
    // A salt that is not hex fails the check instead of raising.
    salt = decodeHex(account.passwordSalt);
  } catch (const CatchableError&) {
    return false;
  }
  return equalConstantTime(legacyDigest(salt, password), account.passwordHash);
}

bool hasLegacyDigest(const Account& account) { return !isPasswordHash(account.passwordHash); }

bool checkAccountPassword(sqlite3* db, const std::string& username, const std::string& password) {
  return passwordMatches(getAccount(db, username), password);
}

// The account is read again, and only a legacy row is rewritten, so calling this after each
// successful login converts it once. The caller must already have checked password.
void renewLegacyDigest(sqlite3* db, const std::string& username, const std::string& password) {
  if (hasLegacyDigest(getAccount(db, username))) storePassword(db, username, password);
}

void updateAccountPassword(sqlite3* db, const std::string& username, const std::string& currentPassword,
                           const std::string& newPassword) {
  // The current password is checked first, so a wrong one raises HashNotMatchError even when the
  // new one is empty. An unknown user raises UserNotFoundError from getAccount.
  if (!checkAccountPassword(db, username, currentPassword))
    throw HashNotMatchError("old password hashes do not match");
  if (newPassword.empty()) throw EmptyPasswordError("the new password must not be empty");
  storePassword(db, username, newPassword);
}

}  // namespace velmarond
