// The JSON API's route dispatch as the server does it, on a fake context
// and connection: the input is a method choice, a URL path line and a body;
// "$AUTH" in the body stands for a valid token, so that the routes behind
// the token check are reached too. The routes are stand-ins that echo their
// body or fail, except "forwarder-config/get", which reads a fixed file.
// Every request gets exactly one reply, and every API reply is JSON.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "async/event_loop.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "morbiq/buffer.hpp"
#include "support/run_loop.hpp"
#include "tanvexo/http_error.hpp"
#include "tanvexo/http_handler.hpp"
#include "tanvexo/http_server.hpp"
#include "web/auth.hpp"
#include "web/ctx.hpp"
#include "web/route.hpp"
#include "web/web_service.hpp"

using namespace velmarond;

namespace {

class RecordingConnection : public HttpConnection {
 public:
  Future<void> write(std::string data) override {
    written += data;
    return readyFuture();
  }
  std::string written;
};

Future<Json> echo(HttpSessionRef, Json body) { return readyFuture(Json::object({{"output", std::move(body)}})); }

Future<Json> refuse(HttpSessionRef, Json) {
  return failedFuture<Json>(std::make_exception_ptr(newHttpException(400, ApiErrorCode::errInvalidFormat, "refused")));
}

Future<Json> fail(HttpSessionRef, Json) {
  return failedFuture<Json>(std::make_exception_ptr(ValueError("stand-in failure")));
}

std::string tempDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "velmarond-fuzz-api-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir;
}

struct Rig {
  std::shared_ptr<WebContext> ctx = newContext(nullptr, ":memory:", tempDir() + "/global_conf.json");
  std::shared_ptr<HttpServer> server = newWebServer();
  std::string token;

  Rig() {
    std::ofstream(ctx->configPath) << R"({"gateway_conf": {"gateway_ID": "AA555A0000000101"}})";
    ctx->tokenKey = newBufferHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    token = encodeAuthToken(ctx->tokenKey, Json::object({{"username", "admin"}}));
    auto routes = newJsonApiRouter();
    routes->mount("login/password", echo);
    routes->mount("forwarder-config/get", loginOnly(fowarderConfig_get));
    for (const char* path : {"forwarder-config/patch", "password/update", "sshd/start", "sshd/stop", "lora/send",
                             "lora-session/list", "lora-session/add"})
      routes->mount(path, loginOnly(echo));
    routes->mount("lora-session/delete", loginOnly(refuse));
    routes->mount("lora-session/fail", loginOnly(fail));
    HttpHandler api = jsonApiHandler(routes);
    server->mount("rpc", api);
    server->mount("rpc/v1", api);
  }
};

// The body of a reply: what follows the blank line after the headers.
std::string replyBody(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace

FUZZ_TARGET(api_dispatch) {
  static Rig rig;
  static constexpr const char* kMethods[] = {"POST", "POST", "POST", "OPTIONS", "GET", "HEAD", "PUT", "DELETE"};
  fuzz::ByteReader in(data);
  const uint8_t choice = in.byte();
  const std::vector<uint8_t> rest = in.rest();
  std::string text(rest.begin(), rest.end());
  const size_t lineEnd = text.find('\n');
  HttpRequest request;
  auto conn = std::make_shared<RecordingConnection>();
  request.client = conn;
  request.method = kMethods[choice & 7];
  request.url = parseRequestTarget(text.substr(0, lineEnd));
  request.body = lineEnd == std::string::npos ? "" : text.substr(lineEnd + 1);
  for (size_t at; (at = request.body.find("$AUTH")) != std::string::npos;)
    request.body.replace(at, 5, rig.token);
  if (choice & 8) request.headers.add("access-control-request-method", "POST");
  const bool api = request.url.path.starts_with("/rpc");
  const bool head = request.method == "HEAD";

  Future<void> done = rig.server->dispatch(std::move(request), [] { return std::any(rig.ctx); });
  velmarond::testing::runLoopUntil([&] { return done.finished(); }, std::chrono::seconds(5));
  FUZZ_CHECK(done.finished() && !done.failed(), conn->written.substr(0, 200));
  FUZZ_CHECK(conn->written.starts_with("HTTP/1.1 "), conn->written.substr(0, 200));
  const std::string body = replyBody(conn->written);
  // A reply to HEAD carries the headers of the reply to GET and no body.
  if (head) FUZZ_CHECK(body.empty(), conn->written.substr(0, 400));
  if (api && !head && conn->written.find("application/json") != std::string::npos) {
    try {
      (void)Json::parse(body);
    } catch (const JsonParsingError& e) {
      fuzz::propertyFailed("the API reply is JSON", __FILE__, __LINE__, conn->written.substr(0, 400));
    }
  }
}
