/*
 * Drives the whole web service over real sockets. Each test starts a server on a free loopback
 * port with a fresh context on the fake gateway, sends raw HTTP or websocket bytes and checks the
 * status line, headers and JSON body. The tests cover the redirect, UI and health mounts, login
 * errors and the login guard, token checks, failure logging, and the websocket feed and its
 * broadcast. They also cover the Host and Origin checks that keep other names and pages out, and
 * how the listen address and port are read from configuration.
 */
#include "web/web_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "morbiq/libsodium.hpp"
#include "support/test_support.hpp"
#include "tanvexo/http_server.hpp"
#include "tanvexo/http_test_client.hpp"
#include "web/ctx.hpp"
#include "web/fake_gateway.hpp"
#include "web/host_check.hpp"
#include "web/login_guard.hpp"
#include "web/ws_test_frames.hpp"

namespace velmarond {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::exchange;
using testing::FakeGateway;
using testing::RawClient;
using namespace testing::ws;

using testing::Reply;

// The response with the CR LF of its last header line kept in the head.
Reply split(const std::string& raw) {
  // Restoring the CR LF lets every header check end with "\r\n", the last header included.
  Reply r = testing::split(raw);
  r.head += "\r\n";
  return r;
}

// The upgrade request's own header fields, Host aside.
const std::string kUpgradeFields =
    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// If there is no index.html, a marker that no response contains is returned, so the comparisons
// fail instead of the test crashing.
std::string indexPage() {
  for (const UiFile& f : uiFiles())
    if (f.path == "index.html") return std::string(f.content);
  return "<no index.html>";
}

class WebService : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and localPort reads it back. The factory captures the
  // context by value, so every connection is handed this same context. The server member is
  // already built before SetUp runs.
  void SetUp() override {
    loadLibsodium();
    dir = testing::makeTempDir();
    ctx = newContext(FakeGateway::instance().web(), dir + "/velmarond.sqlite3", dir + "/global_conf.json",
                     WebSettings{"admin", "plumx"});
    init(*ctx);
    auto c = ctx;
    serving = server->serve([c] { return std::any(c); }, 0, "127.0.0.1");
    port = server->localPort();
    ASSERT_NE(port, 0);
  }

  Reply get(const std::string& path, const std::string& host = "127.0.0.1") {
    return split(exchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  }
  Reply api(const std::string& url, const Json& body) {
    return split(exchange(port, testing::post(url, body.toCompact())));
  }
  // A POST for host 127.0.0.1:9992 with more header lines.
  Reply post(const std::string& url, const std::string& body, const std::string& headers) {
    // The Host header names port 9992 rather than the real port; the Origin tests below compare
    // Origins against this header.
    return split(exchange(port, "POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1:9992\r\n" + headers +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  // Each call is a new login as admin. at() throws if the reply has no token.
  std::string token() {
    Reply r = api("/rpc/v1", Json::parse(R"({"path":"login/password","username":"admin","password":"plumx"})"));
    return Json::parse(r.body).at("output").at("auth").asString();
  }
  // A websocket client with a token, as the console opens the feed.
  std::shared_ptr<RawClient> openFeed() {
    // The test fails unless the upgrade is answered with 101.
    auto client = RawClient::connect(port);
    client->send("GET /ws?auth=" + escaped(token()) + " HTTP/1.1\r\n" + kUpgrade);
    EXPECT_THAT(client->response().value_or(""), StartsWith("HTTP/1.1 101 "));
    return client;
  }
  // A token as encodeURIComponent writes it.
  static std::string escaped(const std::string& token) {
    // Only +, / and = are replaced, so the result matches encodeURIComponent only for tokens made
    // of letters, digits and those three characters.
    std::string out;
    for (char c : token) {
      if (c == '+') out += "%2B";
      else if (c == '/') out += "%2F";
      else if (c == '=') out += "%3D";
      else out += c;
    }
    return out;
  }

  std::string dir;
  std::shared_ptr<WebContext> ctx;
  // The machine is "gateway-7", and "web_hosts" allows "gw1.example.net".
  std::shared_ptr<HttpServer> server = newWebServer(
      std::make_shared<ServiceHosts>(std::vector<std::string>{"gw1.example.net"}, [] { return "gateway-7"; }));
  Future<void> serving;
  uint16_t port = 0;
};

// Root, a file name outside /ui and "/rpcx/login" all land here: "/rpcx" is not the /rpc mount
// even though it starts with the same letters.
TEST_F(WebService, UnmatchedPathsAreRedirectedToTheUi) {
  for (const char* path : {"/", "/index.html", "/foo/bar", "/rpcx/login"}) {
    Reply r = get(path);
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 302 Found\r\n")) << path;
    EXPECT_THAT(r.head, HasSubstr("Location: /ui\r\n")) << path;
    EXPECT_THAT(r.head, HasSubstr("Content-Length: 0\r\n")) << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

TEST_F(WebService, TheUiServesItsFilesAndThePageElsewhere) {
  // Paths under /ui that name no file, such as /ui/devices/3, also get index.html.
  for (const char* path : {"/ui", "/ui/", "/ui/index.html", "/ui/devices/3"}) {
    Reply r = get(path);
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 200 OK\r\n")) << path;
    EXPECT_THAT(r.head, HasSubstr("Content-Type: text/html\r\n")) << path;
    EXPECT_EQ(r.body, indexPage()) << path;
  }
  EXPECT_THAT(get("/ui/style.css").head, HasSubstr("Content-Type: text/css\r\n"));
  // A path going on past a file name still serves that file. The script is recognised by the route
  // name its text contains.
  Reply js = get("/ui/app.js/more");
  EXPECT_THAT(js.head, HasSubstr("Content-Type: application/javascript\r\n"));
  EXPECT_THAT(js.body, HasSubstr("login/password"));
}

// Any path below /health gets the same version object, whatever follows the mount.
TEST_F(WebService, HealthAnswersAnywhereBelowItsMount) {
  for (const char* path : {"/health", "/health/anything"}) {
    Reply r = get(path);
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 200 OK\r\n")) << path;
    EXPECT_THAT(r.head, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_EQ(r.body, R"({"version":"1.2.0"})");
  }
}

// /rpc/login/password and /rpc/v1 with a "path" field reach the same login. An unknown user gets
// 400 "Password mismatch", while a wrong password for admin gets 403. A good login returns the
// token under output and sends the request's pin back beside it.
TEST_F(WebService, LoginThroughTheErrorHook) {
  Reply unknown = api("/rpc/login/password", Json::parse(R"({"username":"root","password":"plumx"})"));
  EXPECT_THAT(unknown.head, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(unknown.body, R"({"error":{"code":24004,"message":"Password mismatch"}})");
  Reply wrong = api("/rpc/v1", Json::parse(R"({"path":"login/password","username":"admin","password":"x"})"));
  EXPECT_THAT(wrong.head, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(wrong.body, R"({"error":{"code":23009,"message":"Invalid password"}})");
  Reply ok = api("/rpc/login/password", Json::parse(R"({"username":"admin","password":"plumx","pin":[1]})"));
  EXPECT_THAT(ok.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  Json body = Json::parse(ok.body);
  EXPECT_TRUE(body.at("output").at("auth").isString());
  EXPECT_EQ(body.at("pin"), Json::parse("[1]"));
}

TEST_F(WebService, AHeldBackLoginIsAnswered429WithRetryAfter) {
  // A guard whose delays end when the test says so.
  std::vector<Future<void>> delays;
  // The clock stays at 0, and each delay is a future that the test completes by hand, so a held
  // login waits exactly until the test releases it.
  ctx->loginGuard = std::make_shared<LoginGuard>([] { return int64_t{0}; }, [&](int64_t) {
    delays.emplace_back();
    return delays.back();
  });
  const std::string guess = testing::post("/rpc/login/password", R"({"username":"admin","password":"x"})");
  // These guesses use up the free failures, and each is answered 403.
  for (int i = 0; i < LoginGuard::kFreeFailures; i++) EXPECT_THAT(split(exchange(port, guess)).head, StartsWith("HTTP/1.1 403 "));
  // Two more at once: one waits its delay, the other is refused at once.
  auto a = RawClient::connect(port), b = RawClient::connect(port);
  a->send(guess);
  b->send(guess);
  std::optional<std::string> refused;
  // Which of the two connections is refused is not fixed, so both are polled without blocking
  // until one answers.
  ASSERT_TRUE(testing::runLoopUntil([&] {
    if (!refused) refused = a->response(std::chrono::milliseconds(0));
    if (!refused) refused = b->response(std::chrono::milliseconds(0));
    return refused.has_value();
  }));
  Reply r = split(*refused);
  EXPECT_THAT(r.head, StartsWith("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nRetry-After: 2\r\n"));
  EXPECT_EQ(r.body, R"({"error":{"code":25000,"message":"Another login from this address is under way: try again in 2 s"}})");
  // Neither socket has any more bytes, so the held guess is still unanswered.
  EXPECT_EQ(a->received() + b->received(), "");
  // The one that waited is checked once its delay is over.
  ASSERT_EQ(delays.size(), 1u);
  delays[0].complete();
  std::optional<std::string> checked;
  ASSERT_TRUE(testing::runLoopUntil([&] {
    checked = a->response(std::chrono::milliseconds(0));
    if (!checked) checked = b->response(std::chrono::milliseconds(0));
    return checked.has_value();
  }));
  // Once released, the held guess is checked normally and fails with 403 like the others.
  EXPECT_THAT(split(*checked).head, StartsWith("HTTP/1.1 403 "));
}

TEST_F(WebService, ALoginWithoutAHashThreadIsAnswered500AndTheNextOneWorks) {
  // The lane's start function throws EAGAIN, the error that thread creation gives when resources
  // run out.
  ctx->hashLane = std::make_shared<BlockingLane>(
      [] { return int64_t{0}; },
      [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); }, "password hash");
  ::testing::internal::CaptureStdout();
  // The client sees only the generic 500 body, while the log names the cause.
  Reply failed = api("/rpc/login/password", Json::parse(R"({"username":"admin","password":"plumx"})"));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(failed.head, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(failed.body, R"({"error":{"code":10000,"message":"Unspecified error"}})");
  EXPECT_THAT(log, HasSubstr("cannot start the password hash thread: Resource temporarily unavailable\n"));

  // A default lane makes the next login succeed, so the failed start left nothing broken behind
  // it.
  ctx->hashLane = std::make_shared<BlockingLane>("password hash");
  EXPECT_FALSE(token().empty());
}

// A missing auth gives 400 and an empty one gives 403 "Invalid auth token". A five-character token
// on the sshd route gets the access-right error.
TEST_F(WebService, GuardedRoutesNeedAToken) {
  Reply none = api("/rpc/v1/lora-session/list", Json::object());
  EXPECT_THAT(none.head, StartsWith("HTTP/1.1 400 "));
  EXPECT_EQ(none.body, R"({"error":{"code":21031,"message":"Missing field auth"}})");
  Reply empty = api("/rpc/v1/lora-session/list", Json::object({{"auth", ""}}));
  EXPECT_THAT(empty.head, StartsWith("HTTP/1.1 403 "));
  EXPECT_EQ(empty.body, R"({"error":{"code":23010,"message":"Invalid auth token"}})");
  Reply shortAuth = api("/rpc/v1/sshd/start", Json::object({{"auth", "abcde"}}));
  EXPECT_EQ(shortAuth.body, R"({"error":{"code":28002,"message":"Insufficient access right"}})");

  // The pin comes back beside the output on success, and beside the error on failure.
  Reply listed = api("/rpc/v1", Json::object({{"path", "lora-session/list"}, {"auth", token()}, {"pin", 7}}));
  EXPECT_THAT(listed.head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(listed.body, R"({"output":{"items":[]},"pin":7})");
  Reply refused = api("/rpc/v1/lora-session/delete", Json::object({{"auth", token()}, {"pin", 7}}));
  EXPECT_EQ(refused.body, R"({"error":{"code":22000,"message":"Unknown"},"pin":7})");
}

// The fixture never writes global_conf.json, so the get fails on the missing file. The patch has
// no input, and a plain GET on /ws has no upgrade. All three give the same 500 body and one log
// line each, which makes exactly three newlines.
TEST_F(WebService, OtherFailuresAreLoggedAndAnsweredWith500) {
  std::string auth = token();
  ::testing::internal::CaptureStdout();
  Reply missing = api("/rpc/v1/forwarder-config/get", Json::object({{"auth", auth}}));
  Reply noInput = api("/rpc/v1/forwarder-config/patch", Json::object({{"auth", auth}}));
  Reply noUpgrade = get("/ws?auth=" + escaped(auth));
  std::string log = ::testing::internal::GetCapturedStdout();
  for (const Reply& r : {missing, noInput, noUpgrade}) {
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_EQ(r.body, R"({"error":{"code":10000,"message":"Unspecified error"}})");
  }
  EXPECT_THAT(log, HasSubstr("No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("key not found: input\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST_F(WebService, PacketReportsReachEveryOpenWebsocket) {
  ::testing::internal::CaptureStdout();
  // With no websocket open, the report finishes at once and logs nothing.
  Future<Json> alone = onNewPacket(ctx, Json::object({{"size", 1}}));
  EXPECT_TRUE(alone.finished());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  std::shared_ptr<RawClient> clients[2];
  for (auto& c : clients) c = openFeed();
  // A 101 is not enough: the test waits until the manager lists both connections before it
  // broadcasts.
  ASSERT_TRUE(testing::runLoopUntil([&] { return ctx->wsManager->connections().size() == 2; }));
  Json report = Json::parse(R"({"timestamp":"2026-01-01T00:00:00.000Z","payload":"AB","content":{}})");
  ::testing::internal::CaptureStdout();
  Future<Json> sent = onNewPacket(ctx, report);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr(" broadcast a packet to 2 websockets\n"));
  for (auto& c : clients) {
    auto frame = readFrame(*c);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, kText);
    // Each client receives the report unchanged, as the single item of event.items.
    EXPECT_EQ(frame->payload, R"({"event":{"items":[)" + report.toCompact() + "]}}");
  }
  // The broadcast's future is only checked here, after both frames have been read.
  EXPECT_TRUE(testing::runLoopUntil([&] { return sent.finished(); }));
}

// JSON messages are logged in compact form, so {"a": 1} appears as {"a":1}. Text that is not JSON
// closes the connection, and its log line carries the client address, the route and the parser's
// error.
TEST_F(WebService, WebsocketInputIsLoggedAndNonJsonEndsTheConnection) {
  auto client = openFeed();
  ASSERT_TRUE(testing::runLoopUntil([&] { return ctx->wsManager->connections().size() == 1; }));
  ::testing::internal::CaptureStdout();
  client->send(clientFrame(kText, R"({"a": 1})"));
  // A C1 control (U+009B, a terminal's CSI) is escaped in the line.
  client->send(clientFrame(kText, "[\"\xC2\x9B[2J\"]"));
  client->send(clientFrame(kText, "not json"));
  bool closed = testing::runLoopUntil([&] { return ctx->wsManager->connections().empty(); });
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed);
  // The last line names the client and the route that the text came by.
  const std::string notJson = testing::errorOf<JsonParsingError>([] { Json::parse("not json"); });
  EXPECT_EQ(log, "websocket recv {\"a\":1}\nwebsocket recv [\"\\u009B[2J\"]\nwebsocket /ws from 127.0.0.1: " + notJson +
                     "\n");
}

// The message is [" followed by 300 two-byte characters and then "]. The log keeps 200 characters:
// the 2 of the prefix plus 198 of the two-byte ones, then "...". Short messages such as [1,2] are
// logged whole.
TEST_F(WebService, WebsocketLogLinesShowAtMost200Characters) {
  auto client = openFeed();
  ASSERT_TRUE(testing::runLoopUntil([&] { return ctx->wsManager->connections().size() == 1; }));
  // 300 two-byte characters: the cut falls between characters, never
  // inside one.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
  ::testing::internal::CaptureStdout();
  client->send(clientFrame(kText, "[\"" + text + "\"]"));
  client->send(clientFrame(kText, "[1,2]"));
  // Nothing signals that both lines have been logged, so the loop simply runs for 200 ms.
  testing::runLoopUntil([] { return false; }, std::chrono::milliseconds(200));
  std::string log = ::testing::internal::GetCapturedStdout();
  std::string expected = "websocket recv [\"";
  for (int i = 0; i < 198; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(log, expected + "...\nwebsocket recv [1,2]\n");
}

// The cases show the order of the checks. A foreign Host gets 421 before anything else, and a
// foreign Origin gets 403 even without a token. With an Origin, it must match Host by name,
// ignoring case, and by port, or be an allowed web_hosts name. "null" and another port are
// refused. With no Origin, a token alone is enough. The token is also found after other query
// fields.
TEST_F(WebService, TheFeedIsForLoggedInClientsOfThisService) {
  const std::string auth = escaped(token());
  struct Case {
    const char* what;
    std::string target;
    std::string headers;
    std::string status;
    std::string body;
  } cases[] = {
      {"no token", "/ws", "Host: gateway-7:9992\r\n", "400 ",
       R"({"error":{"code":21031,"message":"Missing field auth"}})"},
      {"a token of no use", "/ws?auth=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Host: gateway-7:9992\r\n", "403 ",
       R"({"error":{"code":23010,"message":"Invalid auth token"}})"},
      {"a foreign page", "/ws?auth=" + auth, "Host: gateway-7:9992\r\nOrigin: http://evil.example\r\n", "403 ",
       R"({"error":{"code":28002,"message":"Insufficient access right"}})"},
      {"a page of another port", "/ws?auth=" + auth, "Host: gateway-7:9992\r\nOrigin: http://gateway-7:8080\r\n",
       "403 ", R"({"error":{"code":28002,"message":"Insufficient access right"}})"},
      {"a sandboxed page", "/ws?auth=" + auth, "Host: gateway-7:9992\r\nOrigin: null\r\n", "403 ",
       R"({"error":{"code":28002,"message":"Insufficient access right"}})"},
      {"a foreign page without token", "/ws", "Host: gateway-7:9992\r\nOrigin: http://evil.example\r\n", "403 ",
       R"({"error":{"code":28002,"message":"Insufficient access right"}})"},
      {"a page rebound to this gateway", "/ws?auth=" + auth,
       "Host: evil.example:9992\r\nOrigin: http://evil.example:9992\r\n", "421 ",
       R"({"error":{"code":28000,"message":"host \"evil.example:9992\" is not a name of this gateway; )"
       R"(allow it in \"web_hosts\" of gateway_conf"}})"},
      {"the console", "/ws?auth=" + auth, "Host: gateway-7:9992\r\nOrigin: http://GATEWAY-7:9992\r\n", "101 ", ""},
      {"the console over https", "/ws?x=1&auth=" + auth, "Host: gateway-7\r\nOrigin: https://gateway-7\r\n", "101 ",
       ""},
      {"the console behind a proxy", "/ws?auth=" + auth,
       "Host: 127.0.0.1:9992\r\nOrigin: https://gw1.example.net\r\n", "101 ", ""},
      {"a program with a token", "/ws?auth=" + auth, "Host: gateway-7:9992\r\n", "101 ", ""},
  };
  for (const Case& c : cases) {
    auto client = RawClient::connect(port);
    client->send("GET " + c.target + " HTTP/1.1\r\n" + c.headers + kUpgradeFields + "\r\n");
    Reply r = split(client->response().value_or(""));
    EXPECT_THAT(r.head, StartsWith("HTTP/1.1 " + c.status)) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  // Only the four cases answered 101 are expected in the manager's list.
  EXPECT_TRUE(testing::runLoopUntil([&] { return ctx->wsManager->connections().size() == 4; }));
}

TEST_F(WebService, TheApiTheFeedAndThePageAnswerOnlyNamesOfThisService) {
  const std::string auth = escaped(token());
  const std::string login = R"({"path":"login/password","username":"admin","password":"plumx"})";
  struct Mount {
    const char* what;
    std::function<std::string(const std::string& host)> request;
    const char* served;
  } mounts[] = {
      {"api",
       [&](const std::string& host) {
         return "POST /rpc/v1 HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(login.size()) +
                "\r\n\r\n" + login;
       },
       "200 "},
      {"ui", [](const std::string& host) { return "GET /ui HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }, "200 "},
      {"ws",
       [&](const std::string& host) {
         return "GET /ws?auth=" + auth + " HTTP/1.1\r\nHost: " + host + "\r\n" + kUpgradeFields + "\r\n";
       },
       "101 "},
  };
  // The loopback address is accepted with the real port as well as with 9992 in the other hosts.
  const std::string ownPort = "127.0.0.1:" + std::to_string(port);
  for (const Mount& m : mounts) {
    // Loopback names in both address forms, localhost, the machine name with .local and the
    // allowed web_hosts name are all served.
    for (std::string host : {ownPort, std::string("[::1]:9992"), std::string("localhost:9992"),
                             std::string("gateway-7.local"), std::string("gw1.example.net")}) {
      Reply r = split(exchange(port, m.request(host)));
      EXPECT_THAT(r.head, StartsWith(std::string("HTTP/1.1 ") + m.served)) << m.what << " " << host;
    }
    // A name that only begins with the machine name is still foreign, and the 421 body names the
    // host as it was sent.
    for (std::string host : {"evil.example", "gateway-7.evil.example"}) {
      Reply r = split(exchange(port, m.request(host)));
      EXPECT_THAT(r.head, StartsWith("HTTP/1.1 421 Misdirected Request\r\n")) << m.what << " " << host;
      EXPECT_THAT(r.body, HasSubstr(R"({"error":{"code":28000,"message":"host \")" + host)) << m.what;
    }
  }
  // Monitors and the redirect answer any name: neither gives anything away.
  const std::string foreign = "Host: evil.example\r\n\r\n";
  // /health and the redirect are checked with a foreign Host and still answer normally.
  EXPECT_THAT(split(exchange(port, "GET /health HTTP/1.1\r\n" + foreign)).head, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(split(exchange(port, "GET / HTTP/1.1\r\n" + foreign)).head, StartsWith("HTTP/1.1 302 "));
}

TEST_F(WebService, AForeignHostIsToldTheSettingThatAllowsItAndLoggedOncePerName) {
  ::testing::internal::CaptureStdout();
  // The body repeats the host as sent. The log keeps one line per name, ignoring port, case and a
  // trailing dot, so "EVIL.example." logs nothing new and only two lines appear.
  Reply first = get("/rpc/v1/login/password", "evil.example:9992");
  Reply again = get("/ui", "EVIL.example.");
  Reply other = get("/ws", "other.example");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(first.head, StartsWith("HTTP/1.1 421 Misdirected Request\r\n"));
  EXPECT_THAT(first.head, HasSubstr("Content-Type: application/json\r\n"));
  const std::string refusal = R"(is not a name of this gateway; allow it in "web_hosts" of gateway_conf)";
  const Json expected = Json::object(
      {{"error", Json::object({{"code", 28000}, {"message", "host \"evil.example:9992\" " + refusal}})}});
  EXPECT_EQ(first.body, expected.toCompact());
  EXPECT_THAT(again.body, HasSubstr(R"(host \"EVIL.example.\" )"));
  EXPECT_THAT(other.head, StartsWith("HTTP/1.1 421 "));
  EXPECT_EQ(log, "refused a request: host \"evil.example:9992\" " + refusal + "\n" +
                     "refused a request: host \"other.example\" " + refusal + "\n");
}

TEST_F(WebService, ForeignPagesReachNoRouteAndCountNowhere) {
  // What a page of another site can make the operator's browser send
  // without a pre-flight: a POST with a text/plain body.
  auto fromPage = [&](const std::string& origin, const std::string& password) {
    return post("/rpc/v1", R"({"path":"login/password","username":"admin","password":")" + password + "\"}",
                "Origin: " + origin + "\r\nContent-Type: text/plain;charset=UTF-8\r\n");
  };
  const std::string refused = R"({"error":{"code":28002,"message":"Insufficient access right"}})";
  // The refused Origins are "null", another port of the loopback address and an Origin with a
  // path.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:8080", "http://127.0.0.1:9992/ui"}) {
    // Going two past the free failures never brings a 429, and afterwards the guard tracks no
    // address, so these requests are never counted.
    for (int i = 0; i < LoginGuard::kFreeFailures + 2; ++i) {
      Reply wrong = fromPage(origin, "guess" + std::to_string(i));
      EXPECT_THAT(wrong.head, StartsWith("HTTP/1.1 403 Forbidden\r\n")) << origin;
      EXPECT_EQ(wrong.body, refused) << origin;
    }
    EXPECT_EQ(fromPage(origin, "plumx").body, refused) << origin;
  }
  EXPECT_EQ(ctx->loginGuard->addressCount(), 0u);

  // A guarded route with a good token is refused before it runs, and so is
  // the pre-flight that would open the API to the page.
  Reply config = post("/rpc/v1/forwarder-config/get", Json::object({{"auth", token()}}).toCompact(),
                      "Origin: http://evil.example\r\n");
  EXPECT_EQ(config.body, refused);
  Reply preflight = split(exchange(port, "OPTIONS /rpc/v1 HTTP/1.1\r\nHost: 127.0.0.1:9992\r\nOrigin: "
                                         "http://evil.example\r\nAccess-Control-Request-Method: POST\r\n\r\n"));
  EXPECT_THAT(preflight.head, StartsWith("HTTP/1.1 403 "));

  // The console's own page, one under an allowed name, and a program that
  // sends no Origin log in; the wrong password of the last counts.
  EXPECT_THAT(fromPage("http://127.0.0.1:9992", "plumx").body, HasSubstr(R"({"output":{"auth":")"));
  EXPECT_THAT(fromPage("https://gw1.example.net", "plumx").body, HasSubstr(R"({"output":{"auth":")"));
  Reply program = api("/rpc/v1", Json::parse(R"({"path":"login/password","username":"admin","password":"x"})"));
  EXPECT_EQ(program.body, R"({"error":{"code":23009,"message":"Invalid password"}})");
  // Only the program's wrong password was counted, so the guard holds exactly one address.
  EXPECT_EQ(ctx->loginGuard->addressCount(), 1u);
}

TEST(WebListenTest, SettingsWithDefaults) {
  struct Case {
    const char* conf;
    const char* address;
    int32_t port;
  } cases[] = {
      {R"({})", "127.0.0.1", 9992},
      {R"({"gateway_conf":{}})", "127.0.0.1", 9992},
      {R"({"gateway_conf":{"listen":"0.0.0.0","port":8080}})", "0.0.0.0", 8080},
      {R"({"gateway_conf":{"listen":5,"port":"8080"}})", "127.0.0.1", 9992},
      {R"({"gateway_conf":7})", "127.0.0.1", 9992},
  };
  for (const auto& c : cases) {
    WebListen l = readWebListen(Json::parse(c.conf));
    EXPECT_EQ(l.address, c.address) << c.conf;
    EXPECT_EQ(l.port, c.port) << c.conf;
  }
  // 4294967296 is 2^32, which no 32-bit value holds, and the 20-digit number exceeds even 64 bits;
  // both throw RangeError.
  EXPECT_THROW(readWebListen(Json::parse(R"({"gateway_conf":{"port":4294967296}})")), RangeError);
  EXPECT_THROW(readWebListen(Json::parse(R"({"gateway_conf":{"port":99999999999999999999}})")), RangeError);
}

}  // namespace
}  // namespace velmarond
