#include "web/route.hpp"

#include "web/routes_fixture.hpp"

namespace velmarond {
namespace {

// A guard on a clock of the test's own: each wait it asks for moves the
// clock on at once and is recorded.
class Guarded : public Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    ctx->loginGuard = std::make_shared<LoginGuard>([this] { return nowMs; },
                                                   [this](int64_t ms) {
                                                     waits.push_back(ms);
                                                     nowMs += ms;
                                                     return readyFuture();
                                                   });
  }
  int64_t waited() const {
    int64_t sum = 0;
    for (int64_t w : waits) sum += w;
    return sum;
  }
  Json update(const std::string& body, HttpSessionRef from = nullptr) {
    return wait(password_update(from ? from : session, Json::parse(body)));
  }
  int64_t nowMs = 1000000;
  std::vector<int64_t> waits;
};

TEST_F(Guarded, PasswordUpdate) {
  std::string before = login("admin", "plumx").at("output").at("auth").asString();
  EXPECT_EQ(update(R"({"input":{"currentPassword":"plumx","newPassword":"n3w"}})").toCompact(), R"({"output":{}})");
  EXPECT_NO_THROW(login("admin", "n3w"));
  EXPECT_EQ(httpError([&] { login("admin", "plumx"); }), "403/23009");
  // The change ends the logins made before it, not those made after.
  EXPECT_EQ(httpError([&] { checkAuthToken(*ctx, Json::object({{"auth", before}})); }), "403/27002");
  std::string after = login("admin", "n3w").at("output").at("auth").asString();
  EXPECT_NO_THROW(checkAuthToken(*ctx, Json::object({{"auth", after}})));
}

// The current password is checked first: whatever the new one, a wrong or
// missing current password is a mismatch; only then is the new one looked at.
TEST_F(Guarded, PasswordUpdateChecksTheCurrentPasswordBeforeTheNewOne) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({})", "400/24004"},
      {R"({"input":7})", "400/24004"},
      {R"({"input":{"newPassword":"x"}})", "400/24004"},
      {R"({"input":{"currentPassword":1,"newPassword":"x"}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumy","newPassword":"x"}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumy"}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumy","newPassword":""}})", "400/24004"},
      {R"({"input":{"currentPassword":"plumx"}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","new_password":"x"}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":""}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":null}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":["x"]}})", "400/23001"},
      {R"({"input":{"currentPassword":"plumx","newPassword":5}})", "400/23001"},
  };
  const Account before = getAccount(ctx->db.get(), "admin");
  for (const auto& c : cases) EXPECT_EQ(httpError([&] { update(c.body); }), c.error) << c.body;
  try {
    update(R"({"input":{"currentPassword":"plumx","newPassword":""}})");
  } catch (const HttpException& e) {
    EXPECT_EQ(e.message, "newPassword must be a non-empty text");
  }
  EXPECT_EQ(getAccount(ctx->db.get(), "admin").passwordHash, before.passwordHash);
  EXPECT_EQ(httpError([&] { login("admin", ""); }), "403/23009");
  EXPECT_NO_THROW(login("admin", "plumx"));
}

TEST_F(Guarded, PasswordUpdateIsSlowedByFailuresLikeALogin) {
  const char* wrong = R"({"input":{"currentPassword":"guess","newPassword":"x"}})";
  for (int i = 0; i < 5; i++) EXPECT_EQ(httpError([&] { update(wrong); }), "400/24004");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000}));
  // Logins from that address share its count, and another address is not held up.
  EXPECT_EQ(httpError([&] { login("admin", "guess"); }), "403/23009");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000}));
  EXPECT_NO_THROW(update(R"({"input":{"currentPassword":"plumx","newPassword":"n3w"}})", sessionFrom("198.51.100.9")));
  EXPECT_EQ(waits.size(), 3u);
  // A right current password clears the count.
  EXPECT_NO_THROW(update(R"({"input":{"currentPassword":"n3w","newPassword":"n4w"}})"));
  waits.clear();
  for (int i = 0; i < 3; i++) EXPECT_EQ(httpError([&] { update(wrong); }), "400/24004");
  EXPECT_TRUE(waits.empty());
}

TEST_F(Guarded, PasswordUpdateChangesTheInitialAccountOnly) {
  createAccount(ctx->db.get(), "other", "pw");
  update(R"({"input":{"currentPassword":"plumx","newPassword":"z"}})");
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "other", "pw"));
  EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", "z"));
}

TEST_F(Guarded, FailedLoginsFromOneAddressAreDelayedMoreAndMore) {
  for (int i = 0; i < 40; i++) EXPECT_EQ(httpError([&] { login("admin", "guess"); }), "403/23009");
  EXPECT_GE(waited(), 10000);
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 6), (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000}));
  for (int64_t w : waits) EXPECT_LE(w, LoginGuard::kLongestDelayMs);

  // Another client is not held up, unknown user names count as guesses,
  // and the replies keep their codes.
  waits.clear();
  auto other = sessionFrom("198.51.100.1");
  EXPECT_NO_THROW(login("admin", "plumx", other));
  for (int i = 0; i < 3; i++) EXPECT_THROW(login("nobody", "x", other), UserNotFoundError);
  EXPECT_TRUE(waits.empty());
  EXPECT_THROW(login("nobody", "x", other), UserNotFoundError);
  EXPECT_EQ(waits, std::vector<int64_t>{1000});
  // A malformed request is no guess.
  EXPECT_EQ(httpError([&] { wait(login_password(other, Json::parse(R"({"username":"admin"})"))); }), "400/21031");
}

TEST_F(Guarded, ASuccessResetsTheCount) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000}));
  EXPECT_NO_THROW(login("admin", "plumx"));
  waits.clear();
  for (int i = 0; i < 3; i++) EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_TRUE(waits.empty());
}

TEST_F(Guarded, ATimeWithoutGuessesCountsAgainstTheDelay) {
  for (int i = 0; i < 4; i++) EXPECT_EQ(httpError([&] { login("admin", "plumy"); }), "403/23009");
  EXPECT_EQ(waits, std::vector<int64_t>{1000});
  nowMs += 1500;  // the 2 s earned by the fourth failure are mostly over
  login("admin", "plumx");
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 500}));
}

}  // namespace
}  // namespace velmarond
