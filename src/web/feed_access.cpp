/*
 * Wraps the upgrade request's "auth" query parameter as API credentials and checks them; without
 * it, an empty object is checked.
 */
#include "web/feed_access.hpp"

#include "web/auth.hpp"

namespace velmarond {

void checkFeedAccess(const WebContext& ctx, const HttpRequest& request) {
  Json credentials = Json::object();
  if (auto token = queryParameter(request.url.query, "auth")) credentials = Json::object({{"auth", *token}});
  checkAuthToken(ctx, credentials);
}

}  // namespace velmarond
