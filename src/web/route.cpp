#include "web/route.hpp"

#include <algorithm>
#include <type_traits>

#include "log.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "tanvexo/http_json.hpp"
#include "web/api.hpp"
#include "web/auth.hpp"

namespace velmarond {

namespace {

Json emptyOutput() { return Json::object({{"output", Json::object()}}); }

// A text of exactly 8 hex digits.
bool isDevAddrText(const Json* v) { return v != nullptr && v->isString() && isValidHexStr(v->asString(), 4); }

const char* const kSshService = "ssh";

// The radio and session routes answer their own failures with an error
// object and log nothing; a failure the program did not raise on purpose (a
// programming error, memory exhausted) is logged with its kind.
void logUnexpected(const std::exception_ptr& e) {
  static LogThrottle unexpectedLog("unexpected route failures");
  try {
    std::rethrow_exception(e);
  } catch (const CatchableError&) {
  } catch (...) {
    unexpectedLog.log(describeError(e));
  }
}

}  // namespace

namespace {

// How long a client refused because too many checks wait is told to wait.
constexpr int64_t kBusyRetryAfterS = 1;

// An attempt at a password of the account store, let through by the login
// guard for the request's address. An address that has one waiting or
// being checked (a second console tab, say) is refused at once (429,
// Retry-After), without counting.
Future<std::shared_ptr<LoginGuard::Attempt>> admitAttempt(const WebContext& ctx, const HttpSession& session) {
  try {
    Future<std::shared_ptr<LoginGuard::Attempt>> admitted = ctx.loginGuard->admit(session.request.peerAddress);
    co_return co_await admitted;
  } catch (const LoginHeldBackError& e) {
    const int64_t seconds = std::max<int64_t>(1, (e.retryAfterMs + 999) / 1000);
    throw HttpRetryLater(429, ApiErrorCode::errExceedLimit,
                         "Another login from this address is under way: try again in " + std::to_string(seconds) +
                             " s",
                         seconds);
  }
}

// Runs work, which checks a password, off the event loop, in the order of
// the attempts' ranks. When too many wait, the attempt is refused at once
// (503, Retry-After) and not counted.
template <class T>
Future<T> checkOffLoop(const WebContext& ctx, const LoginGuard::Attempt& attempt, std::function<T()> work) {
  Future<T> checked = ctx.hashLane->run<T>(attempt.rank(), std::move(work));
  try {
    co_return co_await checked;
  } catch (const LaneBusyError&) {
    throw HttpRetryLater(503, ApiErrorCode::errExceedLimit, "Too many logins waiting: try again later",
                         kBusyRetryAfterS);
  }
}

// The account store's connection, held by the work that runs off the loop
// even if the store is closed meanwhile.
DbConnection accountConnection(const WebContext& ctx) {
  accountStore(ctx);
  return ctx.db;
}

}  // namespace

Future<Json> login_password(HttpSessionRef session, Json body) {
  WebContextRef ctx = session->contextAs<WebContext>();
  const std::string username = httpJsonMustGetString(body, "username");
  const std::string password = httpJsonMustGetString(body, "password");
  const int64_t passwordChanges = passwordChangesOf(*ctx, username);
  Future<std::shared_ptr<LoginGuard::Attempt>> admitted = admitAttempt(*ctx, *session);
  std::shared_ptr<LoginGuard::Attempt> attempt = co_await admitted;
  Future<bool> checking = checkOffLoop<bool>(*ctx, *attempt, [db = accountConnection(*ctx), username, password] {
    const bool ok = checkAccountPassword(db.get(), username, password);
    if (ok) renewLegacyDigest(db.get(), username, password);
    return ok;
  });
  bool ok = false;
  try {
    ok = co_await checking;
  } catch (const UserNotFoundError&) {
    attempt->failed();
    throw;
  }
  if (!ok) {
    attempt->failed();
    raiseHttpException(403, ApiErrorCode::errInvalidPassword);
  }
  attempt->succeeded();
  std::string token = issueAuthToken(*ctx, username, passwordChanges);
  co_return Json::object({{"output", Json::object({{"auth", token}})}});
}

Future<Json> fowarderConfig_get(HttpSessionRef session, Json) {
  WebContextRef ctx = session->contextAs<WebContext>();
  Future<Json> reading = getForwarderConfig(*ctx);
  Json doc = co_await reading;
  co_return Json::object({{"output", std::move(doc)}});
}

namespace {

// A thread that did not take a configuration change in time.
class ChangeTimeoutError : public VelmarondError {
 public:
  using VelmarondError::VelmarondError;
};

// pending's outcome, or ChangeTimeoutError once limitMs have passed
// without one.
template <class T>
Future<T> within(Future<T> pending, int64_t limitMs, std::string what) {
  Future<T> result;
  pending.addCallback([pending, result] {
    if (result.finished()) return;
    if (pending.failed())
      result.fail(pending.error());
    else if constexpr (std::is_void_v<T>)
      result.complete();
    else
      result.complete(pending.take());
  });
  sleepAsync(limitMs).addCallback([result, limitMs, what = std::move(what)] {
    if (!result.finished())
      result.failWith(ChangeTimeoutError(what + " not done within " + std::to_string(limitMs) + " ms"));
  });
  return result;
}

bool sectionChanged(const Json& before, const Json& after, std::string_view key) {
  const Json* a = before.find(key);
  const Json* b = after.find(key);
  return (a == nullptr) != (b == nullptr) || (a != nullptr && !(*a == *b));
}

}  // namespace

Future<Json> fowarderConfig_patch(HttpSessionRef session, Json body) {
  WebContextRef ctx = session->contextAs<WebContext>();
  const Json& patch = body.at("input");
  if (!patch.isObject()) raiseHttpException(400, ApiErrorCode::errInvalidFormat);
  const int64_t limitMs = ctx->settings.changeAskLimitMs;
  Future<AsyncMutex::GuardRef> locking = ctx->changeLock->lock();
  AsyncMutex::GuardRef held = co_await locking;
  Json previous, merged;
  try {
    Future<Json> updating = updateForwarderConfig(*ctx, patch, &previous);
    merged = co_await updating;
  } catch (const ForwarderConfigError& e) {
    raiseHttpException(400, ApiErrorCode::errInvalidFormat, e.what());
  }
  // The concentrator stops receiving for a second or more while it
  // restarts: only a change of its own section is worth that. The worker
  // reads the rest, and the radio's limits for downlinks, on every reload.
  const bool radioChanged = sectionChanged(previous, merged, "SX1301_conf");
  // Each future is made before it is awaited (see async/event_loop.hpp).
  Future<Json> workerReloaded = within(ctx->proxy->ask("worker", "reload", merged), limitMs, "worker reload");
  co_await workerReloaded;
  if (radioChanged) {
    Future<void> loraReloaded = within(ctx->proxy->send("lora", "reload", merged), limitMs, "radio reload");
    co_await loraReloaded;
  }
  // Every thread has the document in the order the file had it. The restart
  // may wait for a concentrator that does not start: the next change need
  // not wait for that too.
  held.reset();
  if (radioChanged) {
    Future<Json> restarted = ctx->proxy->ask("lora", "restart", nullptr);
    co_await restarted;
  }
  co_return Json::object({{"output", Json::object({{"radioRestarted", radioChanged}})}});
}

Future<Json> password_update(HttpSessionRef session, Json body) {
  WebContextRef ctx = session->contextAs<WebContext>();
  const Json* input = body.find("input");
  const std::string current = getStr(input ? input->find("currentPassword") : nullptr);
  const std::string newPassword = getStr(input ? input->find("newPassword") : nullptr);
  // A guess at the current password is a guess like a login's. The guard's
  // delay is served before the change lock is taken, so that guesses never
  // hold up a configuration patch.
  Future<std::shared_ptr<LoginGuard::Attempt>> admitted = admitAttempt(*ctx, *session);
  std::shared_ptr<LoginGuard::Attempt> attempt = co_await admitted;
  Future<AsyncMutex::GuardRef> locking = ctx->changeLock->lock();
  AsyncMutex::GuardRef held = co_await locking;
  // UserNotFoundError (no initial account) passes on: 400, 24004 through
  // the error hook, and no guess.
  Future<bool> updating = checkOffLoop<bool>(
      *ctx, *attempt, [db = accountConnection(*ctx), username = ctx->settings.initialUsername, current, newPassword] {
        updateAccountPassword(db.get(), username, current, newPassword);
        return true;
      });
  try {
    co_await updating;
  } catch (const HashNotMatchError&) {
    attempt->failed();
    raiseHttpException(400, ApiErrorCode::errPasswordMismatch);
  } catch (const EmptyPasswordError&) {
    // The current password was right; an absent, non-text or empty new one
    // would leave the account open to anyone.
    attempt->succeeded();
    raiseHttpException(400, ApiErrorCode::errInvalidFormat, "newPassword must be a non-empty text");
  }
  attempt->succeeded();
  notePasswordChange(*ctx, ctx->settings.initialUsername);
  co_return emptyOutput();
}

namespace {

using SystemctlVerb = Future<void> (*)(const std::string& service, int64_t timeLimitMs);

// The SSH service's two commands, the second only when the first succeeded.
Future<Json> switchSsh(HttpSessionRef session, SystemctlVerb first, SystemctlVerb second) {
  const int64_t limit = session->contextAs<WebContext>()->settings.commandTimeLimitMs;
  Future<void> firstDone = first(kSshService, limit);
  co_await firstDone;
  Future<void> secondDone = second(kSshService, limit);
  co_await secondDone;
  co_return emptyOutput();
}

}  // namespace

Future<Json> sshd_start(HttpSessionRef session, Json) {
  return switchSsh(std::move(session), systemctl::start, systemctl::enable);
}

Future<Json> sshd_stop(HttpSessionRef session, Json) {
  return switchSsh(std::move(session), systemctl::stop, systemctl::disable);
}

Future<Json> lora_send(HttpSessionRef session, Json body) {
  WebContextRef ctx = session->contextAs<WebContext>();
  // Why the downlink was not queued, as the operator reads it: the worker
  // refuses in sentences of its own.
  std::string refusal(apiErrorText(ApiErrorCode::errUnknown));
  try {
    const Json* input = body.find("input");
    if (input != nullptr && input->isObject() && isDevAddrText(input->find("devAddr"))) {
      Future<Json> sent = ctx->proxy->ask("worker", "sendpkt", *input);
      co_await sent;
      refusal.clear();
    }
  } catch (const ResponseError& e) {
    refusal = e.errorText;
  } catch (...) {
    logUnexpected(std::current_exception());
  }
  if (refusal.empty()) co_return emptyOutput();
  co_return newJsonError(HttpException(200, ApiErrorCode::errUnknown, refusal, refusal));
}

Future<Json> loraSession_list(HttpSessionRef session, Json) {
  WebContextRef ctx = session->contextAs<WebContext>();
  Json answer;
  bool ok = false;
  try {
    Future<Json> listed = ctx->proxy->ask("worker", "listSession", nullptr);
    answer = co_await listed;
    ok = true;
  } catch (...) {
    logUnexpected(std::current_exception());
  }
  if (!ok) co_return newJsonError(ApiErrorCode::errUnknown);
  co_return Json::object({{"output", Json::object({{"items", std::move(answer)}})}});
}

Future<Json> loraSession_delete(HttpSessionRef session, Json body) {
  WebContextRef ctx = session->contextAs<WebContext>();
  bool ok = false;
  try {
    const Json* input = body.find("input");
    const Json* devAddr = input ? input->find("devAddr") : nullptr;
    if (isDevAddrText(devAddr)) {
      Json request = Json::object({{"devAddr", devAddr->asString()}});
      Future<Json> deleted = ctx->proxy->ask("worker", "deleteSession", std::move(request));
      co_await deleted;
      ok = true;
    }
  } catch (...) {
    logUnexpected(std::current_exception());
  }
  co_return ok ? emptyOutput() : newJsonError(ApiErrorCode::errUnknown);
}

Future<Json> loraSession_add(HttpSessionRef session, Json body) {
  WebContextRef ctx = session->contextAs<WebContext>();
  Json answer;
  bool ok = false;
  std::string storeFailure;
  try {
    // The request and its future are made before the wait (see async/event_loop.hpp).
    Json request;
    if (const Json* input = body.find("input")) request = *input;
    Future<Json> added = ctx->proxy->ask("worker", "addSession", std::move(request));
    answer = co_await added;
    ok = true;
  } catch (const ResponseError& e) {
    // The worker fails only a session it could not store (a full disk,
    // say): the gateway's failure, not the request's.
    storeFailure = e.errorText;
  } catch (...) {
    logUnexpected(std::current_exception());
  }
  if (!storeFailure.empty()) throw IOError("session not stored: " + storeFailure);
  if (!ok) co_return newJsonError(ApiErrorCode::errUnknown);
  co_return answer == Json(true) ? emptyOutput() : newJsonError(ApiErrorCode::errInvalidFormat);
}

void setupJsonApiRoute(HttpServer& server, ServiceHostsRef hosts) {
  auto routes = newJsonApiRouter();
  routes->mount("login/password", login_password);
  routes->mount("forwarder-config/get", loginOnly(fowarderConfig_get));
  routes->mount("forwarder-config/patch", loginOnly(fowarderConfig_patch));
  routes->mount("password/update", loginOnly(password_update));
  routes->mount("sshd/start", loginOnly(sshd_start));
  routes->mount("sshd/stop", loginOnly(sshd_stop));
  routes->mount("lora/send", loginOnly(lora_send));
  routes->mount("lora-session/list", loginOnly(loraSession_list));
  routes->mount("lora-session/delete", loginOnly(loraSession_delete));
  routes->mount("lora-session/add", loginOnly(loraSession_add));
  HttpHandler api = hostAndOriginChecked(std::move(hosts), jsonApiHandler(routes));
  server.mount("rpc", api);
  server.mount("rpc/v1", api);
}

}  // namespace velmarond
