#include "web/web_service.hpp"

#include <any>
#include <utility>

#include "log.hpp"
#include "tanvexo/http_error.hpp"
#include "tanvexo/http_json.hpp"
#include "tanvexo/http_server.hpp"
#include "tanvexo/router.hpp"
#include "version.hpp"
#include "web/ctx.hpp"
#include "web/feed_access.hpp"
#include "web/route.hpp"
#include "web/ws_manager.hpp"

namespace velmarond {

namespace {
constexpr size_t kMaxBody = 4096;
// How much of a message from a websocket client its log line shows.
constexpr size_t kWsLogChars = 200;

// The first `chars` characters of text (a multi-byte UTF-8 sequence is never
// cut), followed by "..." when something was left out.
std::string abbreviated(const std::string& text, size_t chars) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size() && seen < chars; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return end >= text.size() ? text : text.substr(0, end) + "...";
}

// A failed request's line: any client can cause one, so the service's
// context bounds how many are written.
void logFailedRequest(const HttpSession& session, const std::string& line) {
  const auto* ctx = std::any_cast<std::shared_ptr<WebContext>>(&session.context);
  if (ctx != nullptr && *ctx)
    (*ctx)->failedRequestLog->log(line);
  else
    logLine(line);
}
}  // namespace

WebListen readWebListen(const Json& conf) {
  const Json* gw = conf.find("gateway_conf");
  return WebListen{getStr(gw ? gw->find("listen") : nullptr, "127.0.0.1"),
                   getInt(gw ? gw->find("port") : nullptr, 9992)};
}

Json newPacketEvent(Json report) {
  Json items = Json::array();
  items.push(std::move(report));
  return Json::object({{"event", Json::object({{"items", std::move(items)}})}});
}

HttpHandler staticFileHandler(const std::vector<UiFile>& files) {
  using Entry = std::pair<std::string, std::string>;  // content type, content
  auto router = newRouter<Entry>(Entry{"text/plain", ""});
  for (const UiFile& f : files) {
    Entry e{std::string(f.contentType), std::string(f.content)};
    if (f.path == "index.html")
      router->setDefault(std::move(e));
    else
      router->mount(f.path, std::move(e));
  }
  return [router](HttpSessionRef session) {
    const Entry& file = router->route(session->path).first;
    return respond(session, 200, file.second, HttpHeaders{{"Content-Type", file.first}});
  };
}

Future<void> healthCheck(HttpSessionRef session) {
  return respond(std::move(session), Json::object({{"version", std::string(versionText())}}));
}

Future<void> rootRedirect(HttpSessionRef session) {
  return respond(std::move(session), 302, std::string(), HttpHeaders{{"Location", "/ui"}});
}

Future<void> wsv1(HttpSessionRef session) {
  auto ctx = session->contextAs<WebContext>();
  checkFeedAccess(*ctx, session->request);
  // Each future is made before it is awaited (see async/event_loop.hpp).
  Future<std::shared_ptr<WsConn>> upgrading = newConn(ctx->wsManager, session->request);
  std::shared_ptr<WsConn> conn = co_await upgrading;
  std::exception_ptr failure;
  try {
    while (isOpen(conn)) {
      Future<std::string> receiving = recv(conn);
      std::string text = co_await receiving;
      ctx->websocketRecvLog->log("websocket recv " + abbreviated(Json::parse(text).toCompact(), kWsLogChars));
    }
  } catch (const WebSocketError&) {
    // The connection ended, closed by either side or cut: the feed's
    // normal end, which every client comes to.
  } catch (const JsonParsingError& e) {
    // Any client can send one: its line says whose it was, and where.
    failure = std::make_exception_ptr(JsonParsingError("websocket " + session->request.url.path + " from " +
                                                       session->request.peerAddress + ": " + e.what()));
  } catch (...) {
    failure = std::current_exception();
  }
  close(conn);
  if (failure) std::rethrow_exception(failure);
}

Future<void> apiErrorHandler(HttpSessionRef session, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpRetryLater& e) {
    return respond(std::move(session), e.httpCode, newJsonError(e),
                   HttpHeaders{{"Retry-After", std::to_string(e.retryAfterS)}});
  } catch (const HttpException& e) {
    return respond(std::move(session), e.httpCode, newJsonError(e));
  } catch (const UserNotFoundError&) {
  } catch (const HashNotMatchError&) {
  } catch (const CatchableError& e) {
    logFailedRequest(*session, e.what());
    return respond(std::move(session), 500, newJsonError(ApiErrorCode::errUnspecified));
  } catch (...) {
    // Not a failure the program raises on purpose: its kind is logged too.
    logFailedRequest(*session, describeError(std::current_exception()));
    return respond(std::move(session), 500, newJsonError(ApiErrorCode::errUnspecified));
  }
  return respond(std::move(session), 400, newJsonError(ApiErrorCode::errPasswordMismatch));
}

Future<Json> onNewPacket(std::shared_ptr<WebContext> ctx, Json payload) {
  // With nobody watching the report is not even written out: a flood costs
  // the feed nothing then. Otherwise its text is made once for every client.
  if (ctx->wsManager->connections().empty()) co_return Json();
  Future<void> sent = broadcast(ctx->wsManager, newPacketEvent(std::move(payload)).toCompact());
  co_await sent;
  co_return Json();
}

std::shared_ptr<HttpServer> newWebServer(std::shared_ptr<ServiceHosts> hosts) {
  auto server = newHttpServer(kMaxBody);
  setupJsonApiRoute(*server, hosts);
  server->mount("ui", hostChecked(hosts, staticFileHandler(uiFiles())));
  server->mount("health", healthCheck);
  server->mount("", rootRedirect);
  server->mount("ws", hostAndOriginChecked(hosts, wsv1));
  server->catchErrors(apiErrorHandler);
  return server;
}

}  // namespace velmarond
