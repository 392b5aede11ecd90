#include "web/feed_access.hpp"

#include "tanvexo/http_error.hpp"
#include "web/auth.hpp"

namespace velmarond {

bool isOwnOrigin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  HttpUrl url = parseRequestTarget(origin);
  if (!equalsIgnoreCase(url.scheme, "http") && !equalsIgnoreCase(url.scheme, "https")) return false;
  // An origin is a scheme and an authority, nothing more.
  if (!url.path.empty() || !url.query.empty() || !url.anchor.empty() || !url.username.empty() ||
      origin.find('?') != std::string_view::npos || origin.find('#') != std::string_view::npos)
    return false;
  std::string authority = url.hostname;
  if (!url.port.empty()) authority += ":" + url.port;
  return equalsIgnoreCase(authority, host);
}

void checkFeedAccess(const WebContext& ctx, const HttpRequest& request) {
  if (const auto* origins = request.headers.values("origin")) {
    if (origins->size() != 1 || !isOwnOrigin(origins->front(), request.headers.get("host")))
      raiseHttpException(403, ApiErrorCode::errInsufficientAccessRight);
  }
  Json credentials = Json::object();
  if (auto token = queryParameter(request.url.query, "auth")) credentials = Json::object({{"auth", *token}});
  checkAuthToken(ctx, credentials);
}

}  // namespace velmarond
