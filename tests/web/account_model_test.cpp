#include "web/model/account_model.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "lorawan/test_helpers.hpp"
#include "morbiq/libsodium.hpp"
#include "support/test_support.hpp"
#include "web/ctx.hpp"

namespace velmarond {
namespace {

using testing::errorOf;

class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    loadLibsodium();
    dir = testing::makeTempDir();
    dbPath = dir + "/velmarond.sqlite3";
  }

  std::shared_ptr<WebContext> start() {
    auto ctx = newContext(nullptr, dbPath, dir + "/global_conf.json", WebSettings{"admin", "plumx"});
    init(*ctx);
    return ctx;
  }

  size_t rowCount(sqlite3* db) { return dbQuery(db, "select * from account").size(); }

  std::string dir, dbPath;
};

TEST_F(AccountStore, FirstStartCreatesTheFileAndTheInitialAccount) {
  auto ctx = start();
  EXPECT_FALSE(testing::readFile(dbPath).empty());
  ASSERT_EQ(rowCount(ctx->db.get()), 1u);
  Account a = getAccount(ctx->db.get(), "admin");
  EXPECT_EQ(a.username, "admin");
  EXPECT_EQ(a.passwordHash.size(), 32u);
  EXPECT_EQ(a.passwordSalt.size(), 24u);
  EXPECT_EQ(a.passwordHash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", "plumx"));
  EXPECT_FALSE(checkAccountPassword(ctx->db.get(), "admin", "plumy"));
}

TEST_F(AccountStore, LaterStartsKeepTheStoredAccount) {
  Account first = getAccount(start()->db.get(), "admin");
  auto ctx = start();
  EXPECT_EQ(rowCount(ctx->db.get()), 1u);
  Account again = getAccount(ctx->db.get(), "admin");
  EXPECT_EQ(again.passwordHash, first.passwordHash);
  EXPECT_EQ(again.passwordSalt, first.passwordSalt);
}

TEST_F(AccountStore, InitAddsNothingToATableHoldingAnotherUser) {
  {
    DbConnection db = openDatabase(dbPath);
    createAccountTable(db.get());
    createAccount(db.get(), "someone", "pw");
  }
  auto ctx = start();
  EXPECT_EQ(rowCount(ctx->db.get()), 1u);
  EXPECT_THROW(getAccount(ctx->db.get(), "admin"), UserNotFoundError);
}

TEST_F(AccountStore, DuplicateUserNameFailsAndKeepsOneRow) {
  auto ctx = start();
  EXPECT_THROW(createAccount(ctx->db.get(), "admin", "x"), DatabaseError);
  EXPECT_EQ(rowCount(ctx->db.get()), 1u);
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", "plumx"));
}

TEST_F(AccountStore, UserNamesMatchExactly) {
  auto ctx = start();
  EXPECT_EQ(errorOf<UserNotFoundError>([&] { checkAccountPassword(ctx->db.get(), "Admin", "plumx"); }),
            "cannot find user Admin");
}

TEST_F(AccountStore, ArgumentsAreNeverReadAsSql) {
  auto ctx = start();
  const std::string sneaky = "x' or '1'='1";
  EXPECT_THROW(getAccount(ctx->db.get(), sneaky), UserNotFoundError);
  const std::string dropper = "a'); drop table account; --";
  createAccount(ctx->db.get(), dropper, "pw");
  EXPECT_EQ(getAccount(ctx->db.get(), dropper).username, dropper);
  EXPECT_EQ(rowCount(ctx->db.get()), 2u);
}

TEST_F(AccountStore, UpdateStoresAFreshSaltAndDigest) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  updateAccountPassword(db, "admin", "plumx", "same");
  Account a = getAccount(db, "admin");
  updateAccountPassword(db, "admin", "same", "same");
  Account b = getAccount(db, "admin");
  EXPECT_NE(a.passwordSalt, b.passwordSalt);
  EXPECT_NE(a.passwordHash, b.passwordHash);
  EXPECT_TRUE(checkAccountPassword(db, "admin", "same"));
  EXPECT_FALSE(checkAccountPassword(db, "admin", "plumx"));
}

TEST_F(AccountStore, UpdateWithAWrongCurrentPasswordChangesNothing) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  Account before = getAccount(db, "admin");
  EXPECT_EQ(errorOf<HashNotMatchError>([&] { updateAccountPassword(db, "admin", "wrong", "new"); }),
            "old password hashes do not match");
  Account after = getAccount(db, "admin");
  EXPECT_EQ(after.passwordHash, before.passwordHash);
  EXPECT_EQ(after.passwordSalt, before.passwordSalt);
  EXPECT_THROW(updateAccountPassword(db, "nobody", "plumx", "x"), UserNotFoundError);
}

TEST_F(AccountStore, TheEmptyPasswordIsHashedLikeAnyOther) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  updateAccountPassword(db, "admin", "plumx", "");
  EXPECT_TRUE(checkAccountPassword(db, "admin", ""));
  EXPECT_FALSE(checkAccountPassword(db, "admin", "plumx"));
}

TEST_F(AccountStore, ALowerCaseStoredDigestNeverChecks) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  Account a = getAccount(db, "admin");
  std::string lower = a.passwordHash;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == a.passwordHash) GTEST_SKIP() << "digest without letters";
  dbExecute(db, "update account set password_hash = ? where username = ?", {lower, "admin"});
  EXPECT_FALSE(checkAccountPassword(db, "admin", "plumx"));
}

TEST_F(AccountStore, AnUnopenableFileFailsWithSqlitesMessage) {
  EXPECT_EQ(errorOf<DatabaseError>([&] { newContext(nullptr, dir + "/missing/dir/db.sqlite3", "global_conf.json"); }),
            "unable to open database file");
}

TEST_F(AccountStore, ABrokenStatementFailsWithSqlitesMessage) {
  DbConnection db = openDatabase(dbPath);
  EXPECT_EQ(errorOf<DatabaseError>([&] { dbQuery(db.get(), "select * from nothing_here"); }),
            "no such table: nothing_here");
  EXPECT_EQ(errorOf<DatabaseError>([&] { dbExecute(db.get(), "select * from nothing_here"); }),
            "no such table: nothing_here");
}

TEST(WebSettingsTest, EnvironmentOverridesTheDefaults) {
  unsetenv("VELMAROND_INITIAL_USERNAME");
  setenv("VELMAROND_INITIAL_PASSWORD", "s3cret", 1);
  WebSettings s = webSettingsFromEnvironment();
  unsetenv("VELMAROND_INITIAL_PASSWORD");
  EXPECT_EQ(s.initialUsername, "admin");
  EXPECT_EQ(s.initialPassword, "s3cret");
  EXPECT_EQ(webSettingsFromEnvironment().initialPassword, "plumx");
}

}  // namespace
}  // namespace velmarond
