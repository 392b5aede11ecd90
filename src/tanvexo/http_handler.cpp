/*
 * Serves the JSON API. A POST body is parsed as an object and routed by its "path" member, or by
 * the URL below the mount, to a route of the table. The route's reply is sent with the request's
 * "pin" copied in. OPTIONS answers a CORS pre-flight only when it asks for POST. Other methods
 * give a failed future, which the server's error hook turns into a reply.
 */
#include "tanvexo/http_handler.hpp"

#include "tanvexo/http_error.hpp"

namespace velmarond {

namespace {

Future<Json> unknownRoute(HttpSessionRef, Json) {
  return failedFuture<Json>(std::make_exception_ptr(newHttpException(404, ApiErrorCode::errUnknownPath, "Unknown path")));
}

bool isPreflightForPost(const HttpHeaders& headers) {
  const auto* values = headers.values("access-control-request-method");
  // Only a single header value of exactly "POST" counts. A repeated header or a pre-flight for
  // another method gets a bare 400.
  return values != nullptr && values->size() == 1 && values->front() == "POST";
}

// A body that is not a JSON object is the client's fault.
Json parseApiBody(const std::string& body) {
  Json input;
  try {
    input = Json::parse(body);
  } catch (const JsonParsingError&) {
    // A body that is not JSON at all is 23002. Valid JSON that is not an object, e.g. [1,2], falls
    // through to the 23001 check below.
    raiseHttpException(400, ApiErrorCode::errInvalidJsonFormat);
  }
  if (!input.isObject()) raiseHttpException(400, ApiErrorCode::errInvalidFormat, "The request body is not an object");
  return input;
}

Future<void> serveApiPost(HttpSessionRef session, std::shared_ptr<JsonApiRouter> router) {
  Json input = parseApiBody(session->request.body);
  if (!input.contains("path")) {
    // With no "path" member, a POST to the mount point itself has an empty remainder and so names
    // no route.
    if (session->path.empty()) raiseHttpException(400, ApiErrorCode::errMissingField, "Missing field");
    input.set("path", session->path);
  }
  // Copied: the table may hold it only as long as it is not remounted.
  JsonApiHandler handler = router->route(getStr(input.find("path"))).first;
  Future<Json> reply = handler(session, input);
  Json result = co_await reply;
  if (const Json* pin = input.find("pin")) {
    // A pin needs an object to sit in, so a non-object reply fails the request instead of being
    // sent without it.
    if (!result.isObject()) throw ValueError("JSON API reply is not an object and cannot carry pin");
    result.set("pin", *pin);
  }
  Future<void> sent = respond(session, result);
  co_await sent;
}

}  // namespace

std::shared_ptr<JsonApiRouter> newJsonApiRouter() { return newRouter<JsonApiHandler>(unknownRoute); }

Future<void> jsonApiHandlerCore(HttpSessionRef session, std::shared_ptr<JsonApiRouter> router) {
  const std::string& method = session->request.method;
  if (method == "POST") return serveApiPost(std::move(session), std::move(router));
  if (method == "OPTIONS") {
    if (!isPreflightForPost(session->request.headers)) return respond(std::move(session), 400);
    return respond(std::move(session), 200, "",
                   HttpHeaders{{"Access-Control-Allow-Origin", "*"},
                               {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                               {"Access-Control-Allow-Headers", "Content-Type"},
                               {"Access-Control-Max-Age", "86400"}});
  }
  return failedFuture(
      std::make_exception_ptr(newHttpException(400, ApiErrorCode::errPostMethodRequired, "POST method is required")));
}

HttpHandler jsonApiHandler(std::shared_ptr<JsonApiRouter> router) {
  return [router](HttpSessionRef session) { return jsonApiHandlerCore(std::move(session), router); };
}

}  // namespace velmarond
