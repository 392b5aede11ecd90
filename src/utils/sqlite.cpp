#include "utils/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmarond {

namespace {

[[noreturn]] void raise(sqlite3* db) { throw SqliteError(sqlite3_errmsg(db)); }

// The file holds session keys: it is made (or made again) private to its
// owner before SQLite opens it. SQLite gives its journal files the mode of
// the database file.
void makePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw SqliteError("cannot open " + path + ": " + errnoText(errno));
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw SqliteError("cannot make " + path + " private: " + errnoText(err));
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    raise(db);
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::reset() {
  // A reset reports the error of the previous run, which was raised then.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void SqliteStatement::bindOne(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) raise(db_);
}

void SqliteStatement::bindOne(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    raise(db_);
}

void SqliteStatement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) raise(db_);
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A failed COMMIT stays a running statement until it is reset, and a
  // running statement keeps the log from being checkpointed.
  SqliteError error(sqlite3_errmsg(db_));
  sqlite3_reset(stmt_);
  throw error;
}

void SqliteStatement::run() {
  while (step()) {
  }
  sqlite3_reset(stmt_);
}

bool SqliteStatement::columnIsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t SqliteStatement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int len = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len)) : std::string();
}

SqliteDatabase::SqliteDatabase(const std::string& path) {
  makePrivateFile(path);
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw SqliteError(message);
  }
  try {
    // Another connection holding a lock is waited for, but not for ever.
    sqlite3_busy_timeout(db_, 2000);
    exec("pragma journal_mode = wal; pragma synchronous = full;");
    begin_ = prepare("begin immediate");
    commit_ = prepare("commit");
    rollback_ = prepare("rollback");
  } catch (...) {
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    sqlite3_close(db_);
    throw;
  }
}

SqliteDatabase::~SqliteDatabase() {
  begin_.reset();
  commit_.reset();
  rollback_.reset();
  sqlite3_close(db_);
}

void SqliteDatabase::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw SqliteError(message);
  }
}

std::unique_ptr<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  return std::make_unique<SqliteStatement>(db_, sql);
}

void SqliteDatabase::begin() { begin_->bind().run(); }

void SqliteDatabase::commit() { commit_->bind().run(); }

void SqliteDatabase::checkpoint() {
  SqliteStatement q(db_, "pragma wal_checkpoint(TRUNCATE)");
  // Its row: whether it could not finish, then the log's frames and how
  // many of them went into the file.
  if (q.step() && q.columnInt(0) != 0)
    throw SqliteError(std::string("write-ahead log not emptied: ") + sqlite3_errstr(SQLITE_BUSY));
}

void SqliteDatabase::rollback() noexcept {
  // After some errors SQLite has rolled back already; nothing is left to undo.
  if (sqlite3_get_autocommit(db_)) return;
  try {
    rollback_->bind().run();
  } catch (const SqliteError&) {
  }
}

}  // namespace velmarond
