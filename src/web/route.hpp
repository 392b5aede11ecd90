// The routes of the JSON API of the management web service. Each takes the
// request's session, whose context is the WebContext, and the whole request
// body, and yields the reply object.
#pragma once

#include <memory>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "tanvexo/http_server.hpp"
#include "web/ctx.hpp"
#include "web/host_check.hpp"

namespace velmarond {

using WebContextRef = std::shared_ptr<WebContext>;

// Mounts the API routes at "rpc" and "rpc/v1" of server, behind the Host
// and Origin checks of hosts; every route but "login/password" checks the
// request's token first.
void setupJsonApiRoute(HttpServer& server, ServiceHostsRef hosts);

// "login/password": {"output":{"auth":<token>}} for "username" and
// "password" at the top level of the body.
Future<Json> login_password(HttpSessionRef session, Json body);
// "forwarder-config/get": {"output":<configuration document>}.
Future<Json> fowarderConfig_get(HttpSessionRef session, Json body);
// "forwarder-config/patch": merges "input" into the file, then has "worker"
// reload and, only when "SX1301_conf" changed, "lora" reload and restart;
// {"output":{"radioRestarted":<whether it did>}}. A thread that does not
// take the document within WebSettings::changeAskLimitMs fails the patch
// (500) and frees the change lock.
Future<Json> fowarderConfig_patch(HttpSessionRef session, Json body);
// "password/update": changes the initial account's password.
Future<Json> password_update(HttpSessionRef session, Json body);
// "sshd/start" and "sshd/stop": switch the "ssh" service.
Future<Json> sshd_start(HttpSessionRef session, Json body);
Future<Json> sshd_stop(HttpSessionRef session, Json body);

// The radio and session routes answer every failure of their own with a
// 200 reply holding an error object; a session that the worker could not
// store fails the request (500, logged).
Future<Json> lora_send(HttpSessionRef session, Json body);
Future<Json> loraSession_list(HttpSessionRef session, Json body);
Future<Json> loraSession_delete(HttpSessionRef session, Json body);
Future<Json> loraSession_add(HttpSessionRef session, Json body);

}  // namespace velmarond
