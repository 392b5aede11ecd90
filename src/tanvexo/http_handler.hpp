// Request handlers: the handler and error hook types of the HTTP server,
// and the JSON API handler that serves a table of API routes behind one or
// more mount points.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "tanvexo/http_session.hpp"
#include "tanvexo/router.hpp"

namespace velmarond {

// Answers one request with respond.
using HttpHandler = std::function<Future<void>(HttpSessionRef session)>;
// Called with the session and the error when a handler fails.
using HttpErrorHook = std::function<Future<void>(HttpSessionRef session, std::exception_ptr error)>;

// One API route: takes the session and the whole request body, gives the
// reply object.
using JsonApiHandler = std::function<Future<Json>(HttpSessionRef session, Json input)>;
using JsonApiRouter = Router<JsonApiHandler>;

// A route table whose default fails every request with 404/22001 "Unknown
// path".
std::shared_ptr<JsonApiRouter> newJsonApiRouter();

// A handler serving router: POST bodies are routed by their member "path",
// or by the URL below the mount when they have none; the request's "pin"
// is copied into the reply. OPTIONS answers the CORS pre-flight for POST;
// other methods fail with 400/21011.
HttpHandler jsonApiHandler(std::shared_ptr<JsonApiRouter> router);
Future<void> jsonApiHandlerCore(HttpSessionRef session, std::shared_ptr<JsonApiRouter> router);

}  // namespace velmarond
