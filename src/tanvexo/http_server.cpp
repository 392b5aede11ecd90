/*
 * Holds a listener, a prefix router of handlers and an error hook. serve passes each request the
 * listener reads to dispatch. dispatch routes it, builds a session with a new context and the
 * unmatched rest of the path, and runs the handler. A failed handler goes to the error hook, and a
 * failing hook is only logged.
 */
#include "tanvexo/http_server.hpp"

#include "tanvexo/http_error.hpp"
#include "tanvexo/http_json.hpp"
#include "log.hpp"

namespace velmarond {

namespace {

Future<void> dispatchRequest(std::shared_ptr<Router<HttpHandler>> router, HttpErrorHook onError,
                             HttpRequest request, ContextFactory factory) {
  auto [mounted, remainder] = router->route(request.url.path);
  // The handler is copied out of the table before it runs, so a mount made while it awaits does
  // not replace the one in use.
  HttpHandler handler = mounted;
  // factory runs once for each request, before the handler.
  HttpSessionRef session = newSession(factory(), std::move(remainder), std::move(request));
  std::exception_ptr failure;
  try {
    Future<void> handled = handler(session);
    co_await handled;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    Future<void> hooked = onError(session, failure);
    co_await hooked;
  } catch (...) {
    // The request is left without a reply; the connection goes on. Any
    // client may cause this, so the lines are bounded.
    static LogThrottle unansweredLines("requests left without a reply");
    unansweredLines.log("request " + quotedForLog(session->request.url.path) +
                        " left without a reply: " + describeError(std::current_exception()));
  }
}

}  // namespace

HttpServer::HttpServer(size_t maxBody, TransportLimits limits)
    : listener_(newHttpListener(maxBody, limits)),
      router_(newRouter<HttpHandler>(notFoundHandler)),
      onError_(defaultOnError) {}

void HttpServer::mount(std::string_view path, HttpHandler handler) { router_->mount(path, std::move(handler)); }

void HttpServer::catchErrors(HttpErrorHook onError) {
  // Rejected here, at setup, so that a failed request always reaches a callable hook.
  if (!onError) throw Defect("an HTTP error hook must not be null");
  onError_ = std::move(onError);
}

Future<void> HttpServer::dispatch(HttpRequest request, ContextFactory factory) {
  return dispatchRequest(router_, onError_, std::move(request), std::move(factory));
}

Future<void> HttpServer::serve(ContextFactory factory, int64_t port, std::string address) {
  // The router and hook are looked up per request so that later changes
  // take effect.
  std::shared_ptr<HttpServer> self = shared_from_this();
  // The callback holds self, which keeps the server alive as long as the listener keeps the
  // callback.
  return listener_->serve(std::move(address), httpPortOf(port), [self, factory](HttpRequest request) {
    return self->dispatch(std::move(request), factory);
  });
}

uint16_t HttpServer::localPort() const { return listener_->localPort(); }

std::shared_ptr<HttpServer> newHttpServer(size_t maxBody, TransportLimits limits) {
  return std::make_shared<HttpServer>(maxBody, limits);
}

Future<void> notFoundHandler(HttpSessionRef session) { return respond(std::move(session), 404); }

Future<void> defaultOnError(HttpSessionRef session, std::exception_ptr error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is tested.
    std::rethrow_exception(error);
  } catch (const HttpException& e) {
    return respond(std::move(session), e.httpCode, newJsonError(e));
  } catch (...) {
    // For any error that is not an HttpException, e.g. a ValueError, the client sees only status
    // 500 and code 10000 "Unspecified error".
    return respond(std::move(session), 500, newJsonError(ApiErrorCode::errUnspecified));
  }
}

}  // namespace velmarond
