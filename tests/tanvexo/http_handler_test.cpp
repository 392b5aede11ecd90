/*
 * Exercises the JSON API layer on a real HttpServer bound to a loopback port. Routes are mounted
 * on a router from newJsonApiRouter, wrapped by jsonApiHandler and mounted under two prefixes, and
 * requests go out as raw HTTP through exchange. The tests cover how a route is picked from the
 * body's "path" or the URL, which error replies come back, and how a request's "pin" is copied
 * into the reply. They also cover CORS preflight, the body limit and deep nesting on a thread with
 * a set stack size.
 */
#include "tanvexo/http_handler.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <string>

#include "support/test_support.hpp"
#include "tanvexo/http_error.hpp"
#include "tanvexo/http_server.hpp"
#include "tanvexo/http_test_client.hpp"
#include "threadproxy.hpp"

namespace velmarond {
namespace {

using testing::exchange;
using testing::post;

// A raw reply cut at the blank line that ends the headers.
struct Reply {
  std::string head;
  std::string body;
};

Reply split(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  // With no blank line, everything counts as head and the body is empty.
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end), raw.substr(end + 4)};
}

// Serves an API with two routes at "rpc" and "rpc/v1": each answers with
// the route's name and the input it received.
class JsonApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto routes = newJsonApiRouter();
    // name is captured by value, so each handler keeps its own route name after the loop moves on.
    for (std::string name : {"lora-session/list", "lora/send"}) {
      routes->mount(name, [name](HttpSessionRef, Json input) {
        return readyFuture(Json::object({{"route", name}, {"input", input}}));
      });
    }
    // Returns a non-object, which gives a pin nowhere to go.
    routes->mount("scalar", [](HttpSessionRef, Json) { return readyFuture(Json(5)); });
    routes->mount("with-pin", [](HttpSessionRef, Json) {
      return readyFuture(Json::object({{"pin", "old"}, {"output", true}}));
    });
    routes->mount("denied", [](HttpSessionRef, Json) -> Future<Json> {
      // The sleep makes the exception leave after the handler has suspended, not during the first
      // call.
      co_await sleepAsync(1);
      raiseHttpException(403, ApiErrorCode::errInvalidAuthToken);
    });
    server->mount("rpc", jsonApiHandler(routes));
    server->mount("rpc/v1", jsonApiHandler(routes));
    // Port 0 lets the system choose, and localPort then reports the real port for the client.
    serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
    port = server->localPort();
    ASSERT_NE(port, 0);
  }

  Reply call(const std::string& url, const std::string& body) { return split(exchange(port, post(url, body))); }

  // 4096 is the body limit that the last fixture test goes past.
  std::shared_ptr<HttpServer> server = newHttpServer(4096);
  Future<void> serving;
  uint16_t port = 0;
};

TEST_F(JsonApiTest, RouteFromTheBodyOrTheUrl) {
  struct Case {
    const char* url;
    const char* body;
    const char* route;
    const char* path;  // "path" as the route sees it
  } cases[] = {
      {"/rpc/v1", R"({"path":"lora-session/list"})", "lora-session/list", "lora-session/list"},
      {"/rpc/v1/lora-session/list", "{}", "lora-session/list", "lora-session/list"},
      {"/rpc/lora/send", R"({"a":1})", "lora/send", "lora/send"},
      {"/rpc/v1/login/password", R"({"path":"lora-session/list"})", "lora-session/list", "lora-session/list"},
      {"/rpc", R"({"path":"//lora//send/extra/"})", "lora/send", "//lora//send/extra/"},
      {"/rpc/v1/lora/send/more", "{}", "lora/send", "lora/send/more"},
      {"/rpc", "{/* comment */ \"path\": \"lora/send\",}", "lora/send", "lora/send"},
  };
  // A body "path" wins over the URL remainder, even when the URL names another route. A route is
  // found by its leading segments with empty segments skipped, while the input keeps "path" as
  // written. The reader also takes comments and a trailing comma.
  for (const auto& c : cases) {
    Reply r = call(c.url, c.body);
    // rfind at position 0 tests that the head starts with this status line and content type.
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u) << c.url << r.head;
    Json reply = Json::parse(r.body);
    EXPECT_EQ(reply.at("route").asString(), c.route) << c.url << " " << c.body;
    EXPECT_EQ(reply.at("input").at("path").asString(), c.path) << c.url << " " << c.body;
  }
  // A path taken from the URL is added last to the input.
  Json input = Json::parse(call("/rpc/v1/lora/send", R"({"auth":"t"})").body).at("input");
  EXPECT_EQ(input.toCompact(), R"({"auth":"t","path":"lora/send"})");
}

TEST_F(JsonApiTest, ErrorRepliesUseTheTableTexts) {
  struct Case {
    std::string request;
    const char* status;
    const char* body;
  } cases[] = {
      {post("/rpc", R"({"path":"lora"})"), "404 Not Found", R"({"error":{"code":22001,"message":"Unknown path"}})"},
      {post("/rpc", R"({"path":7})"), "404 Not Found", R"({"error":{"code":22001,"message":"Unknown path"}})"},
      {post("/rpc", R"({"path":null})"), "404 Not Found", R"({"error":{"code":22001,"message":"Unknown path"}})"},
      {post("/rpc/v1", R"({"pin":1})"), "400 Bad Request", R"({"error":{"code":21031,"message":"Missing field"}})"},
      {"GET /rpc/v1/lora/send HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request",
       R"({"error":{"code":21011,"message":"POST method is required"}})"},
      {"DELETE /rpc HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request",
       R"({"error":{"code":21011,"message":"POST method is required"}})"},
      {post("/rpc", R"({"path":"denied","pin":2})"), "403 Forbidden",
       R"({"error":{"code":23010,"message":"Invalid auth token"}})"},
      // A body that does not parse, or is no object, is the client's fault.
      {post("/rpc", "not json"), "400 Bad Request", R"({"error":{"code":23002,"message":"Invalid JSON format"}})"},
      {post("/rpc", ""), "400 Bad Request", R"({"error":{"code":23002,"message":"Invalid JSON format"}})"},
      {post("/rpc", R"({"path":"lora/send")"), "400 Bad Request",
       R"({"error":{"code":23002,"message":"Invalid JSON format"}})"},
      {post("/rpc/lora/send", "[1,2]"), "400 Bad Request",
       R"({"error":{"code":23001,"message":"The request body is not an object"}})"},
      {post("/rpc", R"({"path":"scalar","pin":3})"), "500 Internal Server Error",
       R"({"error":{"code":10000,"message":"Unspecified error"}})"},
  };
  // A "path" that is no string or names no route gives 404, and no path at all is a missing field.
  // Any method but POST gets the POST-required code. A handler's HttpException keeps its status
  // and code. A scalar result for a request that carries a pin ends as 500.
  for (const auto& c : cases) {
    Reply r = split(exchange(port, c.request));
    EXPECT_EQ(r.head.rfind(std::string("HTTP/1.1 ") + c.status + "\r\nContent-Type: application/json\r\n", 0), 0u)
        << c.request << " -> " << r.head;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
}

TEST_F(JsonApiTest, PinIsCopiedIntoTheReply) {
  // Pins of every JSON kind, each spliced into the body as raw text.
  for (const char* pin : {"1", "\"abc\"", "null", "[1,{\"x\":2}]", "{\"k\":false}", "2.5"}) {
    Reply r = call("/rpc/lora/send", std::string(R"({"pin":)") + pin + "}");
    Json reply = Json::parse(r.body);
    ASSERT_TRUE(reply.isObject()) << r.body;
    // The pin becomes the reply's last member and equals what was sent.
    EXPECT_EQ(reply.members().back().first, "pin") << pin;
    EXPECT_EQ(reply.members().back().second, Json::parse(pin)) << pin;
  }
  EXPECT_FALSE(Json::parse(call("/rpc/lora/send", "{}").body).contains("pin"));
  // A pin of the route's own is replaced where it stands.
  EXPECT_EQ(call("/rpc/with-pin", R"({"pin":"new"})").body, R"({"pin":"new","output":true})");
  // Scalars pass through when there is no pin.
  EXPECT_EQ(call("/rpc/scalar", "{}").body, "5");
}

TEST_F(JsonApiTest, PreflightForPostOnly) {
  // Sends a preflight for a mounted route with the given extra header lines; the final CRLF ends
  // the head.
  auto options = [&](const std::string& header) {
    return exchange(port, "OPTIONS /rpc/v1/lora/send HTTP/1.1\r\nHost: t\r\n" + header + "\r\n");
  };
  const std::string allowed =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 86400\r\nContent-Length: 0\r\n\r\n";
  const std::string refused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  // The header name matches in any case, but the value must be exactly POST. Lowercase, another
  // method, a list or no header at all get a plain-text 400.
  EXPECT_EQ(options("Access-Control-Request-Method: POST\r\n"), allowed);
  EXPECT_EQ(options("access-control-request-method: POST\r\n"), allowed);
  EXPECT_EQ(options("Access-Control-Request-Method: post\r\n"), refused);
  EXPECT_EQ(options("Access-Control-Request-Method: GET\r\n"), refused);
  EXPECT_EQ(options("Access-Control-Request-Method: POST, GET\r\n"), refused);
  EXPECT_EQ(options(""), refused);
  // The POST replies carry no CORS header.
  EXPECT_EQ(call("/rpc/lora/send", "{}").head.find("Access-Control"), std::string::npos);
}

TEST_F(JsonApiTest, BodyLimitAppliesBeforeTheApi) {
  // The body is over 4096 bytes, so the server answers 413 before any route sees it.
  std::string big = R"({"path":"lora/send","x":")" + std::string(4096, 'y') + "\"}";
  std::string raw = exchange(port, post("/rpc", big));
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw.substr(0, 40);
}

// Deeply nested bodies, served on a thread with the stack of the program's
// threads: the deepest document the reader accepts is parsed, copied as
// "pin", written and freed; a deeper one is refused.
TEST(JsonApiNesting, DeepBodiesOnAThreadSizedStack) {
  struct Result {
    std::string accepted;
    std::string refused;
  } result;
  // Builds a body whose pin is depth levels of nested empty arrays.
  auto body = [](int depth) {
    return R"({"path":"echo","pin":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Captureless, so it converts to the function pointer pthread_create takes; the result and the
  // body builder come in through arg instead.
  auto run = [](void* arg) -> void* {
    auto* out = static_cast<std::pair<Result*, decltype(body)*>*>(arg);
    auto routes = newJsonApiRouter();
    routes->mount("echo", [](HttpSessionRef, Json input) { return readyFuture(Json::object({{"in", input}})); });
    auto server = newHttpServer(4096);
    server->mount("rpc", jsonApiHandler(routes));
    Future<void> serving = server->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
    // 254 levels are accepted and 2000 refused. Each answer is kept as raw text and checked after
    // the join.
    out->first->accepted = exchange(server->localPort(), post("/rpc", (*out->second)(254)));
    out->first->refused = exchange(server->localPort(), post("/rpc", (*out->second)(2000)));
    return nullptr;
  };
  std::pair<Result*, decltype(body)*> arg{&result, &body};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &arg), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result.accepted.rfind("HTTP/1.1 200 OK", 0), 0u) << result.accepted.substr(0, 60);
  EXPECT_EQ(result.refused.rfind("HTTP/1.1 400 ", 0), 0u) << result.refused.substr(0, 60);
}

}  // namespace
}  // namespace velmarond
