// Who may open the live packet feed: a logged-in client, and in a browser
// only a page of this service. Browsers apply no same-origin rule to
// websockets, so without these checks any page open in an operator's
// browser could read the feed of a gateway its machine can reach.
#pragma once

#include "tanvexo/http_session.hpp"
#include "web/ctx.hpp"

namespace velmarond {

// Raises HttpException unless the upgrade request may open the feed:
// - an "Origin" header, when there is one, must name this service as the
//   client reached it: "http://" or "https://" and the request's Host
//   (403, API error 28002 otherwise); a client that sends none (not a
//   browser) is judged by its token alone;
// - the query parameter "auth" must hold a token of the JSON API, checked
//   as the guarded routes check it (400/21031 when missing, 403/23010 or
//   403/28002 when it does not open).
void checkFeedAccess(const WebContext& ctx, const HttpRequest& request);

// Whether origin ("http://gw:9992") names the host a client asked for
// ("gw:9992"), the host compared without regard to case.
bool isOwnOrigin(std::string_view origin, std::string_view host);

}  // namespace velmarond
