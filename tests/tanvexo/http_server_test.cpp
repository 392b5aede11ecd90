/*
 * Tests HttpServer over loopback sockets with raw requests. Mounts route by path prefix, and each
 * request gets a context from the factory passed to serve. Handler errors become JSON replies
 * through a hook that catchErrors replaces. The listener answers malformed, ambiguous or oversized
 * requests itself and closes the connection. Further tests cover keep-alive, HEAD, 100-continue,
 * vanishing clients, descriptor release, header normalisation, ports taken modulo 65536 and failed
 * setup. Fixture tests mount their handlers, then call start.
 */
#include "tanvexo/http_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tanvexo/http_error.hpp"
#include "tanvexo/http_test_client.hpp"

namespace velmarond {
namespace {

using testing::exchange;
using testing::get;
using testing::openDescriptors;
using testing::post;
using testing::RawClient;

// The body limit; one test sends exactly this many bytes and then one more.
constexpr size_t kMaxBody = 4096;

// Answers with the mount's name, the session path and the method.
HttpHandler echo(std::string name) {
  // name is captured by value because the handler outlives this call.
  return [name](HttpSessionRef s) {
    // Fields are joined with '|', so an empty path or body shows as two bars side by side.
    return respond(s, 200, name + "|" + s->path + "|" + s->request.method + "|" + s->request.body);
  };
}

// The reply respond gives for 200: only Content-Length, no content type.
std::string okReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The shape the default error hook writes, with a content type before the length.
std::string jsonReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start() {
    // The factory counts its calls, so each context holds its call number and tests can see how
    // many were made.
    serving = server->serve([this] { return std::make_shared<int>(++factoryCalls); }, 0, "127.0.0.1");
    port = server->localPort();
    ASSERT_NE(port, 0);
    // serve's future stays pending while the server listens.
    ASSERT_FALSE(serving.finished());
  }

  std::shared_ptr<HttpServer> server = newHttpServer(kMaxBody);
  Future<void> serving;
  uint16_t port = 0;
  int factoryCalls = 0;
};

TEST_F(HttpServerTest, NothingMountedGivesNotFound) {
  start();
  EXPECT_EQ(exchange(port, get("/anything/at/all")), "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n404 Not Found");
  // Even with nothing mounted, one context is made for the request.
  EXPECT_EQ(factoryCalls, 1);
}

TEST_F(HttpServerTest, RoutesByTheDeepestMountedPrefix) {
  server->mount("rpc", echo("rpc"));
  server->mount("rpc/v1", echo("v1"));
  server->mount("health", echo("health"));
  // The empty mount takes anything no deeper prefix claims.
  server->mount("", echo("root"));
  start();
  struct Case {
    const char* path;
    const char* reply;
  } cases[] = {
      {"/rpc/v1/login/password", "v1|login/password|GET|"},
      {"/rpc/login/password", "rpc|login/password|GET|"},
      {"/rpc/v1/", "v1||GET|"},
      {"/rpc", "rpc||GET|"},
      {"/health/x/y", "health|x/y|GET|"},
      {"/health?full=1", "health||GET|"},
      {"//nowhere//a/", "root|nowhere/a|GET|"},
      {"/RPC/v1", "root|RPC/v1|GET|"},
      {"/", "root||GET|"},
      {"http://gw:9992/rpc/v1/x", "v1|x|GET|"},
  };
  // The longest matching prefix wins, and the session path is what follows it, with empty segments
  // dropped. The query is not part of the path, matching is case sensitive, and an absolute-form
  // target is routed by its path alone.
  for (const auto& c : cases) EXPECT_EQ(exchange(port, get(c.path)), okReply(c.reply)) << c.path;
  // One context for each request.
  EXPECT_EQ(factoryCalls, static_cast<int>(std::size(cases)));
}

TEST_F(HttpServerTest, EachRequestGetsItsOwnContextFromTheFactory) {
  std::vector<int> seen;
  server->mount("", [&seen](HttpSessionRef s) {
    seen.push_back(*s->contextAs<int>());
    return respond(s, 200);
  });
  start();
  auto client = RawClient::connect(port);
  // Two pipelined requests on one connection still get separate contexts, 1 then 2, in order.
  client->send(get("/a") + get("/b"));
  ASSERT_TRUE(client->response());
  ASSERT_TRUE(client->response());
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST_F(HttpServerTest, DefaultHookTurnsErrorsIntoJsonReplies) {
  // Throws while being called, before any future exists, whereas /later throws inside a coroutine
  // after a suspension.
  server->mount("denied", [](HttpSessionRef) -> Future<void> {
    raiseHttpException(403, ApiErrorCode::errInvalidAuthToken);
  });
  server->mount("later", [](HttpSessionRef) -> Future<void> {
    co_await sleepAsync(1);
    raiseHttpException(404, ApiErrorCode::errUnknownPath);
  });
  // An error that is no HttpException becomes 500 with the unspecified code and generic text, not
  // its own message.
  server->mount("broken", [](HttpSessionRef) -> Future<void> { throw ValueError("some internal trouble"); });
  start();
  EXPECT_EQ(exchange(port, get("/denied")),
            jsonReply("403 Forbidden", R"({"error":{"code":23010,"message":"Invalid auth token"}})"));
  EXPECT_EQ(exchange(port, get("/later")),
            jsonReply("404 Not Found", R"({"error":{"code":22001,"message":"Unknown path"}})"));
  EXPECT_EQ(exchange(port, get("/broken")),
            jsonReply("500 Internal Server Error", R"({"error":{"code":10000,"message":"Unspecified error"}})"));
}

TEST_F(HttpServerTest, ReplacedHookSeesTheHandlersOwnErrorAndItsFailureIsDropped) {
  std::string seenMessage;
  server->mount("fail", [](HttpSessionRef) -> Future<void> { throw ValueError("route trouble"); });
  server->mount("ok", echo("ok"));
  // The hook receives the handler's exception, then throws one of its own.
  server->catchErrors([&seenMessage](HttpSessionRef, std::exception_ptr e) -> Future<void> {
    seenMessage = errorMessage(e);
    throw ValueError("the hook fails too");
  });
  start();
  auto client = RawClient::connect(port);
  ::testing::internal::CaptureStdout();
  client->send(get("/fail"));
  EXPECT_TRUE(testing::runLoopUntil([&] { return !seenMessage.empty(); }));
  EXPECT_EQ(seenMessage, "route trouble");
  // No reply for the failed request; the connection still serves the next.
  client->send(get("/ok"));
  EXPECT_EQ(client->response().value_or(""), okReply("ok||GET|"));
  // The hook's own failure is logged once, with its kind and the path quoted.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "request \"/fail\" left without a reply: the hook fails too [ValueError]\n");
}

TEST_F(HttpServerTest, BodyLimitIsInclusive) {
  int handled = 0;
  server->mount("", [&handled](HttpSessionRef s) {
    ++handled;
    return respond(s, 200, std::to_string(s->request.body.size()));
  });
  start();
  // A body of exactly the limit is served.
  EXPECT_EQ(exchange(port, post("/x", std::string(kMaxBody, 'a'))), okReply("4096"));
  EXPECT_EQ(handled, 1);

  auto client = RawClient::connect(port);
  // One byte over the limit gets 413, the connection closes, and the handler is not called.
  client->send(post("/x", std::string(kMaxBody + 1, 'a')));
  std::string reply = client->response().value_or("");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
  EXPECT_TRUE(client->waitClosed());
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, ListenerRepliesByItselfToBadRequests) {
  int handled = 0;
  server->mount("", [&handled](HttpSessionRef s) {
    ++handled;
    return respond(s, 200);
  });
  start();
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: t\r\n\r\n", "411 "},
      {"GARBAGE\r\n\r\n", "400 "},
      {"GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n", "400 "},
      {"POST /x HTTP/1.1\r\nContent-Length: nope\r\n\r\n", "400 "},
      {"BREW /pot HTTP/1.1\r\nHost: t\r\n\r\n", "400 "},
      {"PROPFIND /x HTTP/1.1\r\nHost: t\r\n\r\n", "400 "},
      {"GET /x HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", "400 "},
      // Framing that a proxy in front could read differently: refused and
      // the connection closed.
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "400 "},
      {"POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "400 "},
      {"GET /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", "400 "},
      {"GET /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "400 "},
      {"GET /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 "},
      // HTTP/1.1 wants exactly one Host.
      {"GET /x HTTP/1.1\r\n\r\n", "400 "},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 "},
  };
  // A POST with no length gets 411. A bad request line, header line or length gets 400, as do an
  // unknown method such as BREW or PROPFIND and an oversized header. So do any Transfer-Encoding
  // but a single chunked, chunked with Content-Length, and a missing or repeated Host. Each closes
  // the connection.
  for (const auto& c : cases) {
    auto client = RawClient::connect(port);
    client->send(c.request);
    std::string reply = client->response().value_or("");
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.request.substr(0, 40) << " -> " << reply;
    EXPECT_TRUE(client->waitClosed());
  }
  EXPECT_EQ(handled, 0);
  // The server is still there.
  EXPECT_EQ(exchange(port, get("/x")), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n200 OK");
}

// Chunk lines, their extensions and trailers count too: a request that
// sends more of them than a few KiB is refused whatever its body, and the
// server stops reading it there instead of buffering it.
TEST_F(HttpServerTest, EveryByteOfAChunkedRequestCountsAgainstItsBound) {
  int handled = 0;
  server->mount("", [&handled](HttpSessionRef s) {
    ++handled;
    return respond(s, 200);
  });
  start();
  // A chunked head with no data of its own; each case appends the chunks.
  const std::string chunked = "GET /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 2 MiB of one byte with no CRLF.
  const std::string endless(size_t{2} << 20, 'b');
  std::string longExtensions, oneByteChunks, manyTrailers;
  // Eight extensions of about 1000 bytes, each chunk carrying one data byte.
  for (int i = 0; i < 8; ++i) longExtensions += "1;e=" + std::string(1000, 'x') + "\r\na\r\n";
  // Each "1\r\na\r\n" is 6 bytes, so 2000 chunks carry only 2000 body bytes, under kMaxBody, yet
  // send 12000 bytes of framing.
  for (int i = 0; i < 2000; ++i) oneByteChunks += "1\r\na\r\n";
  // Each trailer line is 17 bytes, so 400 of them make 6800.
  for (int i = 0; i < 400; ++i) manyTrailers += "X-T: 0123456789\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"an endless chunk extension", chunked + "1;a=" + endless},
      {"long extensions over several chunks", chunked + longExtensions + "0\r\n\r\n"},
      {"an endless trailer", chunked + "1\r\na\r\n0\r\nX-T: " + endless},
      {"many trailer lines", chunked + "0\r\n" + manyTrailers + "\r\n"},
      {"a short body in one-byte chunks", chunked + oneByteChunks + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto client = RawClient::connect(port);
    client->send(c.request);
    std::string reply = client->response().value_or("");
    // Every case gets the same 413 with Connection: close.
    EXPECT_EQ(reply, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
                     "413 Payload Too Large")
        << c.what;
    EXPECT_TRUE(client->waitClosed()) << c.what;
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(exchange(port, get("/x")), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n200 OK");
}

TEST_F(HttpServerTest, SoundFramingIsServed) {
  server->mount("", echo("root"));
  start();
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "root|x|GET|abc"},
      {"GET /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", "root|x|GET|"},
      {"GET /x HTTP/1.0\r\n\r\n", "root|x|GET|"},  // HTTP/1.0 needs no Host
      {"GET /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       "root|x|GET|abc"},
  };
  // Chunked is matched in any letter case, HTTP/1.0 goes without Host, and chunk extensions and
  // trailers are accepted and kept out of the body.
  for (const auto& c : cases) EXPECT_EQ(exchange(port, c.request), okReply(c.reply)) << c.request;
}

TEST_F(HttpServerTest, HeadRepliesCarryNoBodySoTheNextReplyFollows) {
  server->mount("", [](HttpSessionRef s) { return respond(s, 200, "hello"); });
  start();
  auto client = RawClient::connect(port);
  client->send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n" + get("/x"));
  // The HEAD reply keeps Content-Length 5 but sends no body, so the GET reply follows straight
  // after it.
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + okReply("hello");
  // Waits for the bytes of both replies instead of parsing them one by one.
  ASSERT_TRUE(testing::runLoopUntil([&] { return client->received().size() >= expected.size(); }));
  EXPECT_EQ(client->received(), expected);
  EXPECT_FALSE(client->closed());
}

TEST_F(HttpServerTest, ContinueIsSentBeforeTheBody) {
  server->mount("", echo("root"));
  start();
  auto client = RawClient::connect(port);
  client->send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The interim reply arrives before any body byte is sent.
  EXPECT_EQ(client->response().value_or(""), "HTTP/1.1 100 Continue\r\n\r\n");
  client->send("abc");
  // The body sent afterwards still reaches the handler.
  EXPECT_EQ(client->response().value_or(""), okReply("root||POST|abc"));
}

TEST_F(HttpServerTest, KeepsTheConnectionByVersionAndConnectionHeader) {
  server->mount("", [](HttpSessionRef s) { return respond(s, 200); });
  start();
  struct Case {
    const char* head;
    bool kept;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n", true},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: Close\r\n", false},
      {"GET / HTTP/1.0\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", true},
  };
  // HTTP/1.1 stays open unless Connection: Close is sent; HTTP/1.0 closes unless it sends
  // Connection: Keep-Alive.
  for (const auto& c : cases) {
    auto client = RawClient::connect(port);
    client->send(std::string(c.head) + "\r\n");
    ASSERT_TRUE(client->response()) << c.head;
    if (c.kept) {
      client->send(get("/again"));
      EXPECT_TRUE(client->response()) << c.head;
      EXPECT_FALSE(client->closed()) << c.head;
    } else {
      EXPECT_TRUE(client->waitClosed()) << c.head;
    }
  }
}

TEST_F(HttpServerTest, AClientThatLeavesEarlyCausesNoError) {
  // Stays empty until the slow handler has tried to reply.
  std::optional<bool> replyFailed;
  server->mount("slow", [&replyFailed](HttpSessionRef s) -> Future<void> {
    co_await sleepAsync(100);
    // A 256 KiB reply, written after the client has already gone.
    Future<void> r = respond(s, 200, std::string(256 * 1024, 'z'));
    try {
      co_await r;
      replyFailed = false;
    } catch (...) {
      replyFailed = true;
    }
  });
  server->mount("ok", echo("ok"));
  start();
  {
    auto client = RawClient::connect(port);
    client->send(get("/slow"));
    ASSERT_TRUE(client->waitSent());
    // The connection drops once the request is out, before the handler's 100 ms sleep ends.
    client->closeNow();
  }
  // A request cut off in its headers.
  {
    auto client = RawClient::connect(port);
    client->send("GET /ok HTTP/1.1\r\nHo");
    ASSERT_TRUE(client->waitSent());
    client->closeNow();
  }
  ASSERT_TRUE(testing::runLoopUntil([&] { return replyFailed.has_value(); }));
  // Replying to the departed client completes without an exception.
  EXPECT_FALSE(*replyFailed);
  EXPECT_EQ(exchange(port, get("/ok")), okReply("ok||GET|"));
}

TEST_F(HttpServerTest, ConnectionsClosedAbruptlyAreReleased) {
  server->mount("slow", [](HttpSessionRef s) -> Future<void> {
    Future<void> pause = sleepAsync(50);
    co_await pause;
    Future<void> sent = respond(s, 200);
    co_await sent;
  });
  server->mount("ok", echo("ok"));
  start();
  ASSERT_EQ(exchange(port, get("/ok")), okReply("ok||GET|"));
  // Descriptor count once the server is up and has served one request; every case must bring it
  // back to this.
  const size_t baseline = openDescriptors();

  struct Case {
    std::string request;
    bool answered;  // whether the client waits for a reply before leaving
  } cases[] = {
      {"GET /ok HTTP/1.1\r\nHo", false},                                        // cut off in the headers
      {"POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc", false},  // cut off in the body
      {get("/slow"), false},                                                     // gone while the handler runs
      {get("/ok"), true},                                                        // gone while kept alive
      {"POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", true},    // gone after the 413
  };
  for (const Case& c : cases) {
    auto client = RawClient::connect(port);
    client->send(c.request);
    ASSERT_TRUE(client->waitSent());
    if (c.answered) {
      ASSERT_TRUE(client->response()) << c.request;
    }
    client->closeNow();
  }
  // Allows five seconds for the server to notice each close and free its socket; "slow" still has
  // its sleep to finish.
  EXPECT_TRUE(testing::runLoopUntil([&] { return openDescriptors() <= baseline; }, std::chrono::seconds(5)))
      << openDescriptors() << " descriptors open, " << baseline << " before";
  EXPECT_EQ(exchange(port, get("/ok")), okReply("ok||GET|"));
}

TEST_F(HttpServerTest, HeadersReachTheHandlerInLowerCaseSplitAtCommas) {
  HttpRequest seen;
  server->mount("", [&seen](HttpSessionRef s) {
    seen = s->request;
    return respond(s, 200);
  });
  start();
  // Two X-List lines, one with spaces around its commas.
  exchange(port, "GET /p?q=1 HTTP/1.1\r\nHost: t\r\nX-List: a, b ,c\r\nX-List: d\r\n\r\n");
  ASSERT_NE(seen.headers.values("x-list"), nullptr);
  // Lookup ignores case; values are trimmed and merged across lines in order.
  EXPECT_EQ(*seen.headers.values("X-LIST"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Names are stored lower-cased, and Host was the first header sent.
  EXPECT_EQ(seen.headers.entries().front().first, "host");
  // The URL is split into path and query at '?'.
  EXPECT_EQ(seen.url.path, "/p");
  EXPECT_EQ(seen.url.query, "q=1");
  EXPECT_EQ(seen.peerAddress, "127.0.0.1");
  EXPECT_EQ(seen.versionMinor, 1);
}

TEST(HttpServerPort, TakenModulo65536) {
  EXPECT_EQ(httpPortOf(9992), 9992);
  // Ports wrap, so 75528 gives 9992 and -1 gives 65535.
  EXPECT_EQ(httpPortOf(65536), 0);
  EXPECT_EQ(httpPortOf(65536 + 9992), 9992);
  EXPECT_EQ(httpPortOf(-1), 65535);

  // 65536 is port 0 on the wire: the system picks a free port.
  auto server = newHttpServer(kMaxBody);
  Future<void> serving = server->serve(ContextFactory([] { return std::any(); }), 65536, "127.0.0.1");
  // localPort gives the port actually bound, not the value passed in.
  ASSERT_NE(server->localPort(), 0);
  EXPECT_EQ(exchange(server->localPort(), get("/")).rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST(HttpServerServe, FailsWhenTheSocketCannotBeSetUp) {
  auto first = newHttpServer(kMaxBody);
  Future<void> serving = first->serve(ContextFactory([] { return std::any(); }), 0, "127.0.0.1");
  ASSERT_FALSE(serving.finished());

  // The bind failure comes back through the returned future, which fails once the loop has run.
  auto taken = newHttpServer(kMaxBody)->serve(ContextFactory([] { return std::any(); }), first->localPort(),
                                             "127.0.0.1");
  ASSERT_TRUE(testing::runLoopUntil([&] { return taken.finished(); }));
  ASSERT_TRUE(taken.failed());
  // The message names the address and port and ends with the system's error text.
  EXPECT_EQ(errorMessage(taken.error()),
            "cannot listen on 127.0.0.1:" + std::to_string(first->localPort()) + ": Address already in use");
  EXPECT_EQ(errorTypeName(taken.error()), "AsioError");

  // An address that belongs to no interface here.
  auto foreign = newHttpServer(kMaxBody)->serve(ContextFactory([] { return std::any(); }), 0, "192.0.2.1");
  ASSERT_TRUE(testing::runLoopUntil([&] { return foreign.finished(); }));
  EXPECT_TRUE(foreign.failed());
  // read on a failed future rethrows its error.
  EXPECT_THROW(foreign.read(), CatchableError);
}

}  // namespace
}  // namespace velmarond
