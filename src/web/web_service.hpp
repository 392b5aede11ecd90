// The management web service: the server with the JSON API, the console,
// the health check and the live feed mounted, its handlers, the mapping of
// errors to HTTP answers, and where it listens.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "web/host_check.hpp"
#include "web/ui_files.hpp"

namespace velmarond {

// Declared only: the worker's HTTP client has a header type of the same
// name, and one file may include both.
class HttpSession;
class HttpServer;
struct WebContext;

// Where the management web service listens: "listen" and "port" of
// "gateway_conf", defaults "127.0.0.1" and 9992 (RangeError for a port
// beyond 32 bits).
struct WebListen {
  std::string address;
  int32_t port;
};
WebListen readWebListen(const Json& conf);

// {"event":{"items":[report]}}
Json newPacketEvent(Json report);

// Serves a file table: a path naming a file (or a file followed by more
// segments) gets it with its type; every other path gets "index.html".
std::function<Future<void>(std::shared_ptr<HttpSession>)> staticFileHandler(const std::vector<UiFile>& files);
Future<void> healthCheck(std::shared_ptr<HttpSession> session);
// 302 to "/ui".
Future<void> rootRedirect(std::shared_ptr<HttpSession> session);
// The live packet feed, for logged-in clients (checkFeedAccess): upgrades,
// logs what the browser sends (its first 200 characters), closes.
Future<void> wsv1(std::shared_ptr<HttpSession> session);
// HttpException: its status and envelope; the account errors: 400/24004;
// anything else: the message logged, then 500/10000.
Future<void> apiErrorHandler(std::shared_ptr<HttpSession> session, std::exception_ptr error);
// Broadcasts the report as a PacketEvent to every open websocket; with none
// open it does nothing at all.
Future<Json> onNewPacket(std::shared_ptr<WebContext> ctx, Json payload);

// The server with the API, the user interface, the health check, the
// redirect and the websocket mounted and the error hook installed. The API,
// the websocket and the user interface answer only requests for a name in
// hosts and, for the first two, no page of another origin; the health check
// and the redirect give nothing away and answer every name.
std::shared_ptr<HttpServer> newWebServer(std::shared_ptr<ServiceHosts> hosts = newServiceHosts());

}  // namespace velmarond
