/*
 * Checks httpJsonMustGet and httpJsonMustGetString. On success they return the member itself, a
 * reference into the document that can be changed in place. On failure they throw an HttpException
 * with status 400, whose code and message name the key and what went wrong, and whose what()
 * repeats the message.
 */
#include "tanvexo/http_json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmarond {
namespace {

// Fields of a caught HttpException; all zero or empty when nothing was thrown.
struct Raised {
  int32_t httpCode = 0;
  int32_t code = 0;
  std::string message;
  std::string what;
};

// Only HttpException is caught; any other exception leaves the test.
Raised raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const HttpException& e) {
    return {e.httpCode, static_cast<int32_t>(e.code), e.message, e.what()};
  }
  return {};
}

TEST(HttpJson, MustGetReturnsTheMemberItself) {
  Json body = Json::parse(R"({"path":"login/password","input":{"n":1},"none":null,"auth":"t"})");
  const Json& input = httpJsonMustGet(body, "input");
  // Same address as find gives, so the member was not copied.
  EXPECT_EQ(&input, body.find("input"));
  EXPECT_TRUE(httpJsonMustGet(body, "none").isNull());
  // Writing through the returned reference changes body itself.
  httpJsonMustGet(body, "input").set("n", 2);
  EXPECT_EQ(body.at("input").at("n").asInt(), 2);
  EXPECT_EQ(httpJsonMustGetString(body, "path"), "login/password");
  EXPECT_EQ(httpJsonMustGetString(Json::parse(R"({"e":""})"), "e"), "");
}

TEST(HttpJson, MustGetFailures) {
  struct Case {
    const char* body;
    const char* key;
    bool wantString;
    int32_t code;
    std::string message;
  };
  // The key lookup is case sensitive, and a non-object is refused before any lookup. A null member
  // counts as present for httpJsonMustGet but not as a string.
  const Case cases[] = {
      {"[1,2]", "auth", false, 23001, "Cannot get field auth from an non-object"},
      {"\"text\"", "auth", false, 23001, "Cannot get field auth from an non-object"},
      {"null", "auth", true, 23001, "Cannot get field auth from an non-object"},
      {"{}", "auth", false, 21031, "Missing field auth"},
      {R"({"Auth":"x"})", "auth", true, 21031, "Missing field auth"},
      {R"({"auth":1})", "auth", true, 23001, "Field auth is not a string"},
      {R"({"auth":true})", "auth", true, 23001, "Field auth is not a string"},
      {R"({"auth":null})", "auth", true, 23001, "Field auth is not a string"},
      {R"({"auth":[]})", "auth", true, 23001, "Field auth is not a string"},
      {R"({"auth":{}})", "auth", true, 23001, "Field auth is not a string"},
  };
  for (const auto& c : cases) {
    Json node = Json::parse(c.body);
    Raised r = raised([&] {
      if (c.wantString)
        httpJsonMustGetString(node, c.key);
      else
        httpJsonMustGet(node, c.key);
    });
    EXPECT_EQ(r.httpCode, 400) << c.body;
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
    EXPECT_EQ(r.what, c.message) << c.body;
  }
}

}  // namespace
}  // namespace velmarond
