#include "utils/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;

int64_t count(SqliteDatabase& db) {
  auto q = db.prepare("select count(*) from t");
  q->bind();
  EXPECT_TRUE(q->step());
  return q->columnInt(0);
}

struct Sqlite : ::testing::Test {
  std::string path = makeTempDir() + "/x.sqlite3";
};

TEST_F(Sqlite, FileIsPrivateToItsOwnerEvenWhenItExisted) {
  writeFile(path, "");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  SqliteDatabase db(path);
  db.exec("create table t (v text)");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The write-ahead log takes the database file's mode.
  ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Sqlite, BoundValuesAreStoredAsTheyAre) {
  SqliteDatabase db(path);
  db.exec("create table t (v text, n integer)");
  auto insert = db.prepare("insert into t (v, n) values (?, ?)");
  const std::string tricky = "x'); drop table t; --";
  insert->bind(tricky, int64_t{4294967296}).run();
  insert->bind("second", 7).run();
  auto q = db.prepare("select v, n from t order by n");
  q->bind();
  ASSERT_TRUE(q->step());
  EXPECT_EQ(q->columnText(0), "second");
  EXPECT_EQ(q->columnInt(1), 7);
  ASSERT_TRUE(q->step());
  EXPECT_EQ(q->columnText(0), tricky);
  EXPECT_EQ(q->columnInt(1), 4294967296);
  EXPECT_FALSE(q->step());
}

TEST_F(Sqlite, TransactionCommitsWholeOrNothing) {
  SqliteDatabase db(path);
  db.exec("create table t (v integer primary key)");
  auto insert = db.prepare("insert into t (v) values (?)");
  db.transaction([&] {
    insert->bind(1).run();
    insert->bind(2).run();
  });
  EXPECT_EQ(count(db), 2);
  // The second insert breaks the key: the first of the same transaction is undone.
  EXPECT_THROW(db.transaction([&] {
    insert->bind(3).run();
    insert->bind(1).run();
  }),
               SqliteError);
  EXPECT_EQ(count(db), 2);
  // An error of the caller's own rolls back too, and the connection goes on.
  EXPECT_THROW(db.transaction([&] {
    insert->bind(4).run();
    throw ValueError("stop");
  }),
               ValueError);
  EXPECT_EQ(count(db), 2);
  db.transaction([&] { insert->bind(5).run(); });
  EXPECT_EQ(count(db), 3);
}

// A commit can fail and leave its transaction open (here at a deferred
// foreign key): the transaction is rolled back and the failed statement
// reset, so that the next transaction can begin and the log can be emptied.
TEST_F(Sqlite, ACommitThatFailsLeavesNothingOpen) {
  SqliteDatabase db(path);
  db.exec(
      "pragma foreign_keys = on; create table p (id integer primary key);"
      "create table t (v integer references p (id) deferrable initially deferred)");
  auto insert = db.prepare("insert into t (v) values (?)");
  EXPECT_EQ(errorOf<SqliteError>([&] { db.transaction([&] { insert->bind(7).run(); }); }),
            "FOREIGN KEY constraint failed");
  EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
  EXPECT_EQ(count(db), 0);
  EXPECT_NO_THROW(db.checkpoint());
  db.exec("insert into p (id) values (7)");
  db.transaction([&] { insert->bind(7).run(); });
  EXPECT_EQ(count(db), 1);
}

// A connection reading from the log keeps a checkpoint from emptying it:
// the checkpoint fails rather than pass for done.
TEST_F(Sqlite, ACheckpointThatCannotFinishFails) {
  SqliteDatabase db(path);
  db.exec("create table t (v integer); insert into t values (1)");
  SqliteDatabase reader(path);
  auto q = reader.prepare("select v from t");
  ASSERT_TRUE(q->bind().step());
  db.exec("insert into t values (2)");
  // The reader is not waited for.
  sqlite3_busy_timeout(db.handle(), 0);
  EXPECT_EQ(errorOf<SqliteError>([&] { db.checkpoint(); }), "write-ahead log not emptied: database is locked");
  while (q->step()) {
  }
  db.checkpoint();
  struct stat st {};
  ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(Sqlite, ErrorsCarrySqlitesMessage) {
  SqliteDatabase db(path);
  try {
    db.prepare("select * from missing");
    FAIL() << "prepared a statement on a missing table";
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()), "no such table: missing");
  }
  EXPECT_THROW(SqliteDatabase(makeTempDir() + "/no/such/dir/x.sqlite3"), SqliteError);
}

}  // namespace
}  // namespace velmarond
