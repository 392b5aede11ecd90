// A small SQLite binding for state that must outlive the process: one
// connection per owner, statements prepared once and run with bound values,
// and transactions that either commit whole or leave nothing behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmarond {

// A failure reported by SQLite; the message is SQLite's own.
class SqliteError : public IOError {
 public:
  using IOError::IOError;
};

// One prepared statement, reused: every run binds its values afresh.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Resets the statement and binds values to its "?" parameters in order.
  template <class... Values>
  SqliteStatement& bind(const Values&... values) {
    reset();
    int index = 0;
    (bindOne(++index, values), ...);
    return *this;
  }

  // The next row: true when there is one, false when the statement is done.
  // On an error the statement is reset before SqliteError is raised, so a
  // failed statement holds no lock and no transaction open.
  bool step();
  // Runs the bound statement to its end (statements that return no rows).
  void run();

  bool columnIsNull(int column) const;
  int64_t columnInt(int column) const;
  std::string columnText(int column) const;

 private:
  void reset();
  void bindOne(int index, int64_t value);
  void bindOne(int index, std::string_view text);
  template <class T>
    requires std::is_integral_v<T>
  void bindOne(int index, T value) {
    bindOne(index, static_cast<int64_t>(value));
  }
  void bindOne(int index, const std::string& text) { bindOne(index, std::string_view(text)); }
  // None binds NULL.
  template <class T>
  void bindOne(int index, const std::optional<T>& value) {
    if (value)
      bindOne(index, *value);
    else
      bindNull(index);
  }
  void bindNull(int index);
  void bindOne(int index, const char* text) { bindOne(index, std::string_view(text)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDatabase {
 public:
  // Opens the file at path, creating it readable and writable by its owner
  // only; an existing file is given the same mode. The journal is a
  // write-ahead log synced at every commit, so a committed transaction
  // survives the process being killed and the board losing power.
  // SqliteError on failure.
  explicit SqliteDatabase(const std::string& path);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs statements that take no values (schema, pragmas).
  void exec(const char* sql);
  std::unique_ptr<SqliteStatement> prepare(std::string_view sql);

  // Runs body inside one transaction: committed when body returns, rolled
  // back when body or the commit throws (the error passes on). A commit can
  // fail with the transaction still open (a deferred constraint, a busy
  // file): left so, every later transaction would fail.
  template <class Body>
  void transaction(Body&& body) {
    begin();
    try {
      std::forward<Body>(body)();
      commit();
    } catch (...) {
      rollback();
      throw;
    }
  }

  // Folds the write-ahead log into the file and empties it. SqliteError
  // when it could not finish, as while another connection reads from the
  // log: the log then keeps what it holds.
  void checkpoint();

  sqlite3* handle() const { return db_; }

 private:
  void begin();
  void commit();
  void rollback() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<SqliteStatement> begin_, commit_, rollback_;
};

}  // namespace velmarond
