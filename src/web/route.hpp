// The routes of the JSON API of the management web service. Each takes the
// web context and the whole request body and yields the reply object.
#pragma once

#include <memory>

#include "async.hpp"
#include "json.hpp"
#include "web/ctx.hpp"

namespace velmarond {

using WebContextRef = std::shared_ptr<WebContext>;

// "login/password": {"output":{"auth":<token>}} for "username" and
// "password" at the top level of the body.
Future<Json> login_password(WebContextRef ctx, Json body);
// "forwarder-config/get": {"output":<configuration document>}.
Future<Json> fowarderConfig_get(WebContextRef ctx, Json body);
// "forwarder-config/patch": merges "input" into the file, then has "worker"
// and "lora" reload and "lora" restart; {"output":{}}.
Future<Json> fowarderConfig_patch(WebContextRef ctx, Json body);
// "password/update": changes the initial account's password.
Future<Json> password_update(WebContextRef ctx, Json body);
// "sshd/start" and "sshd/stop": switch the "ssh" service.
Future<Json> sshd_start(WebContextRef ctx, Json body);
Future<Json> sshd_stop(WebContextRef ctx, Json body);

// The radio and session routes answer every failure of their own with a
// 200 reply holding an error object.
Future<Json> lora_send(WebContextRef ctx, Json body);
Future<Json> loraSession_list(WebContextRef ctx, Json body);
Future<Json> loraSession_delete(WebContextRef ctx, Json body);
Future<Json> loraSession_add(WebContextRef ctx, Json body);

}  // namespace velmarond
