// Who may open the live packet feed: a logged-in client. Browsers apply no
// same-origin rule to websockets, so the feed's mount also sits behind the
// Host and Origin checks of host_check: without them any page open in an
// operator's browser could read the feed of a gateway its machine can
// reach.
#pragma once

#include "tanvexo/http_session.hpp"
#include "web/ctx.hpp"

namespace velmarond {

// Raises HttpException unless the query parameter "auth" of the upgrade
// request holds a token of the JSON API, checked as the guarded routes
// check it (400/21031 when missing, 403/23010 or 403/28002 when it does
// not open).
void checkFeedAccess(const WebContext& ctx, const HttpRequest& request);

}  // namespace velmarond
