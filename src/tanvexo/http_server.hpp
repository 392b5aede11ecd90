// The framework's HTTP server: routes each request by its URL path to the
// handler mounted on the deepest matching prefix, hands it an HttpSession
// with a per-request context, and turns handler failures into replies
// through a replaceable error hook.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/event_loop.hpp"
#include "tanvexo/http_handler.hpp"
#include "tanvexo/http_session.hpp"
#include "tanvexo/http_transport.hpp"
#include "tanvexo/router.hpp"

namespace velmarond {

// Gives the context object of one request; called once per request. A
// factory that returns a std::shared_ptr<C> (a lambda will do) lets handlers
// read it with session->contextAs<C>().
using ContextFactory = std::function<std::any()>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // maxBody: the longest request body accepted (a longer one gets 413).
  explicit HttpServer(size_t maxBody, TransportLimits limits = {});

  // Attaches handler to path ("rpc/v1"), replacing a handler mounted there;
  // the empty path replaces the not-found default.
  void mount(std::string_view path, HttpHandler handler);
  // Replaces the error hook.
  void catchErrors(HttpErrorHook onError);

  // Listens on address and port (taken modulo 65536) and serves until the
  // process ends; the future stays pending, and fails when the listening
  // socket cannot be set up or accepting fails (HttpListener::serve). The
  // server must be held by a shared pointer (newHttpServer); serving keeps
  // it alive.
  Future<void> serve(ContextFactory factory, int64_t port, std::string address);
  // Routes and handles one request; always completes without error.
  Future<void> dispatch(HttpRequest request, ContextFactory factory);

  // The bound port once serve has set up the listening socket; 0 before.
  uint16_t localPort() const;

  const std::shared_ptr<Router<HttpHandler>>& router() const { return router_; }

 private:
  std::shared_ptr<HttpListener> listener_;
  std::shared_ptr<Router<HttpHandler>> router_;
  HttpErrorHook onError_;
};

std::shared_ptr<HttpServer> newHttpServer(size_t maxBody, TransportLimits limits = {});

// Status 404 with the body "404 Not Found".
Future<void> notFoundHandler(HttpSessionRef session);
// An HttpException gives its status and JSON error envelope; any other
// error 500 with the envelope of code 10000. Logs nothing.
Future<void> defaultOnError(HttpSessionRef session, std::exception_ptr error);

}  // namespace velmarond
