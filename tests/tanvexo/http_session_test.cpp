/*
 * Tests the HTTP session helpers: header-name casing, status phrases, the case-insensitive header
 * map, request-target and query parsing, and the respond forms. RecordingConnection keeps each
 * written string as one piece, so a test can check that a reply went out in a single write, and it
 * fails the write whose index equals failAt. Recorded builds a session over such a connection with
 * a chosen method. finish runs the event loop until a future settles, so each respond call
 * completes before its pieces are compared.
 */
#include "tanvexo/http_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace velmarond {
namespace {

using Pieces = std::vector<std::string>;

// Records every write; fails the write numbered failAt.
class RecordingConnection : public HttpConnection {
 public:
  Future<void> write(std::string data) override {
    // The check comes before the push, so failAt counts the writes that succeeded: 0 fails the
    // very first write and records nothing, while the default -1 never equals a size.
    if (static_cast<int>(pieces.size()) == failAt)
      return failedFuture(std::make_exception_ptr(OSError("Input/output error")));
    pieces.push_back(std::move(data));
    return readyFuture();
  }
  Pieces pieces;
  int failAt = -1;
};

struct Recorded {
  // The connection is shared with the request's client field, so the test can still read pieces
  // while the session holds it.
  std::shared_ptr<RecordingConnection> conn = std::make_shared<RecordingConnection>();
  HttpSessionRef session;
  explicit Recorded(std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.client = conn;
    // The context and path are left empty because these tests only look at what respond writes.
    session = newSession(std::any(), "", std::move(request));
  }
};

void finish(const Future<void>& f) {
  // A timeout records a fatal failure but returns only from finish, so the calling test still runs
  // its later checks.
  ASSERT_TRUE(testing::runLoopUntil([&] { return f.finished(); }));
}

TEST(HttpHeaderCase, Names) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"location", "Location"},
      {"content-type", "Content-Type"},
      {"access-control-allow-origin", "Access-Control-Allow-Origin"},
      {"access-control-max-age", "Access-Control-Max-Age"},
      {"Content-Type", "Content-Type"},
      {"x__y", "X-Y"},
      {"contentType", "Content-Type"},
      {"ETag", "E-Tag"},
      {"-abc", "-abc"},
      {"abc-", "Abc-"},
      {"x-1", "X-1"},
      {"a_-_b", "A-B"},
  };
  // Per the cases, runs of underscores and hyphens become one hyphen ("a_-_b" gives "A-B"), a
  // lowercase-to-uppercase step starts a new word ("contentType" gives "Content-Type"), and a
  // leading hyphen leaves the name as it is.
  for (const auto& c : cases) EXPECT_EQ(httpHeaderCase(c.in), c.out) << "name " << c.in;
}

TEST(HttpStatusText, StandardPhrasesAndBareDigits) {
  EXPECT_EQ(httpStatusText(200), "200 OK");
  EXPECT_EQ(httpStatusText(302), "302 Found");
  EXPECT_EQ(httpStatusText(400), "400 Bad Request");
  EXPECT_EQ(httpStatusText(403), "403 Forbidden");
  EXPECT_EQ(httpStatusText(404), "404 Not Found");
  EXPECT_EQ(httpStatusText(500), "500 Internal Server Error");
  // 599 has no known phrase, so only the digits come back, as the 299 status line in Respond also
  // expects.
  EXPECT_EQ(httpStatusText(599), "599");
}

TEST(HttpHeaders, NamesIgnoreCaseAndSetReplacesAllValues) {
  HttpHeaders h;
  h.add("X-Thing", "a");
  h.add("x-thing", "b");
  ASSERT_NE(h.values("X-THING"), nullptr);
  EXPECT_EQ(*h.values("x-thing"), (Pieces{"a", "b"}));
  h.set("X-Thing", "c");
  EXPECT_EQ(*h.values("x-thing"), (Pieces{"c"}));
  ASSERT_EQ(h.entries().size(), 1u);
  // Only one entry is left after set, and its name is stored lowercased even though the first add
  // used "X-Thing".
  EXPECT_EQ(h.entries()[0].first, "x-thing");
  EXPECT_EQ(h.get("absent"), "");
  EXPECT_FALSE(h.contains("absent"));
}

TEST(ParseRequestTarget, OriginAndAbsoluteForms) {
  HttpUrl a = parseRequestTarget("/rpc/v1/x%20y?q=1&r=2#top");
  EXPECT_EQ(a.path, "/rpc/v1/x%20y");
  EXPECT_EQ(a.query, "q=1&r=2");
  EXPECT_EQ(a.anchor, "top");
  EXPECT_EQ(a.hostname, "");

  HttpUrl b = parseRequestTarget("http://user:pw@gw.local:9992/ui/x?y");
  EXPECT_EQ(b.scheme, "http");
  EXPECT_EQ(b.username, "user");
  EXPECT_EQ(b.password, "pw");
  EXPECT_EQ(b.hostname, "gw.local");
  EXPECT_EQ(b.port, "9992");
  EXPECT_EQ(b.path, "/ui/x");
  EXPECT_EQ(b.query, "y");

  // A bracketed IPv6 host keeps its brackets, and a target without a path yields an empty path
  // rather than "/".
  EXPECT_EQ(parseRequestTarget("http://[::1]:80").hostname, "[::1]");
  EXPECT_EQ(parseRequestTarget("http://[::1]:80").path, "");
}

TEST(QueryParameter, FirstMatchPercentDecoded) {
  struct Case {
    const char* query;
    const char* name;
    // nullopt means the name is absent, which is distinct from a name that is present with an
    // empty value.
    std::optional<std::string> value;
  } cases[] = {
      {"auth=abc", "auth", "abc"},
      {"x=1&auth=a%2Bb%2F%3D%3D&auth=second", "auth", "a+b/=="},
      {"auth=a+b/==", "auth", "a+b/=="},  // "+" is not a space here
      {"au%74h=v", "auth", "v"},
      {"auth", "auth", ""},
      {"auth=", "auth", ""},
      {"authx=1&xauth=2", "auth", std::nullopt},
      {"", "auth", std::nullopt},
      {"auth=%zz%4", "auth", "%zz%4"},  // broken escapes stay as they are
      {"auth=%41%62", "auth", "Ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryParameter(c.query, c.name), c.value) << c.query;
}

TEST(EqualsIgnoreCase, AsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Chunked", "chunked"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  EXPECT_FALSE(equalsIgnoreCase("chunked ", "chunked"));
  EXPECT_FALSE(equalsIgnoreCase("a-b", "a_b"));
}

// A reply goes out as one write holding the status line, the headers, the
// length and the body.
TEST(Respond, EachFormWritesTheWholeReplyInOneWrite) {
  HttpHeaders multi;
  multi.set("CONTENT-type", "text/plain");
  multi.add("x-multi", "1");
  multi.add("x-multi", "2");
  struct Case {
    const char* what;
    std::string method;
    std::function<Future<void>(HttpSessionRef)> reply;
    std::string bytes;
  };
  // Content-Length is counted from the body: the status form uses its text "404 Not Found", 13
  // bytes, as the body. The json form sets Content-Type to application/json over a given header of
  // any case. HEAD keeps Content-Length 5 but sends no body.
  const std::vector<Case> cases = {
      {"status form", "GET", [](HttpSessionRef s) { return respond(s, 404); },
       "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n404 Not Found"},
      {"empty body", "GET", [](HttpSessionRef s) { return respond(s, 302, "", HttpHeaders{{"location", "/ui"}}); },
       "HTTP/1.1 302 Found\r\nLocation: /ui\r\nContent-Length: 0\r\n\r\n"},
      {"json form", "GET", [](HttpSessionRef s) { return respond(s, Json::object({{"a", 1}})); },
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"json form over a content type of any case and repeated headers", "GET",
       [multi](HttpSessionRef s) { return respond(s, 400, Json::array(), multi); },
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
       "Content-Length: 2\r\n\r\n[]"},
      {"GET with a body", "GET",
       [](HttpSessionRef s) { return respond(s, 200, "hello", HttpHeaders{{"content-type", "text/plain"}}); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"HEAD: the headers of GET without the body", "HEAD",
       [](HttpSessionRef s) { return respond(s, 200, "hello", HttpHeaders{{"content-type", "text/plain"}}); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {"a code without a phrase", "GET", [](HttpSessionRef s) { return respond(s, 299, std::string(1000, 'x')); },
       "HTTP/1.1 299\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')},
  };
  for (const Case& c : cases) {
    // A fresh connection per case means pieces holds only that case's writes.
    Recorded r(c.method);
    finish(c.reply(r.session));
    // Comparing against a one-element vector proves that the whole reply went out through a single
    // write call.
    EXPECT_EQ(r.conn->pieces, Pieces{c.bytes}) << c.what;
  }
}

TEST(Respond, AFailedWriteFailsTheReply) {
  Recorded r;
  r.conn->failAt = 0;
  Future<void> f = respond(r.session, 200, std::string("body"));
  finish(f);
  EXPECT_TRUE(f.failed());
  // The first write fails, so nothing is recorded, and the failure surfaces through the returned
  // future rather than as a thrown exception.
  EXPECT_TRUE(r.conn->pieces.empty());
}

TEST(HttpSession, ContextOfTheFactorysType) {
  auto ctx = std::make_shared<int>(7);
  HttpSessionRef s = newSession(std::any(ctx), "x/y", HttpRequest{});
  EXPECT_EQ(*s->contextAs<int>(), 7);
  EXPECT_EQ(s->path, "x/y");
  // contextAs<int> matches the shared_ptr<int> given to newSession; asking for any other type
  // throws Defect.
  EXPECT_THROW(s->contextAs<std::string>(), Defect);
}

}  // namespace
}  // namespace velmarond
