/*
 * Tests of the account store, a SQLite file with one account table holding Argon2id hash texts or
 * an older hex BLAKE2b digest beside its hex salt. Each test gets a new temporary directory, and
 * SetUp drops the hash cost to its cheapest so that hashing stays quick. start() builds a context
 * on the same database path each time and runs init, which creates the file and seeds the initial
 * user from WebSettings. A second call to start() therefore reopens what the first one stored. The
 * older form is written straight into the table with dbExecute, so that verifying, renewing and
 * replacing it can be tested.
 */
#include "web/model/account_model.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <string>

#include "lorawan/test_helpers.hpp"
#include "morbiq/blake2.hpp"
#include "morbiq/libsodium.hpp"
#include "morbiq/pwhash.hpp"
#include "support/test_support.hpp"
#include "web/ctx.hpp"

namespace velmarond {
namespace {

using testing::errorOf;

class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    loadLibsodium();
    setPasswordHashCost(kCheapestPasswordHashCost);
    dir = testing::makeTempDir();
    dbPath = dir + "/velmarond.sqlite3";
  }

  // The context is returned so that its db connection outlives the call; tests that drop it use
  // the account only within the one expression.
  std::shared_ptr<WebContext> start() {
    auto ctx = newContext(nullptr, dbPath, dir + "/global_conf.json", WebSettings{"admin", "plumx"});
    init(*ctx);
    return ctx;
  }

  // Counts rows by fetching every one, which is enough for the few rows these tests make.
  size_t rowCount(sqlite3* db) { return dbQuery(db, "select * from account").size(); }

  std::string dir, dbPath;
};

TEST_F(AccountStore, FirstStartCreatesTheFileAndTheInitialAccount) {
  auto ctx = start();
  EXPECT_FALSE(testing::readFile(dbPath).empty());
  ASSERT_EQ(rowCount(ctx->db.get()), 1u);
  Account a = getAccount(ctx->db.get(), "admin");
  EXPECT_EQ(a.username, "admin");
  // rfind from position 0 returns 0 only when the text starts with the prefix, so this checks a
  // prefix.
  EXPECT_EQ(a.passwordHash.rfind("$argon2id$v=19$m=", 0), 0u) << a.passwordHash;
  // The new form keeps its salt inside the hash text, so the salt column stays empty.
  EXPECT_EQ(a.passwordSalt, "");
  EXPECT_FALSE(hasLegacyDigest(a));
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", "plumx"));
  EXPECT_FALSE(checkAccountPassword(ctx->db.get(), "admin", "plumy"));
  // The file holds password hashes: its owner alone may read it.
  struct stat st {};
  ASSERT_EQ(stat(dbPath.c_str(), &st), 0);
  // The mask keeps only the permission bits, dropping the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountStore, TheCostOfTheHashIsTheOneSet) {
  // This must run before start(), because init hashes the initial password at whatever cost is set
  // when it runs.
  setPasswordHashCost(kPasswordHashCost);
  auto ctx = start();
  EXPECT_EQ(getAccount(ctx->db.get(), "admin").passwordHash.rfind("$argon2id$v=19$m=16384,t=2,p=1$", 0), 0u);
}

TEST_F(AccountStore, DigestsOfTheOlderFormStillVerify) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  Buffer salt = genBlake2bSalt();
  // The older form: the hex of a salted BLAKE2b digest in password_hash, with the salt's hex in
  // password_salt.
  dbExecute(db, "update account set password_hash = ?, password_salt = ? where username = ?",
            {hex(blake2b(newBuffer(std::string("old pw")), salt)), hex(salt), "admin"});
  Account a = getAccount(db, "admin");
  EXPECT_TRUE(hasLegacyDigest(a));
  EXPECT_TRUE(passwordMatches(a, "old pw"));
  EXPECT_FALSE(passwordMatches(a, "old pW"));
  EXPECT_FALSE(passwordMatches(a, ""));
  // A salt that is not valid hex makes the match false; the test expects no throw here.
  a.passwordSalt = "not hex";
  EXPECT_FALSE(passwordMatches(a, "old pw"));
  // A changed password takes the new form.
  updateAccountPassword(db, "admin", "old pw", "new pw");
  EXPECT_FALSE(hasLegacyDigest(getAccount(db, "admin")));
  EXPECT_TRUE(checkAccountPassword(db, "admin", "new pw"));
}

TEST_F(AccountStore, AnExistingFileKeepsItsMode) {
  // The file exists before start(), so the 0600 seen in the first test is given only to a file the
  // store creates itself.
  testing::writeFile(dbPath, "");
  chmod(dbPath.c_str(), 0640);
  start();
  struct stat st {};
  ASSERT_EQ(stat(dbPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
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
    // The scope closes this connection before start() opens the file again.
    DbConnection db = openDatabase(dbPath);
    createAccountTable(db.get());
    createAccount(db.get(), "someone", "pw");
  }
  auto ctx = start();
  EXPECT_EQ(rowCount(ctx->db.get()), 1u);
  // init seeds the initial user only into an empty table, so "admin" is never added next to
  // "someone".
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
  // Both strings would change the query if they were pasted into the SQL text, so the lookup
  // failing and the exact name round-tripping show they are bound as parameters.
  const std::string sneaky = "x' or '1'='1";
  EXPECT_THROW(getAccount(ctx->db.get(), sneaky), UserNotFoundError);
  const std::string dropper = "a'); drop table account; --";
  createAccount(ctx->db.get(), dropper, "pw");
  EXPECT_EQ(getAccount(ctx->db.get(), dropper).username, dropper);
  EXPECT_EQ(rowCount(ctx->db.get()), 2u);
}

// The salt of an Argon2id text: the field between its last two "$".
std::string saltOf(const std::string& hash) {
  // Worked example: for "$argon2id$v=19$m=8,t=1,p=1$SALT$HASH", last is the final '$', before is
  // the '$' ahead of it, and the substring between them is "SALT".
  const size_t last = hash.rfind('$');
  const size_t before = hash.rfind('$', last - 1);
  return hash.substr(before + 1, last - before - 1);
}

TEST_F(AccountStore, UpdateStoresAFreshSaltAndDigest) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  updateAccountPassword(db, "admin", "plumx", "same");
  Account a = getAccount(db, "admin");
  // Storing the same password a second time shows that a new salt is drawn on every update, not
  // reused from the row.
  updateAccountPassword(db, "admin", "same", "same");
  Account b = getAccount(db, "admin");
  // The same password, stored again: a new salt inside the hash text (the
  // salt column is left empty), and so a new digest.
  for (const Account& stored : {a, b}) {
    EXPECT_TRUE(isPasswordHash(stored.passwordHash)) << stored.passwordHash;
    EXPECT_EQ(stored.passwordSalt, "");
  }
  EXPECT_EQ(saltOf(a.passwordHash).size(), 22u) << a.passwordHash;  // 16 bytes, unpadded Base64
  EXPECT_NE(saltOf(a.passwordHash), saltOf(b.passwordHash));
  // Compares only the digest fields, taken from the last '$' to the end of each text.
  EXPECT_NE(a.passwordHash.substr(a.passwordHash.rfind('$')), b.passwordHash.substr(b.passwordHash.rfind('$')));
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
  createAccount(db, "blank", "");
  EXPECT_TRUE(isPasswordHash(getAccount(db, "blank").passwordHash));
  EXPECT_TRUE(checkAccountPassword(db, "blank", ""));
  EXPECT_FALSE(checkAccountPassword(db, "blank", " "));
  // An empty current password that is the stored one checks.
  updateAccountPassword(db, "blank", "", "filled");
  EXPECT_TRUE(checkAccountPassword(db, "blank", "filled"));
}

TEST_F(AccountStore, AChangeToTheEmptyPasswordIsRefusedOnceTheCurrentOneChecks) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  const Account before = getAccount(db, "admin");
  // The current password is checked first, so a wrong one reports a hash mismatch even when the
  // new password is empty.
  EXPECT_THROW(updateAccountPassword(db, "admin", "wrong", ""), HashNotMatchError);
  EXPECT_EQ(errorOf<EmptyPasswordError>([&] { updateAccountPassword(db, "admin", "plumx", ""); }),
            "the new password must not be empty");
  EXPECT_EQ(getAccount(db, "admin").passwordHash, before.passwordHash);
  EXPECT_TRUE(checkAccountPassword(db, "admin", "plumx"));
}

TEST_F(AccountStore, ALowerCaseStoredDigestNeverChecks) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  // A digest of the older form, as another tool might have written it (with
  // at least one letter, which nearly every digest has).
  Buffer salt;
  std::string digest, lower;
  // Both strings start empty and so are equal, which makes the first pass always run; it draws
  // salts again, up to 10 times, until the hex digest holds a letter that lower-casing changes.
  for (int i = 0; i < 10 && lower == digest; i++) {
    salt = genBlake2bSalt();
    digest = hex(blake2b(newBuffer(std::string("plumx")), salt));
    lower = digest;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  ASSERT_NE(lower, digest);
  auto store = [&](const std::string& d) {
    dbExecute(db, "update account set password_hash = ?, password_salt = ? where username = ?", {d, hex(salt), "admin"});
  };
  store(lower);
  EXPECT_TRUE(hasLegacyDigest(getAccount(db, "admin")));
  // The lower-cased copy still reads as the older form, but it fails the check, so the stored hex
  // is compared with case kept.
  EXPECT_FALSE(checkAccountPassword(db, "admin", "plumx"));
  store(digest);
  EXPECT_TRUE(checkAccountPassword(db, "admin", "plumx"));
}

TEST_F(AccountStore, OnlyADigestOfTheOlderFormIsRenewed) {
  auto ctx = start();
  sqlite3* db = ctx->db.get();
  const std::string current = getAccount(db, "admin").passwordHash;
  // A hash that is already in the new form is left exactly as stored.
  renewLegacyDigest(db, "admin", "plumx");
  EXPECT_EQ(getAccount(db, "admin").passwordHash, current);

  Buffer salt = genBlake2bSalt();
  dbExecute(db, "update account set password_hash = ?, password_salt = ? where username = ?",
            {hex(blake2b(newBuffer(std::string("plumx")), salt)), hex(salt), "admin"});
  // Given the right password, the older digest is replaced by a new-form hash and the salt column
  // is emptied.
  renewLegacyDigest(db, "admin", "plumx");
  Account renewed = getAccount(db, "admin");
  EXPECT_TRUE(isPasswordHash(renewed.passwordHash)) << renewed.passwordHash;
  EXPECT_EQ(renewed.passwordSalt, "");
  EXPECT_TRUE(checkAccountPassword(db, "admin", "plumx"));
}

TEST_F(AccountStore, AnUnopenableStoreIsReportedAndOpenedOnceItCan) {
  const std::string path = dir + "/missing/velmarond.sqlite3";
  // openDatabase reports the system's message followed by the path when the parent directory is
  // missing.
  EXPECT_EQ(errorOf<DatabaseError>([&] { openDatabase(path); }), "No such file or directory: " + path);
  auto ctx = newContext(nullptr, path, "global_conf.json", WebSettings{"admin", "plumx"});
  // openAccountStore returns false and keeps the message in dbFailure; accountStore then throws
  // with that message behind its own prefix, and init throws too.
  EXPECT_FALSE(openAccountStore(*ctx));
  EXPECT_EQ(ctx->dbFailure, "No such file or directory: " + path);
  EXPECT_EQ(errorOf<DatabaseError>([&] { accountStore(*ctx); }),
            "account store unavailable: No such file or directory: " + path);
  EXPECT_THROW(init(*ctx), DatabaseError);

  // A directory in the file's place: SQLite's own message.
  mkdir((dir + "/missing").c_str(), 0755);
  mkdir(path.c_str(), 0755);
  EXPECT_FALSE(openAccountStore(*ctx));
  EXPECT_EQ(ctx->dbFailure, "unable to open database file");

  rmdir(path.c_str());
  // Once the path is free, opening succeeds and seeds the initial account; opening again keeps the
  // one row and adds no second one.
  EXPECT_TRUE(openAccountStore(*ctx));
  EXPECT_TRUE(checkAccountPassword(accountStore(*ctx), "admin", "plumx"));
  EXPECT_TRUE(openAccountStore(*ctx));
  EXPECT_EQ(rowCount(accountStore(*ctx)), 1u);
}

TEST_F(AccountStore, ABrokenStatementFailsWithSqlitesMessage) {
  DbConnection db = openDatabase(dbPath);
  // Both the query and the execute helper pass SQLite's error text through unchanged.
  EXPECT_EQ(errorOf<DatabaseError>([&] { dbQuery(db.get(), "select * from nothing_here"); }),
            "no such table: nothing_here");
  EXPECT_EQ(errorOf<DatabaseError>([&] { dbExecute(db.get(), "select * from nothing_here"); }),
            "no such table: nothing_here");
}

TEST(WebSettingsTest, EnvironmentOverridesTheDefaults) {
  // The username is unset so that its default is read; the password comes from the environment at
  // each call, so unsetting it brings the default back.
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
